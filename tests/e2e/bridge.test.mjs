// The shell's document-start script in a real browser, with a stand-in for WebView2's
// window.chrome.webview that records what the page bridge hands to the shell: window.ipc, the
// page marks, the resize band along the viewport's edges, and the built-in page's commands.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, repoRoot } from './support.mjs';

const injectedScript = readFileSync(path.join(repoRoot, 'shell/src/webview/injected.js'), 'utf8');
const builtinPage = readFileSync(path.join(repoRoot, 'shell/src/webview/builtin_page.html'), 'utf8');
const origin = 'http://corvane.test';

// A page with its own mousedown listener and a tall body, served without any network.
const plainPage = `<!doctype html><html><head><title>t</title></head>
<body style="margin:0;height:100vh">
<script>
  window.pageDowns = [];
  document.addEventListener('mousedown', (event) => window.pageDowns.push(event.button));
</script></body></html>`;

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// A new page with the stand-in channel, then the shell's script, as WebView2 would run them.
async function shellPage(html) {
  const page = await browser.context.newPage();
  await page.route(`${origin}/**`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }),
  );
  await page.addInitScript(() => {
    window.posted = [];
    window.chrome = window.chrome || {};
    window.chrome.webview = { postMessage: (message) => window.posted.push(message) };
  });
  await page.addInitScript({ content: injectedScript });
  await page.goto(`${origin}/`);
  return page;
}

const posted = (page) => page.evaluate(() => window.posted);
const rootCursor = (page) => page.evaluate(() => document.documentElement.style.cursor);

describe('the page bridge', () => {
  test('window.ipc is a frozen, fixed object whose postMessage hands text to the shell', async () => {
    const page = await shellPage(plainPage);
    const facts = await page.evaluate(() => {
      const original = window.ipc;
      try {
        window.ipc = { postMessage() {} };
      } catch {}
      try {
        window.ipc.postMessage = () => {};
      } catch {}
      window.ipc.postMessage('top:on');
      ipc.postMessage(42);
      return {
        same: window.ipc === original,
        frozen: Object.isFrozen(window.ipc),
        keys: Object.keys(window.ipc),
        app: window.__corvaneApp,
        rootClass: document.documentElement.classList.contains('app'),
      };
    });
    assert.deepEqual(facts, { same: true, frozen: true, keys: ['postMessage'], app: true, rootClass: true });
    assert.deepEqual(await posted(page), ['top:on', '42']);
    await page.close();
  });

  test('the edge band shows resize cursors and gives the page its own cursor back', async () => {
    const page = await shellPage(plainPage);
    const { width, height } = page.viewportSize();
    const cases = [
      [2, height / 2, 'ew-resize'],
      [width - 3, height / 2, 'ew-resize'],
      [width / 2, 1, 'ns-resize'],
      [width / 2, height - 2, 'ns-resize'],
      [2, 2, 'nwse-resize'],
      [width - 3, height - 3, 'nwse-resize'],
      [width - 3, 2, 'nesw-resize'],
      [2, height - 3, 'nesw-resize'],
      [width / 2, height / 2, ''],
      [7, height / 2, ''],
    ];
    for (const [x, y, cursor] of cases) {
      await page.mouse.move(x, y);
      assert.equal(await rootCursor(page), cursor, `cursor at ${x},${y}`);
    }
    // A cursor the page set itself stays while the pointer moves inside the band-free area.
    await page.evaluate(() => (document.documentElement.style.cursor = 'wait'));
    await page.mouse.move(width / 2 + 10, height / 2);
    assert.equal(await rootCursor(page), 'wait');
    await page.close();
  });

  test('a primary press in the band starts a resize and never reaches the page', async () => {
    const page = await shellPage(plainPage);
    const { width, height } = page.viewportSize();
    const press = async (x, y, button) => {
      await page.mouse.move(x, y);
      await page.mouse.down({ button });
      await page.mouse.up({ button });
    };
    await press(width - 2, height - 2, 'left');
    await press(1, height / 2, 'left');
    await press(width / 2, 0, 'left');
    await press(width - 2, height - 2, 'right');
    await press(width / 2, height / 2, 'left');
    assert.deepEqual(await posted(page), ['resize:se', 'resize:w', 'resize:n']);
    // Only the right press at the edge and the primary press inside reach the page.
    assert.deepEqual(await page.evaluate(() => window.pageDowns), [2, 0]);
    await page.close();
  });

  test('the built-in page minimizes, closes and drags through the bridge', async () => {
    const page = await shellPage(builtinPage);
    assert.ok(await page.evaluate(() => document.body.innerText.includes('No active session')));
    await page.click('#min');
    await page.click('#close');
    const bar = await page.locator('#bar').boundingBox();
    await page.mouse.move(bar.x + 100, bar.y + bar.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    assert.deepEqual(await posted(page), ['min', 'close', 'drag']);
    await page.close();
  });
});
