// A Claude Code session without Corvane's hooks in a real browser: found through the CLI's record
// of its running sessions, shown live and not connected with a Connect button, its conversation
// with the CLI's own lines as small markers, and its earlier turns loaded a page at a time.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, makeWorld, startStack, waitUntil } from './support.mjs';

const chat = '7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f';
const folder = '/w/project';

// 300 turns, then a compaction and a background task's notice.
function writeTranscript(home) {
  const dir = path.join(home, '.claude', 'projects', folder.replace(/[^A-Za-z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  const at = (i) => new Date(Date.UTC(2027, 0, 4, 6, 0, i)).toISOString();
  const lines = [];
  for (let i = 0; i < 300; i++) {
    lines.push({ type: 'user', message: { role: 'user', content: `turn ${i}` }, timestamp: at(i) });
  }
  lines.push({ type: 'user', isCompactSummary: true, message: { role: 'user', content: 'This session is being continued.\nSummary: 300 turns.' }, timestamp: at(301) });
  lines.push({ type: 'user', origin: { kind: 'task-notification' }, message: { role: 'user', content: '<task-notification>\n<summary>Agent "tests" completed</summary>\n</task-notification>' }, timestamp: at(302) });
  writeFileSync(path.join(dir, `${chat}.jsonl`), lines.map((line) => JSON.stringify(line) + '\n').join(''));
}

let browser;
let world;
let stack;
before(async () => {
  browser = await launchBrowser();
  world = makeWorld();
  writeTranscript(world.home);
  stack = await startStack(world);
  // The record names a process that runs: the server's own.
  const { pid } = JSON.parse(readFileSync(path.join(world.serverDir, 'live.json'), 'utf8'));
  mkdirSync(path.join(world.home, '.claude', 'sessions'), { recursive: true });
  writeFileSync(path.join(world.home, '.claude', 'sessions', `${pid}.json`), JSON.stringify({
    pid, sessionId: chat, cwd: folder, kind: 'interactive', entrypoint: 'cli', name: 'project-7', status: 'waiting', waitingFor: 'permission prompt',
  }));
});
after(async () => {
  await stack?.stop();
  await browser?.close();
  world?.remove();
});

test('an unhooked session is live, not connected, and its chat reads as the user saw it', async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(stack.url);
  const row = page.locator(`#chats .row[data-id="${chat}"]`);
  await row.waitFor({ timeout: 10000 });
  assert.equal(await row.locator('.mark.unhooked').textContent(), 'not connected');
  assert.equal(await row.locator('.dot').getAttribute('data-state'), 'needs-input');
  assert.match(await row.locator('.status').textContent(), /^Needs input: permission prompt · not connected$/);

  await row.locator('.name').click();
  const items = page.locator('#items');
  await items.locator('li.marker').first().waitFor({ timeout: 10000 });
  const markers = await items.locator('li.marker').allInnerTexts();
  assert.deepEqual(markers.map((text) => text.trim()), ['conversation compacted', 'Agent "tests" completed']);
  // The summary is folded under its marker, not a message of the user's.
  assert.ok(!(await items.locator('li.msg.user').allInnerTexts()).some((text) => text.includes('Summary: 300 turns')));
  await items.locator('li.marker summary').first().click();
  assert.match(await items.locator('li.marker .detail').first().innerText(), /Summary: 300 turns\./);

  // The newest 120 items; a line says that earlier turns exist, and loads them a page at a time.
  const users = () => items.locator('li.msg.user .body').allInnerTexts();
  assert.equal((await users())[0], 'turn 182');
  const earlier = items.locator('li.earlier');
  assert.match(await earlier.innerText(), /^Earlier turns not shown · Show them$/);
  await earlier.locator('button').click();
  await waitUntil(async () => (await users())[0] === 'turn 62', 'the first earlier page');
  assert.match(await earlier.innerText(), /^62 earlier turns not shown · Show them$/);
  await earlier.locator('button').click();
  await waitUntil(async () => (await users())[0] === 'turn 0', 'the second earlier page');
  assert.equal(await items.locator('li.earlier').count(), 0);
  assert.equal((await users()).length, 300);

  // Connect: without a connector in this install, the page says why nothing was installed.
  await row.locator('button.connect').click();
  await page.locator('#banner:not([hidden])').waitFor({ timeout: 10000 });
  assert.match(await page.locator('#banner').innerText(), /The hooks were not installed: no connector at /);
  assert.deepEqual(errors, []);
  await page.close();
});
