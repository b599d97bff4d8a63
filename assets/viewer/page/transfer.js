// ---------------------------------------------------------------------------
// Буфер обмена: три дороги, потому что надёжной одной браузеры не дают.

let буферКлиента = '';
let последнийОтправленный = '';
let подсказкаБуфера = null;
let таймерПодсказки = 0;

// Отвечает, ушёл ли текст.
function отправитьБуфер(текст) {
  if (typeof текст !== 'string' || !текст || текст === последнийОтправленный) return false;
  последнийОтправленный = текст;
  send({ t: 'clipboard', s: текст });
  return true;
}

setInterval(() => {
  if (document.visibilityState !== 'visible' || !document.hasFocus()) return;
  if (!navigator.clipboard || typeof navigator.clipboard.readText !== 'function') return;
  navigator.clipboard.readText().then(отправитьБуфер, () => { /* браузер не разрешил */ });
}, 1500);

window.addEventListener('paste', (e) => {
  const ушёл = !!e.clipboardData && отправитьБуфер(e.clipboardData.getData('text/plain'));
  if (ушёл && вставка) вставка.сокетом = true;
  // Придержанное нажатие Ctrl+V уходит после текста.
  отпуститьВставку();
});

function кратко(текст) {
  const т = текст.replace(/\s+/g, ' ').trim();
  return т.length > 60 ? т.slice(0, 60) + '…' : т;
}

function записатьВБуфер(текст) {
  return Promise.resolve().then(() => navigator.clipboard.writeText(текст));
}

function показатьПодсказку(текст, сКнопкой) {
  if (!подсказкаБуфера) {
    подсказкаБуфера = document.createElement('div');
    подсказкаБуфера.className = 'буфер-подсказка';
    document.body.append(подсказкаБуфера);
  }
  const п = подсказкаБуфера;
  п.textContent = '';
  const слова = document.createElement('span');
  слова.textContent = текст;
  п.append(слова);
  п.hidden = false;
  if (сКнопкой) {
    const кнопка = document.createElement('button');
    кнопка.type = 'button';
    кнопка.className = 'btn btn-sm btn-primary';
    кнопка.textContent = 'Скопировать';
    кнопка.addEventListener('click', () => {
      записатьВБуфер(буферКлиента).then(
        () => { кнопка.textContent = 'Скопировано'; },
        () => { кнопка.textContent = 'не дал браузер'; });
    });
    п.append(кнопка);
  }
  clearTimeout(таймерПодсказки);
  таймерПодсказки = setTimeout(() => { п.hidden = true; }, сКнопкой ? 15000 : 4000);
}

function буферСМашины(текст) {
  буферКлиента = текст;
  последнийОтправленный = текст;   // тихое чтение не должно отправить его обратно
  записатьВБуфер(текст).then(
    () => показатьПодсказку('Буфер клиента у вас: ' + кратко(текст), false),
    () => показатьПодсказку('Клиент скопировал: ' + кратко(текст), true));
}

// ---------------------------------------------------------------------------
// Файлы.

const КУСОК = 131072;          // байт файла в одном сообщении
const ПОТОЛОК = 209715200;     // самый большой файл
const ОЧЕРЕДЬ_СОКЕТА = 524288; // не больше четырёх кусков в неотправленном
let передачаИдёт = false;
let забираем = null;           // { имя, куски, байт }
// Файл с машины принимается, только если оператор его попросил: иначе
// чужая или сломанная машина положила бы что угодно в его загрузки.
const ЖДАТЬ_ФАЙЛ = 60000;      // сколько просьба ждёт начала файла
let просьбы = [];              // { имя, до }; имя '' — любое

// Имя, под которым агент пришлёт файл: последняя часть пути.
window.забрать = (путь) => {
  const п = String(путь);
  просьбы.push({ имя: п.slice(п.lastIndexOf('/') + 1), до: сейчас() + ЖДАТЬ_ФАЙЛ });
  send({ t: 'file-get', path: п });
};

function взятьПросьбу(имя) {
  const т = сейчас();
  просьбы = просьбы.filter((п) => п.до > т);
  const i = просьбы.findIndex((п) => !п.имя || п.имя === имя);
  if (i < 0) return false;
  просьбы.splice(i, 1);
  return true;
}

// Сокет закрылся: сеанс, которому отвечала машина, кончился.
function броситьЗабор() {
  забираем = null;
  просьбы = [];
}

const пауза30 = () => new Promise((r) => setTimeout(r, 30));

