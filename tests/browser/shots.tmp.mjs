import { startServer } from './lib/server.js';
import { launch, openViewer, waitPage } from './lib/browser.js';
import { rec, message, png } from './lib/records.js';
const desk = png(1920, 1080, (x, y) => {
  if (y > 1040) return [32, 34, 40];
  if (x > 300 && x < 1300 && y > 200 && y < 800) {
    if (y < 236) return [60, 64, 80];
    if ((y - 260) % 28 < 12 && x > 340 && x < 340 + ((y * 37) % 700)) return [70, 70, 70];
    return [245, 245, 248];
  }
  return [40 + (x >> 5), 90 + (y >> 5), 140];
});
const arrow = png(12, 18, (x, y) => (x <= y * 0.66 ? (x === 0 || x >= Math.floor(y * 0.66) - 1 || y === 17 ? [0, 0, 0] : [255, 255, 255]) : [0, 0, 0, 0]));
const s = await startServer({ wsPath: '/op/482913057' });
const b = await launch();
for (const [w, h] of [[1280, 800], [700, 800]]) {
  const n = s.connections.length + 1;
  const { page, context } = await openViewer(b.browser, s.url, { viewport: { width: w, height: h },
    local: { 'tandro-имена': JSON.stringify({ 482913057: 'Бухгалтерия, Анна' }) } });
  const c = await s.nth(n);
  await c.waitCount('refresh', 1);
  c.sendBinary(message(rec.version('1.58.0'), rec.monitors(0, [{ n: 0, w: 1920, h: 1080, primary: true }, { n: 1, w: 1280, h: 1024 }])));
  c.sendBinary(message(rec.status(4)));
  await new Promise(r => setTimeout(r, 600));
  await page.screenshot({ path: `/tmp/tandro-shots/code-${w}.png` });
  await page.fill('#кодполе', '482 913');
  await page.click('#кодформа button[type=submit]');
  c.sendBinary(message(rec.full(1920, 1080, desk), rec.shape(12, 18, 0, 0, arrow), rec.pointer(900, 500, true)));
  await waitPage(page, () => window.tandro.fulls === 1);
  await new Promise(r => setTimeout(r, 1200));
  await page.mouse.move(10, 300);
  c.sendBinary(message(rec.clipboard('Адрес для отчёта: \\\\server\\обмен\\2024\\май — проверить до пятницы, пожалуйста')));
  await new Promise(r => setTimeout(r, 600));
  await page.screenshot({ path: `/tmp/tandro-shots/fit-${w}.png` });
  await page.click('#вид button:has-text("1:1")');
  await new Promise(r => setTimeout(r, 300));
  await page.screenshot({ path: `/tmp/tandro-shots/one-${w}.png` });
  await page.evaluate(() => document.getElementById('вид').querySelector('button').click());
  await context.close();
}
await b.close(); await s.close();
