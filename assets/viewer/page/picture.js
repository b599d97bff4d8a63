// ---------------------------------------------------------------------------
// Видео (когда браузер умеет его разбирать).

let видео = null;   // { декодер, x, y, w, h, метка, ключевойБыл }

function videoRecord(x, y, w, h, флаги, данные) {
  if (typeof VideoDecoder !== 'function') return;
  const ключевой = (флаги & 1) !== 0;
  const новыйПоток = (флаги & 2) !== 0;
  if (новыйПоток || !видео || !видео.декодер || видео.w !== w || видео.h !== h) {
    if (видео && видео.декодер) {
      try { видео.декодер.close(); } catch (e) { /* уже закрыт */ }
    }
    const область = { декодер: null, x, y, w, h, метка: 0, ключевойБыл: false };
    видео = область;
    const д = new VideoDecoder({
      output: (кадр) => {
        try { кисть.drawImage(кадр, область.x, область.y); } finally { кадр.close(); }
        tandro.video++;
      },
      error: (e) => {
        console.warn('декодер видео:', e);
        if (видео === область) видео.декодер = null;
        askRefresh();
      },
    });
    область.декодер = д;
    д.configure({ codec: 'avc1.42E01E', codedWidth: w, codedHeight: h, optimizeForLatency: true });
  }
  видео.x = x;
  видео.y = y;
  const д = видео.декодер;
  if (!д || д.state !== 'configured') return;
  if (!ключевой && !видео.ключевойБыл) return;
  try {
    д.decode(new EncodedVideoChunk({ type: ключевой ? 'key' : 'delta', timestamp: видео.метка, data: данные }));
    if (ключевой) видео.ключевойБыл = true;
    видео.метка += 66666;
  } catch (e) {
    console.warn('кусок видео не принят:', e);
    видео.декодер = null;
    askRefresh();
  }
}

// ---------------------------------------------------------------------------
// Указатель удалённого компьютера.

const указатель = { x: NaN, y: NaN, виден: false, образ: null, w: 0, h: 0, hx: 0, hy: 0 };
let своёДвижение = -Infinity;   // когда оператор сам двигал мышь над картинкой

function drawPointer() {
  if (слойУказателя.width !== холст.width || слойУказателя.height !== холст.height) {
    слойУказателя.width = холст.width;
    слойУказателя.height = холст.height;
  }
  кистьУказателя.clearRect(0, 0, слойУказателя.width, слойУказателя.height);
  const рисуем = !!указатель.образ && указатель.виден &&
    Number.isFinite(указатель.x) && Number.isFinite(указатель.y);
  if (рисуем) {
    кистьУказателя.drawImage(указатель.образ, указатель.x - указатель.hx, указатель.y - указатель.hy);
  }
  // Свой курсор прячем, только пока нарисован удалённый: без указателя не остаёмся.
  холст.style.cursor = рисуем ? 'none' : '';
}

// ---------------------------------------------------------------------------
// Экраны.

function нарисоватьЭкраны(текущий, список) {
  const место = $('экраны');
  место.textContent = '';
  if (список.length < 2) {
    измеритьШапку();
    return;
  }

  // После перезапуска агента возвращаем оператора на его экран — один раз.
  const запомнен = читатьХранилище(sessionStorage, 'tandro-экран');
  const номер = запомнен !== null && /^\d+$/.test(запомнен) ? Number(запомнен) : null;
  if (номер !== null && номер !== текущий && номер !== экранЗапрошен &&
      список.some((э) => э.n === номер)) {
    экранЗапрошен = номер;
    sendInput({ t: 'monitor', n: номер });
  }

  const подпись = document.createElement('span');
  подпись.className = 'подпись';
  подпись.textContent = 'экран:';
  место.append(подпись);
  for (const э of список) {
    const кнопка = document.createElement('button');
    кнопка.type = 'button';
    кнопка.className = 'btn btn-sm' + (э.n === текущий ? ' вот-этот' : '');
    кнопка.textContent = String(э.n + 1);
    кнопка.title = э.w + '×' + э.h + (э.основной ? ', основной' : '');
    кнопка.addEventListener('click', () => {
      if (э.n === текущий) return;
      показать('переключаю экран…');
      писатьХранилище(sessionStorage, 'tandro-экран', String(э.n));
      sendInput({ t: 'monitor', n: э.n });
    });
    место.append(кнопка);
  }
  измеритьШапку();
}

// ---------------------------------------------------------------------------
// Вид: вписать в окно или пиксель в пиксель.

const ВИДЫ = [
  ['вписать', 'вписать', 'весь экран целиком, с уменьшением'],
  ['один-в-один', '1:1', 'пиксель в пиксель, с прокруткой'],
];
let режим = 'вписать';

function построитьВид() {
  const место = $('вид');
  const подпись = document.createElement('span');
  подпись.className = 'подпись';
  подпись.textContent = 'вид:';
  место.append(подпись);
  for (const [имя, надпись, пояснение] of ВИДЫ) {
    const кнопка = document.createElement('button');
    кнопка.type = 'button';
    кнопка.className = 'btn btn-sm';
    кнопка.dataset.вид = имя;
    кнопка.textContent = надпись;
    кнопка.title = пояснение;
    кнопка.addEventListener('click', () => поставитьВид(имя));
    место.append(кнопка);
  }
}

function поставитьВид(имя) {
  режим = имя === 'один-в-один' ? 'один-в-один' : 'вписать';
  document.body.classList.toggle('вписать', режим === 'вписать');
  document.body.classList.toggle('один-в-один', режим === 'один-в-один');
  писатьХранилище(localStorage, 'tandro-вид', режим);
  for (const кнопка of $('вид').querySelectorAll('button')) {
    кнопка.classList.toggle('вот-этот', кнопка.dataset.вид === режим);
  }
  подогнать();
}

let высотаШапки = 80;

function измеритьШапку() {
  высотаШапки = шапка.offsetHeight;
  document.documentElement.style.setProperty('--шапка', высотаШапки + 'px');
  подогнать();
}

// Вписывание и увеличивает маленький экран, и уменьшает большой.
function подогнать() {
  if (режим === 'один-в-один') {
    холст.style.width = '';
    холст.style.height = '';
    return;
  }
  if (!холст.width || !холст.height) return;
  const масштаб = Math.min(innerWidth / холст.width, (innerHeight - высотаШапки) / холст.height);
  if (!(масштаб > 0)) return;
  холст.style.width = Math.round(холст.width * масштаб) + 'px';
  холст.style.height = Math.round(холст.height * масштаб) + 'px';
}

// ---------------------------------------------------------------------------
// Строка статистики, раз в секунду.

function статистика() {
  let т = заСекунду.patches + '/с · ' + Math.round(заСекунду.bytes / 1024) + ' КБ/с · ' +
    'всего ' + tandro.patches + ' запл + ' + tandro.cached + ' из кеша + ' +
    tandro.fulls + ' полн + ' + tandro.pointer + ' курс + ' + tandro.video + ' видео = ' +
    Math.round(tandro.bytes / 1024) + ' КБ · ' + холст.width + '×' + холст.height;
  if (версияАгента) т += ' · агент ' + версияАгента;
  if (прямое) т += ' · UDP: ' + прямое;
  if (rtcGot || rtcSent) т += ' (кадров ' + rtcGot + ', ввода ' + rtcSent + ')';
  if (битыхКадров) т += ' · видео потеряно ' + битыхКадров;
  $('stats').textContent = т;
  заСекунду.patches = 0;
  заСекунду.fulls = 0;
  заСекунду.bytes = 0;
}

