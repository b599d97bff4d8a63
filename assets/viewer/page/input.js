// ---------------------------------------------------------------------------
// Ввод: мышь, колесо, клавиатура.

// Событие оператора уходит каналом данных, пока он открыт, иначе сокетом.
function sendInput(событие) {
  if (канал && канал.readyState === 'open') {
    try {
      канал.send(JSON.stringify(событие));
      rtcSent++;
      return;
    } catch (e) {
      console.warn('[rtc] ввод не ушёл по каналу:', e);
    }
  }
  send(событие);
}

// Доли показанной картинки: от вида и масштаба не зависят.
function pos(e) {
  const r = холст.getBoundingClientRect();
  return { x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height };
}

const КНОПКИ = ['left', 'middle', 'right'];
const кнопкаМыши = (e) => КНОПКИ[e.button] || 'left';
let ждётОтправки = null;   // последнее положение мыши, ещё не отправленное

холст.addEventListener('mousemove', (e) => {
  const p = pos(e);
  if (!Number.isFinite(p.x) || !Number.isFinite(p.y)) return;
  ждётОтправки = p;
  своёДвижение = сейчас();
  указатель.x = Math.round(p.x * холст.width);
  указатель.y = Math.round(p.y * холст.height);
  drawPointer();
});

// Движения сливаются: не больше 25 в секунду, а нарисованный указатель
// идёт за рукой без задержки.
setInterval(() => {
  if (!ждётОтправки) return;
  const p = ждётОтправки;
  ждётОтправки = null;
  sendInput({ t: 'move', x: p.x, y: p.y });
}, 40);

холст.addEventListener('mousedown', (e) => {
  e.preventDefault();
  // Без прокрутки: в виде 1:1 холст выше окна, и фокус сдвинул бы его
  // под мышью — нажатие ушло бы не в ту точку.
  холст.focus({ preventScroll: true });
  const p = pos(e);
  sendInput({ t: 'down', btn: кнопкаМыши(e), x: p.x, y: p.y });
});

холст.addEventListener('mouseup', (e) => {
  e.preventDefault();
  const p = pos(e);
  sendInput({ t: 'up', btn: кнопкаМыши(e), x: p.x, y: p.y });
});

холст.addEventListener('contextmenu', (e) => e.preventDefault());

холст.addEventListener('wheel', (e) => {
  e.preventDefault();
  const p = pos(e);
  sendInput({ t: 'wheel', dy: e.deltaY, x: p.x, y: p.y });
}, { passive: false });

// Печатные знаки едут текстом, всё остальное — кодами клавиш: раскладку
// той машины угадывать не нужно.
const печатный = (e) => e.key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey;
// Клавиши, нажатые кодом: их отпускание уходит всегда, даже если
// модификатор отпустили раньше, иначе клавиша залипла бы на той стороне.
const нажатыеКлавиши = new Set();

холст.addEventListener('keydown', (e) => {
  e.preventDefault();
  if (печатный(e)) {
    sendInput({ t: 'text', s: e.key });
  } else {
    нажатыеКлавиши.add(e.code);
    sendInput({ t: 'key', code: e.code, down: true });
  }
});

холст.addEventListener('keyup', (e) => {
  e.preventDefault();
  if (нажатыеКлавиши.delete(e.code) || !печатный(e)) {
    sendInput({ t: 'key', code: e.code, down: false });
  }
});

function приложению(сообщение) {
  const webview = window.chrome && window.chrome.webview;
  if (webview && typeof webview.postMessage === 'function') {
    try { webview.postMessage(сообщение); } catch (e) { /* приложение не слушает */ }
  }
}

холст.addEventListener('focus', () => приложению('захват:1'));

// Отпускание ушло бы в другое окно, а модификатор остался бы нажатым там.
холст.addEventListener('blur', () => {
  приложению('захват:0');
  нажатыеКлавиши.clear();
  for (const code of ['ShiftLeft', 'ControlLeft', 'AltLeft', 'MetaLeft']) {
    sendInput({ t: 'key', code, down: false });
  }
});

// Приложение передаёт сочетание целиком, чтобы модификатор не отпустился
// раньше клавиши, которую он меняет.
window.__tandroСочетание = (коды) => {
  const список = Array.from(коды || [], String);
  for (const code of список) sendInput({ t: 'key', code, down: true });
  for (const code of список.slice().reverse()) sendInput({ t: 'key', code, down: false });
};

window.забрать = (путь) => send({ t: 'file-get', path: String(путь) });

// ---------------------------------------------------------------------------
// Особые кнопки.

$('cad').addEventListener('click', () => {
  sendInput({ t: 'sas' });
  показать('посылаю Ctrl+Alt+Del…');
});

$('reboot').addEventListener('click', () => {
  const вопрос = 'Перезагрузить удалённый компьютер?\n\n' +
    'Несохранённые документы на нём закроются. ' +
    'На экране у человека появится предупреждение с отсчётом 30 секунд. ' +
    'После перезагрузки подключение восстановится само.';
  if (!confirm(вопрос)) return;
  sendInput({ t: 'reboot' });
  показать('прошу перезагрузку…');
  // На минуту меньше, чем агент держит дверь открытой: страница сдаётся первой.
  ждёмПерезагрузку = сейчас() + 540000;
});

