// ---------------------------------------------------------------------------
// Разбор посылок с картинкой.

// Одна цепочка обещаний на все дороги: декодирование асинхронное,
// и две посылки не должны лечь на холст в обратном порядке.
let очередь = Promise.resolve();

// номер — сокет, по которому (или по каналам которого) пришла посылка.
function вОчередь(данные, номер, текстОшибки, приОшибке) {
  очередь = очередь.then(() => applyFrame(данные, номер)).catch((e) => {
    console.warn(текстОшибки, e);
    приОшибке();
  });
}

// Банк плиток: 1024 ячейки 64×64, уложенные 32×32 на одном холсте.
const банк = document.createElement('canvas');
банк.width = 2048;
банк.height = 2048;
const кистьБанка = банк.getContext('2d');
const заполнено = new Uint8Array(1024);

function ячейка(id) {
  return [(id % 32) * 64, Math.floor(id / 32) * 64];
}

// Плитка у правого и нижнего края обрезана по картинке.
function размерПлитки(x, y) {
  return [Math.min(64, холст.width - x), Math.min(64, холст.height - y)];
}

function Читатель(буфер) {
  const вид = new DataView(буфер);
  let п = 0;
  const нужно = (n) => {
    if (п + n > вид.byteLength) throw new RangeError('запись обрезана на ' + п + ' из ' + вид.byteLength);
  };
  return {
    осталось: () => вид.byteLength - п,
    u8() { нужно(1); return вид.getUint8(п++); },
    u16() { нужно(2); const v = вид.getUint16(п); п += 2; return v; },
    i16() { нужно(2); const v = вид.getInt16(п); п += 2; return v; },
    u32() { нужно(4); const v = вид.getUint32(п); п += 4; return v; },
    байты(n) { нужно(n); const v = new Uint8Array(буфер, п, n); п += n; return v; },
  };
}

const декодер = new TextDecoder();

async function картинка(байты) {
  return createImageBitmap(new Blob([байты]));
}

// Записи, которые не рисуют и не говорят, что оператора впустили.
const НЕ_КАРТИНКА = new Set([5, 6, 8, 9, 12]);

