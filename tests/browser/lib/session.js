// One test's world: a scripted server, the page opened from it in a fresh
// browser context, and the first socket the page opened.
import { startServer } from './server.js';
import { openViewer } from './browser.js';

export async function viewer(browser, options = {}) {
  const server = await startServer(options);
  const opened = await openViewer(browser, server.url, options);
  const first = options.noSocket ? null : await server.nth(1);
  if (first) await first.waitCount('refresh', 1);
  return {
    server,
    ...opened,
    c: first,
    close: async () => {
      await opened.context.close();
      await server.close();
    },
  };
}
