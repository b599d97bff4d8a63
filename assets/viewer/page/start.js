// ---------------------------------------------------------------------------
// Запуск.

(function показатьКого() {
  const цифры = /\d{4,}/.exec(window.__wsPath || '');
  if (!цифры) return;
  $('номер').textContent = цифры[0].replace(/\d{3}(?=\d)/g, '$& ');
  const имена = разобратьJSON(читатьХранилище(localStorage, 'tandro-имена'));
  const имя = имена && typeof имена === 'object' ? имена[цифры[0]] : '';
  $('имя').textContent = typeof имя === 'string' ? имя : '';
})();

new MutationObserver(() => {
  $('точка').className = строка.textContent === 'подключено' ? 'точка жива' : 'точка';
}).observe(строка, { childList: true, characterData: true, subtree: true });

if (window.__tandro_приложение === true) {
  $('подсказка').textContent = 'клик по картинке — захват клавиатуры, Win и Alt+Tab уходят туда';
}

построитьВид();
поставитьВид(читатьХранилище(localStorage, 'tandro-вид'));
new ResizeObserver(измеритьШапку).observe(шапка);
window.addEventListener('resize', измеритьШапку);
измеритьШапку();
setInterval(статистика, 1000);
статистика();

connect();