async function applyFrame(буфер, номер) {
  const размер = буфер.byteLength;
  заСекунду.bytes += размер;
  tandro.bytes += размер;
  const ч = Читатель(буфер);
  let содержимое = false;
  let сказано = false;   // запись этой посылки сама написала строку состояния

  while (ч.осталось() > 0) {
    const вид = ч.u8();
    if (!НЕ_КАРТИНКА.has(вид)) содержимое = true;
    switch (вид) {
      case 0: {
        const w = ч.u16(), h = ч.u16(), байты = ч.байты(ч.u32());
        const кадр = await картинка(байты);
        try {
          if (холст.width !== w || холст.height !== h) {
            холст.width = w;
            холст.height = h;
            подогнать();
            drawPointer();
          }
          кисть.drawImage(кадр, 0, 0);
        } finally { кадр.close(); }
        tandro.fulls++;
        заСекунду.fulls++;
        break;
      }
      case 1: {
        const x = ч.u16(), y = ч.u16(), w = ч.u16(), h = ч.u16(), длина = ч.u32();
        const кадр = await картинка(ч.байты(длина));
        try { кисть.drawImage(кадр, x, y); } finally { кадр.close(); }
        tandro.patches++;
        заСекунду.patches++;
        if (tandro.rects.length < 200) tandro.rects.push([w, h, длина]);
        break;
      }
      case 2: {
        const sx = ч.u16(), sy = ч.u16(), dx = ч.u16(), dy = ч.u16(), w = ч.u16(), h = ч.u16();
        if (w > 0 && h > 0) кисть.drawImage(холст, sx, sy, w, h, dx, dy, w, h);
        tandro.copies++;
        break;
      }
      case 3: {
        const x = ч.u16(), y = ч.u16(), id = ч.u16();
        const [tw, th] = размерПлитки(x, y);
        if (id < 1024) {
          const [bx, by] = ячейка(id);
          if (tw > 0 && th > 0) кистьБанка.drawImage(холст, x, y, tw, th, bx, by, tw, th);
          заполнено[id] = 1;
        }
        tandro.stored++;
        break;
      }
      case 4: {
        const x = ч.u16(), y = ч.u16(), id = ч.u16();
        if (id < 1024 && заполнено[id]) {
          const [tw, th] = размерПлитки(x, y);
          const [bx, by] = ячейка(id);
          if (tw > 0 && th > 0) кисть.drawImage(банк, bx, by, tw, th, x, y, tw, th);
          tandro.cached++;
        } else {
          // Страница пришла посреди потока и пропустила запись в банк.
          tandro.misses++;
          askRefresh();
        }
        break;
      }
      case 5: {
        const x = ч.i16(), y = ч.i16(), виден = ч.u8() === 1;
        tandro.pointer++;
        указатель.виден = виден;
        if (сейчас() - своёДвижение >= 400) {
          указатель.x = x;
          указатель.y = y;
        }
        drawPointer();
        break;
      }
      case 6: {
        const w = ч.u16(), h = ч.u16(), hx = ч.u16(), hy = ч.u16(), байты = ч.байты(ч.u32());
        const образ = await картинка(байты);
        if (указатель.образ) указатель.образ.close();
        указатель.образ = образ;
        указатель.w = w;
        указатель.h = h;
        указатель.hx = hx;
        указатель.hy = hy;
        tandro.shapes++;
        drawPointer();
        break;
      }
      case 7: {
        const x = ч.u16(), y = ч.u16(), w = ч.u16(), h = ч.u16(), флаги = ч.u8();
        const данные = ч.байты(ч.u32());
        videoRecord(x, y, w, h, флаги, данные);
        break;
      }
      case 8: {
        состояниеСеанса(ч.u8());
        break;
      }
      case 9: {
        версияАгента = декодер.decode(ч.байты(ч.u8()));
        break;
      }
      case 10: {
        const код = ч.u8();
        // И успех, и отказ держатся: следующая картинка не должна их стереть.
        показать(декодер.decode(ч.байты(ч.u16())), код === 1 || код === 2 ? 4000 : 0);
        сказано = true;
        // Отказ (в том числе в перезагрузке): ждать машину обратно незачем.
        if (код === 2) перестатьЖдать();
        break;
      }
      case 11: {
        const код = ч.u8();
        файлСМашины(код, ч.байты(ч.u32()));
        сказано = true;
        break;
      }
      case 12: {
        const текущий = ч.u8(), сколько = ч.u8();
        const список = [];
        for (let i = 0; i < сколько; i++) {
          список.push({ n: ч.u8(), w: ч.u16(), h: ч.u16(), основной: ч.u8() === 1 });
        }
        нарисоватьЭкраны(текущий, список);
        break;
      }
      case 13: {
        буферСМашины(декодер.decode(ч.байты(ч.u32())));
        break;
      }
      default:
        throw new Error('неизвестная запись ' + вид);
    }
  }

  if (содержимое) {
    // Картинка пришла — значит, оператора впустили.
    if (!сказано && строка.textContent !== 'подключено' && сейчас() >= держатьДо) показать('подключено');
    спрятатьКод();
    $('cad').disabled = false;
    $('reboot').disabled = false;
    if (ждёмПерезагрузку && номер > перезагрузкаПосле) {
      перестатьЖдать();
      показать('компьютер поднялся, подключено снова', 4000);
    }
  }
}

function состояниеСеанса(код) {
  switch (код) {
    case 6:
      // Форму не предлагаем: каждая попытка удлиняет ожидание.
      спрятатьКод();
      показать('слишком много попыток, подождите и обновите страницу');
      break;
    case 4:
      показать('нужен код доступа');
      askCode(false);
      break;
    case 5:
      показать('не подошло');
      askCode(true);
      break;
    case 3:
      спрятатьКод();
      показать('в подключении отказано');
      break;
    default:
      показать('ждём подтверждения на том компьютере…');
  }
}