// base64 шагами по 32768 байт: без предела на число аргументов и без
// сборки строки по одному знаку.
function base64(байты) {
  let строкаБайт = '';
  for (let i = 0; i < байты.length; i += 0x8000) {
    строкаБайт += String.fromCharCode.apply(null, байты.subarray(i, i + 0x8000));
  }
  return btoa(строкаБайт);
}

async function отправитьФайл(файл) {
  if (передачаИдёт) {
    показать('подождите: уже идёт передача');
    return;
  }
  if (файл.size > ПОТОЛОК) {
    показать('файл слишком большой');
    return;
  }
  передачаИдёт = true;
  const свой = сокет;   // передача живёт, пока жив сокет, на котором она началась
  const открыт = () => свой !== null && сокет === свой && свой.readyState === WebSocket.OPEN;
  try {
    send({ t: 'file-begin', name: файл.name, size: файл.size });
    let отправлено = 0;
    for (let с = 0; с < файл.size; с += КУСОК) {
      if (!открыт()) throw new Error('связь оборвалась');
      const байты = new Uint8Array(await файл.slice(с, с + КУСОК).arrayBuffer());
      if (!открыт()) throw new Error('связь оборвалась');
      send({ t: 'file-chunk', data: base64(байты) });
      отправлено += байты.length;
      показать('отправляю ' + файл.name + ': ' + Math.round(отправлено / файл.size * 100) + '%');
      // Без ожидания браузер проглотил бы весь файл разом, и картинка
      // встала бы за ним в очередь на минуты.
      while (свой.bufferedAmount > ОЧЕРЕДЬ_СОКЕТА) {
        await пауза30();
        if (!открыт()) throw new Error('связь оборвалась');
      }
    }
    send({ t: 'file-end' });
  } catch (e) {
    console.warn('передача не удалась:', e);
    send({ t: 'file-cancel' });
    показать('передача не удалась: ' + e.message);
  } finally {
    передачаИдёт = false;
  }
}

function файлСМашины(код, тело) {
  switch (код) {
    case 0: {
      const имя = декодер.decode(тело);
      if (!взятьПросьбу(имя)) {
        console.warn('[файлы] файл не просили, не принят:', имя);
        return;
      }
      забираем = { имя, куски: [], байт: 0 };
      показать('забираю ' + забираем.имя + '…');
      break;
    }
    case 1:
      if (!забираем) return;
      // Копия: буфер посылки уйдёт под следующую картинку.
      забираем.куски.push(тело.slice());
      забираем.байт += тело.length;
      показать('забираю ' + забираем.имя + ' — ' + Math.floor(забираем.байт / 1024) + ' КБ');
      break;
    case 2: {
      if (!забираем) return;
      // Конец говорит, сколько байт ушло: короткий или длинный файл не сохраняем.
      if (тело.length === 8) {
        const поле = new DataView(тело.buffer, тело.byteOffset, 8);
        const всего = поле.getUint32(0) * 4294967296 + поле.getUint32(4);
        if (всего !== забираем.байт) {
          показать('файл не забрать: пришло ' + забираем.байт + ' байт из ' + всего, 4000);
          забираем = null;
          return;
        }
      }
      сохранить(забираем.имя, забираем.куски);
      показать('файл ' + забираем.имя + ' сохранён', 4000);
      забираем = null;
      break;
    }
    case 3:
      показать('файл не забрать: ' + декодер.decode(тело), 4000);
      забираем = null;
      break;
  }
}

function сохранить(имя, куски) {
  const адрес = URL.createObjectURL(new Blob(куски));
  const ссылка = document.createElement('a');
  ссылка.href = адрес;
  ссылка.download = имя;
  ссылка.hidden = true;
  document.body.append(ссылка);
  ссылка.click();
  ссылка.remove();
  // Браузеру нужно время, чтобы начать загрузку.
  setTimeout(() => URL.revokeObjectURL(адрес), 10000);
}

const выбор = $('file');
$('send').addEventListener('click', () => выбор.click());
выбор.addEventListener('change', () => {
  const файл = выбор.files && выбор.files[0];
  выбор.value = '';
  if (файл) отправитьФайл(файл);
});

document.addEventListener('dragover', (e) => {
  e.preventDefault();
  document.body.classList.add('drop');
});
document.addEventListener('dragleave', (e) => {
  if (!e.relatedTarget) document.body.classList.remove('drop');
});
document.addEventListener('drop', (e) => {
  e.preventDefault();
  document.body.classList.remove('drop');
  const файл = e.dataTransfer && e.dataTransfer.files[0];
  if (файл) отправитьФайл(файл);
});

