// The page in a real browser against the real server and the controller: what a person
// sees and does, from an agent's hello to a reply from an idle Claude chat.
import assert from 'node:assert/strict';
import { appendFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, makeWorld, startStack, waitUntil, writeScript } from './support.mjs';

const idleClaudeChat = '3f2b8c1e-9a4d-4e7b-b6c5-2d1e0f9a8b7c';
const antigravityChat = 'b81d7f2a-5c3e-4f60-9a1b-7e2d4c6f8a90';
const handedChat = '6a1d2c3b-4e5f-4a7b-8c9d-0e1f2a3b4c5d';

// An Antigravity conversation on disk: a request, two tool-using steps and an answer.
function writeAntigravityTranscript(home, chat) {
  const logs = path.join(home, '.gemini', 'antigravity', 'brain', chat, '.system_generated', 'logs');
  mkdirSync(logs, { recursive: true });
  const steps = [
    { type: 'USER_INPUT', content: '<USER_REQUEST>Add a health check route to the server</USER_REQUEST>' },
    {
      type: 'PLANNER_RESPONSE',
      tool_calls: [
        { name: 'view_file', args: { path: '/src/corvane/server/src/core/routes.cpp' } },
        { name: 'grep_search', args: { query: 'handleHealth' } },
      ],
    },
    {
      type: 'PLANNER_RESPONSE',
      tool_calls: [
        { name: 'replace_file_content', args: { file_path: '/src/corvane/server/src/core/routes.cpp' } },
        { name: 'run_command', args: { CommandLine: 'ninja -C build && ctest -R health' } },
      ],
    },
    { type: 'PLANNER_RESPONSE', content: 'GET /api/health now answers {"ok":true}; the new test passes.' },
  ];
  const file = path.join(logs, 'transcript.jsonl');
  writeFileSync(file, steps.map((step) => JSON.stringify(step) + '\n').join(''));
  return file;
}
const connection = (page) => page.locator('#conn');
// A chat's card, in the live group or among the saved chats.
const row = (page, list, id) => page.locator(`#chats .row[data-id="${id}"][data-group="${list === 'sessions' ? 'live' : 'saved'}"]`);

async function waitForConnection(page, state, timeout = 5000) {
  await page.locator(`#conn[data-state="${state}"]`).waitFor({ timeout });
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('page with a running server', () => {
  let world;
  let stack;
  let page;
  // Script errors and console errors, content security policy refusals among them.
  const pageErrors = [];

  before(async () => {
    world = makeWorld();
    // A fake Claude Code tool: answers once the test lets it, so the user item can be seen first.
    writeScript(
      path.join(world.bin, 'claude'),
      `release="${world.root}/release-claude"
i=0
while [ ! -f "$release" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
printf 'fake reply to: %s\\n' "$5"`,
    );
    // A fake desktop opener that records the link it was given.
    writeScript(path.join(world.bin, 'xdg-open'), `printf '%s\\n' "$1" >> "${world.root}/opened-links"`);
    // A cached model list, as the model script would leave it.
    mkdirSync(path.join(world.home, '.corvane'));
    writeFileSync(
      path.join(world.home, '.corvane', 'models-cache.json'),
      JSON.stringify([{ id: 'opus-test', label: 'Opus (test)' }, 'sonnet-test']),
    );
    writeAntigravityTranscript(world.home, antigravityChat);
    // A Claude Code chat that took a message from the page at its Stop, as the CLI records it.
    const handedLines = [
      { type: 'user', message: { role: 'user', content: 'Fix the build' }, timestamp: '2026-01-01T00:00:01.000Z' },
      { type: 'assistant', message: { id: 'm1', role: 'assistant', content: [{ type: 'text', text: 'The build is fixed.' }] }, timestamp: '2026-01-01T00:00:02.000Z' },
      {
        type: 'attachment',
        attachment: { type: 'hook_additional_context', content: ['The user sent this from the Corvane page: Also check the tests'], hookName: 'Stop', hookEvent: 'Stop' },
        timestamp: '2026-01-01T00:00:03.000Z',
      },
      { type: 'assistant', message: { id: 'm2', role: 'assistant', content: [{ type: 'text', text: 'The tests pass.' }] }, timestamp: '2026-01-01T00:00:04.000Z' },
    ];
    const handedTranscript = path.join(world.root, 'handed-chat.jsonl');
    writeFileSync(handedTranscript, handedLines.map((line) => JSON.stringify(line) + '\n').join(''));
    // The idle Claude chat's folder: a resume runs there, and is refused when it is gone.
    const claudeFolder = path.join(world.root, 'src', 'corvane');
    mkdirSync(claudeFolder, { recursive: true });
    stack = await startStack(world, {
      seed: {
        savedChats: {
          [antigravityChat]: { id: antigravityChat, label: 'Health check route', client: 'antigravity', cwd: '/src/corvane' },
          [idleClaudeChat]: { id: idleClaudeChat, label: 'Idle Claude chat', client: 'claude-vscode', cwd: claudeFolder },
          'outside-chat': { id: 'outside-chat', label: 'Chat with outside messages', client: 'codex' },
          'doomed-chat': { id: 'doomed-chat', label: 'Chat to delete', client: 'codex' },
          'terminal-chat': { id: 'terminal-chat', label: 'Terminal chat', client: 'cli', isCli: true },
          'cursor-chat': { id: 'cursor-chat', label: 'Cursor chat', client: 'cursor', cwd: '/src/corvane/shell' },
          'gone-chat': { id: 'gone-chat', label: 'Agent that went away', client: 'cli' },
          [handedChat]: { id: handedChat, label: 'Chat that took a page message', client: 'cli', isCli: true, transcriptPath: handedTranscript },
        },
        // An agent that stopped saying hello while it was working.
        status: {
          'gone-chat': { state: 'working', status: 'working', step: 'Bash', note: 'npm test', at: 1, stopped: true },
        },
      },
    });
    page = await browser.context.newPage();
    page.on('pageerror', (error) => pageErrors.push(String(error)));
    page.on('console', (message) => message.type() === 'error' && pageErrors.push(message.text()));
    await page.goto(stack.url);
    await waitForConnection(page, 'live');
  });

  after(async () => {
    await page?.close();
    await stack?.stop();
    world?.remove();
  });

  test("an agent's hello shows in the sessions list within a second", async () => {
    const hello = {
      id: 'agent-hello-1',
      label: 'Refactor the parser',
      model: 'opus-test',
      cwd: '/src/parser',
      client: 'cli',
      active: 2,
      isCli: true,
      hookControlled: true,
      uiBridge: true,
    };
    assert.equal((await stack.api('POST', '/api/hello', hello)).status, 200);
    const entry = row(page, 'sessions', 'agent-hello-1');
    await entry.waitFor({ timeout: 1000 });
    assert.equal(await entry.locator('.name').textContent(), 'Refactor the parser');
    const meta = await entry.locator('.row-meta').textContent();
    for (const part of ['opus-test', 'cli', '/src/parser']) assert.ok(meta.includes(part), meta);
    assert.deepEqual(await entry.locator('.mark').allTextContents(), ['hook', 'terminal']);
    assert.equal(await entry.locator('.dot').getAttribute('class'), 'dot bridge');
    assert.equal(await entry.locator('.dot').getAttribute('data-state'), 'working');
  });

  test('opening a chat shows its chat log', async () => {
    for (const [role, text] of [
      ['user', 'a message written elsewhere'],
      ['assistant', 'an answer recorded from elsewhere'],
    ]) {
      const op = { op: { op: 'ext-msg', session: 'outside-chat', role, text } };
      assert.equal((await stack.api('POST', '/api/op', op)).status, 204);
    }
    await row(page, 'saved', 'outside-chat').click();
    await page.locator('#items .msg.user', { hasText: 'a message written elsewhere' }).waitFor({ timeout: 5000 });
    await page.locator('#items .msg.text', { hasText: 'an answer recorded from elsewhere' }).waitFor({ timeout: 5000 });
    assert.equal(await page.locator('#convo-title').textContent(), 'Chat with outside messages');
    await stack.waitForLine(/^opened chat outside-chat$/);
    await row(page, 'saved', 'outside-chat').and(page.locator('.selected')).waitFor({ timeout: 2000 });
    // The open chat's messages are among what the filter looks through.
    await page.locator('#filter').fill('written elsewhere');
    await page.locator('#found', { hasText: '1 found' }).waitFor({ timeout: 2000 });
    assert.deepEqual(await page.locator('#chats .row').evaluateAll((rows) => rows.map((r) => r.dataset.id)), ['outside-chat']);
    // Another chat's conversation is found through the server's index of the chats' texts.
    await waitUntil(async () => {
      const found = await stack.api('GET', '/api/find?q=' + encodeURIComponent('ctest -R HEALTH'));
      return found.status === 200 && JSON.parse(found.body).chats.includes(antigravityChat);
    }, 'the index to hold the Antigravity chat', 10000);
    await page.locator('#filter').fill('ctest -r health');
    const shown = () => page.locator('#chats .row').evaluateAll((rows) => rows.map((r) => r.dataset.id));
    await waitUntil(async () => (await shown()).join() === antigravityChat, 'only the Antigravity chat shown', 2000)
      .catch(async (error) => assert.fail(`${error.message}: ${await shown()}`));
    await page.locator('#filter').fill('');
    await row(page, 'saved', 'cursor-chat').waitFor({ timeout: 2000 });
  });

  test('a chat without messages shows the note the server gives it', async () => {
    await row(page, 'saved', 'cursor-chat').click();
    await page
      .locator('#note', { hasText: 'Messages sent through Corvane to this chat appear here.' })
      .waitFor({ timeout: 5000 });
  });

  test("an agent's transcript shows its work as a compact list and follows the file", async () => {
    await row(page, 'saved', antigravityChat).click();
    await page.locator('#items .msg.user', { hasText: 'Add a health check route to the server' }).waitFor({ timeout: 5000 });
    const work = page.locator('#items .work');
    await work.waitFor({ timeout: 5000 });
    assert.equal(await work.count(), 1, 'consecutive tool steps make one work item');
    assert.deepEqual(await work.locator('li .tool').allTextContents(), [
      'view_file',
      'grep_search',
      'replace_file_content',
      'run_command',
    ]);
    assert.equal(await work.locator('li .args').nth(3).textContent(), 'ninja -C build && ctest -R health');
    await page.locator('#items .msg.text', { hasText: 'the new test passes' }).waitFor({ timeout: 5000 });
    assert.equal(await page.locator('#note').isHidden(), true);

    const file = path.join(world.home, '.gemini', 'antigravity', 'brain', antigravityChat, '.system_generated', 'logs', 'transcript.jsonl');
    appendFileSync(file, JSON.stringify({ type: 'PLANNER_RESPONSE', content: 'Shall I also document the route?' }) + '\n');
    await page.locator('#items .msg.text', { hasText: 'Shall I also document the route?' }).waitFor({ timeout: 10_000 });
  });

  test('a message the agent took from the page is marked as from Corvane', async () => {
    await row(page, 'saved', handedChat).click();
    const handed = page.locator('#items .msg.user', { hasText: 'Also check the tests' });
    await handed.waitFor({ timeout: 5000 });
    assert.equal(await handed.locator('.body').textContent(), 'Also check the tests');
    assert.equal(await handed.locator('.source').textContent(), 'from Corvane');
    const typed = page.locator('#items .msg.user', { hasText: 'Fix the build' });
    assert.equal(await typed.locator('.source').count(), 0);
    assert.equal(await page.locator('#items .msg.user').count(), 2);
  });

  test('a message to an idle Claude chat shows at once and the reply when the tool ends', async () => {
    await row(page, 'saved', idleClaudeChat).click();
    await page.locator('#convo-title', { hasText: 'Idle Claude chat' }).waitFor({ timeout: 5000 });
    await page.locator('#file-input').setInputFiles({
      name: 'notes.txt',
      mimeType: 'text/plain',
      buffer: Buffer.from('attached notes'),
    });
    await page.locator('#files .chip', { hasText: 'notes.txt' }).waitFor({ timeout: 2000 });
    await page.locator('#message').fill('please summarise the notes');
    await page.locator('#send').click();

    const user = page.locator('#items .msg.user', { hasText: 'please summarise the notes' });
    await user.waitFor({ timeout: 5000 });
    assert.equal(await user.locator('.images').textContent(), '1 attachment');
    assert.equal(await page.locator('#items .msg.text').count(), 0, 'no reply before the tool ends');
    assert.equal(await page.locator('#message').inputValue(), '');

    writeFileSync(path.join(world.root, 'release-claude'), '');
    const reply = page.locator('#items .msg.text', { hasText: 'fake reply to: please summarise the notes' });
    await reply.waitFor({ timeout: 15_000 });
    // The upload went through the server: the tool was told the stored file's path.
    const stored = (await reply.textContent()).match(/- (\S*corvane-files\/\d+-notes\.txt)/);
    assert.ok(stored, await reply.textContent());
    assert.equal(readFileSync(stored[1], 'utf8'), 'attached notes');
  });

  test('a run goes to the live agent with the chosen model', async () => {
    await page.locator('#model option[value="opus-test"]').waitFor({ state: 'attached', timeout: 5000 });
    assert.deepEqual(await page.locator('#model option').allTextContents(), [
      'Default model',
      'Opus (test)',
      'sonnet-test',
    ]);
    const agent = { id: 'agent-run', label: 'Release agent', active: 1 };
    assert.equal((await stack.api('POST', '/api/hello', agent)).status, 200);
    await row(page, 'sessions', 'agent-run').click();
    await page.locator('#convo-title', { hasText: 'Release agent' }).waitFor({ timeout: 5000 });
    await page.locator('#model').selectOption('opus-test');
    await page.locator('#message').fill('write the release notes');
    await page.locator('#run').click();
    await stack.waitForLine(/^run to agent-run: queued( \(.*\))?$/);
    const { runs } = JSON.parse((await stack.api('POST', '/api/hello', agent)).body);
    assert.equal(runs.length, 1);
    assert.equal(runs[0].model, 'opus-test');
    assert.equal(runs[0].task, 'write the release notes');
  });

  test('a message to a live agent shows as sent, then queued, then delivered', async () => {
    const agent = { id: 'agent-say', label: 'Listening agent', active: 1, hookControlled: true };
    await stack.api('POST', '/api/hello', agent);
    await row(page, 'sessions', 'agent-say').click();
    await page.locator('#convo-title', { hasText: 'Listening agent' }).waitFor({ timeout: 5000 });
    // Hold the operation back so that the page's own "sent" can be seen first.
    let release;
    let passed;
    const held = new Promise((resolve) => (release = resolve));
    const through = new Promise((resolve) => (passed = resolve));
    await page.route('**/api/op', async (route) => {
      await held;
      await route.continue();
      passed();
    });
    await page.locator('#message').fill('please rerun the failing test');
    await page.locator('#send').click();
    const bubble = page.locator('#items .msg.user', { hasText: 'please rerun the failing test' });
    await bubble.locator('.delivery[data-state="sent"]', { hasText: 'Sent' }).waitFor({ timeout: 2000 });
    release();
    await through;
    await page.unroute('**/api/op');
    await bubble.locator('.delivery[data-state="queued"]', { hasText: 'Queued' }).waitFor({ timeout: 5000 });
    assert.equal(await bubble.count(), 1, 'one bubble for the message');

    const { runs } = JSON.parse((await stack.api('POST', '/api/hello', agent)).body);
    assert.equal(runs.length, 1);
    assert.equal(runs[0].task, 'please rerun the failing test');
    await stack.api('POST', '/api/progress', { from: 'agent-say', step: runs[0].flow.delivery, status: 'delivered', note: '' });
    await bubble.locator('.delivery[data-state="delivered"]', { hasText: 'Delivered' }).waitFor({ timeout: 5000 });
  });

  test('a message that nothing can take says so and offers Open in app', async () => {
    await row(page, 'saved', 'cursor-chat').click();
    await page.locator('#convo-title', { hasText: 'Cursor chat' }).waitFor({ timeout: 5000 });
    await page.locator('#message').fill('are you there?');
    await page.locator('#send').click();
    const refused = page.locator('#items .msg.outgoing', { hasText: 'are you there?' }).locator('.delivery[data-state="undeliverable"]');
    await refused.waitFor({ timeout: 5000 });
    assert.match(await refused.textContent(), /Not delivered · No agent is running in this chat/);
    await refused.locator('.open-app').waitFor({ timeout: 1000 });
  });

  test("each chat's status shows on its row and above its conversation; a stopped agent fades", async () => {
    await stack.api('POST', '/api/progress', { from: 'cursor-chat', step: 'permission_prompt', status: 'needs-input', note: 'Allow Bash?' });
    const status = row(page, 'saved', 'cursor-chat').locator('.status[data-state="needs-input"]');
    await status.waitFor({ timeout: 5000 });
    assert.equal(await status.textContent(), 'Waiting for you: Allow Bash? · just now');
    await page.locator('#convo-status[data-state="needs-input"]', { hasText: 'Allow Bash?' }).waitFor({ timeout: 2000 });
    // Gemini CLI's permission requests can only be answered where they were asked.
    await stack.api('POST', '/api/progress', { from: 'cursor-chat', step: 'ToolPermission', status: 'needs-input', note: 'Confirm Shell Command: ls' });
    await row(page, 'saved', 'cursor-chat')
      .locator('.status', { hasText: 'Waiting for you: Confirm Shell Command: ls — answer it in the terminal' })
      .waitFor({ timeout: 5000 });
    await stack.api('POST', '/api/progress', { from: 'cursor-chat', step: '', status: 'idle', note: 'All done' });
    await row(page, 'saved', 'cursor-chat').locator('.status[data-state="idle"]', { hasText: 'Done: All done' }).waitFor({ timeout: 5000 });

    const gone = row(page, 'saved', 'gone-chat');
    assert.match(await gone.getAttribute('class'), /\bstopped\b/);
    assert.equal(await gone.locator('.status').textContent(), 'Agent gone (was working: running npm test)');
    assert.equal(await gone.locator('.dot').getAttribute('data-state'), 'gone');
    assert.doesNotMatch(await row(page, 'saved', 'cursor-chat').getAttribute('class'), /\bstopped\b/);
  });

  test('a chat that needs input comes first, says for how long, and notifies once', async () => {
    // A page whose notifications are granted and recorded.
    const watcher = await browser.context.newPage();
    await watcher.addInitScript(() => {
      window.shownNotifications = [];
      window.Notification = class {
        static permission = 'granted';
        static requestPermission() { return Promise.resolve('granted'); }
        constructor(title, options) {
          this.title = title;
          this.body = options?.body;
          window.shownNotifications.push(this);
        }
        close() {}
      };
    });
    await watcher.goto(stack.url);
    await waitForConnection(watcher, 'live');
    const shown = () => watcher.evaluate(() => window.shownNotifications.map((n) => `${n.title}: ${n.body}`));
    for (const [id, label] of [['note-a', 'Alpha task'], ['note-b', 'Beta task']]) {
      await stack.api('POST', '/api/hello', { id, label, active: id === 'note-a' ? 3 : 1 });
      await stack.api('POST', '/api/progress', { from: id, status: 'working', step: 'Bash', note: 'make' });
    }
    await row(watcher, 'sessions', 'note-b').locator('.status[data-state="working"]').waitFor({ timeout: 5000 });
    const order = () => watcher.locator('#chats .row[data-group="live"]').evaluateAll((rows) => rows.map((r) => r.dataset.id).filter((id) => id.startsWith('note-')));
    assert.deepEqual(await order(), ['note-a', 'note-b'], 'the server orders by activity');
    assert.deepEqual(await shown(), [], 'states seen at the start are not news');

    await stack.api('POST', '/api/progress', { from: 'note-b', status: 'needs-input', step: 'permission_prompt', note: 'Claude needs your permission to use Bash' });
    await row(watcher, 'sessions', 'note-b').locator('.status[data-state="needs-input"]').waitFor({ timeout: 5000 });
    assert.deepEqual(await order(), ['note-b', 'note-a'], 'needs input first');
    assert.match(await row(watcher, 'sessions', 'note-b').locator('.status').textContent(), / · just now$/);
    await waitUntil(async () => (await shown()).length === 1, 'a notification', 5000);
    assert.deepEqual(await shown(), ['Beta task: Waiting for you: Claude needs your permission to use Bash']);
    // The same state reported again is no change.
    await stack.api('POST', '/api/progress', { from: 'note-b', status: 'needs-input', step: 'permission_prompt', note: 'Claude needs your permission to use Bash' });
    await stack.api('POST', '/api/progress', { from: 'note-a', status: 'idle', step: '', note: 'Built.' });
    await waitUntil(async () => (await shown()).length === 2, 'the finished turn', 5000);
    assert.deepEqual((await shown())[1], 'Alpha task: Done: Built.');

    // Clicking the notification opens its chat.
    await watcher.evaluate(() => window.shownNotifications[0].onclick());
    await watcher.locator('#convo-title', { hasText: 'Beta task' }).waitFor({ timeout: 5000 });
    await watcher.close();
  });

  test('open in app says when nothing could be opened', async () => {
    const errorsBefore = pageErrors.length;
    await page.route('**/api/op', (route) => route.abort());
    try {
      await row(page, 'saved', 'cursor-chat').locator('.open-app').click();
      await page.locator('#banner', { hasText: 'Nothing was opened: The server could not be reached' }).waitFor({ timeout: 5000 });
    } finally {
      await page.unroute('**/api/op');
      await page.locator('#banner-close').click();
    }
    // The browser's own note about the request this test made fail.
    const added = pageErrors.splice(errorsBefore);
    assert.ok(added.every((text) => /ERR_FAILED/.test(text)), added.join('\n'));
  });

  test('open in app reports a terminal chat and a launched app', async () => {
    // No session runs the terminal chat and the server has no display: the page says what to run.
    await row(page, 'saved', 'terminal-chat').locator('.open-app').click();
    await page.locator('#banner', { hasText: 'run in a terminal: claude --resume terminal-chat' }).waitFor({ timeout: 5000 });
    await page.locator('#banner-close').click();
    await row(page, 'saved', 'cursor-chat').locator('.open-app').click();
    await page.locator('#toast', { hasText: 'its app was not running and is being launched' }).waitFor({ timeout: 5000 });
    const links = await waitUntil(() => {
      const file = path.join(world.root, 'opened-links');
      return existsSync(file) && readFileSync(file, 'utf8');
    }, 'the desktop opener');
    assert.match(links, /^cursor:\/\//);
  });

  test('delete removes the chat from the page, the controller and the saved list', async () => {
    const doomed = row(page, 'saved', 'doomed-chat');
    await doomed.waitFor({ timeout: 2000 });
    await doomed.locator('.delete').click();
    await doomed.locator('.delete', { hasText: 'Delete?' }).click();
    await doomed.waitFor({ state: 'detached', timeout: 5000 });
    await stack.waitForLine(/^deleted chat doomed-chat$/);
    await page.reload();
    await waitForConnection(page, 'live');
    await row(page, 'saved', 'outside-chat').waitFor({ timeout: 5000 });
    assert.equal(await row(page, 'saved', 'doomed-chat').count(), 0);
    const saved = JSON.parse(readFileSync(path.join(world.serverDir, 'saved-chats.json'), 'utf8'));
    assert.ok(!('doomed-chat' in saved));
  });

  test('a refused request is explained', async () => {
    const stranger = await browser.context.newPage();
    try {
      await stranger.goto(stack.url.replace(/t=\w+/, 't=wrongtoken0000000000'));
      await waitForConnection(stranger, 'refused');
      await stranger.locator('#banner', { hasText: 'bad token' }).waitFor({ timeout: 5000 });
    } finally {
      await stranger.close();
    }
  });

  test('a screenshot of the page', async () => {
    const shot = process.env.CORVANE_SCREENSHOT || path.join(world.root, 'screenshot.png');
    await stack.api('POST', '/api/hello', {
      id: 'agent-docs',
      label: 'Update the docs',
      model: 'sonnet-test',
      cwd: '/src/docs',
      client: 'claude-vscode',
      active: 0,
      uiBridge: true,
    });
    await row(page, 'saved', antigravityChat).click();
    await page.locator('#items .msg.text', { hasText: 'document the route' }).waitFor({ timeout: 5000 });
    await page.locator('#message').fill('Yes, add it to the README too');
    await page.screenshot({ path: shot });
    assert.ok(readFileSync(shot).length > 1000);
  });

  test('the page ran without script errors or refused loads', () => {
    assert.deepEqual(pageErrors, []);
  });
});

test('inside the desktop shell the bar posts window commands', async () => {
  const world = makeWorld();
  const stack = await startStack(world);
  const page = await browser.context.newPage();
  try {
    await page.addInitScript(() => {
      const posted = [];
      window.__posted = posted;
      window.__corvaneApp = true;
      window.ipc = Object.freeze({ postMessage: (text) => posted.push(text) });
      document.documentElement?.classList.add('app');
    });
    await page.goto(stack.url);
    await waitForConnection(page, 'live');
    assert.ok(await page.evaluate(() => document.documentElement.classList.contains('app')));
    for (const command of ['min', 'max', 'close']) await page.locator(`#winbtns [data-cmd="${command}"]`).click();
    await page.locator('#conn').click();
    await page.locator('.brand').dispatchEvent('mousedown', { button: 0 });
    assert.deepEqual(await page.evaluate(() => window.__posted), ['min', 'max', 'close', 'drag', 'drag']);
    // Nothing the page needs to click lies in the shell's 6-pixel edge band.
    const close = await page.locator('#winbtns [data-cmd="close"]').boundingBox();
    const viewport = page.viewportSize();
    assert.ok(close.y >= 6 && close.x + close.width <= viewport.width - 6, JSON.stringify(close));
  } finally {
    await page.close();
    await stack.stop();
    world.remove();
  }
});

test('the page reconnects when the server restarts on the same port', async () => {
  const world = makeWorld();
  let stack = await startStack(world, { seed: { savedChats: { kept: { id: 'kept', label: 'Kept chat' } } } });
  const page = await browser.context.newPage();
  try {
    await page.goto(stack.url);
    await waitForConnection(page, 'live');
    await row(page, 'saved', 'kept').waitFor({ timeout: 5000 });
    const port = stack.port;
    await stack.stop();
    await waitForConnection(page, 'reconnecting');
    // Nothing on the lists is current while the server is away.
    await page.locator('.lists.offline').waitFor({ timeout: 2000 });

    stack = await startStack(world, { port });
    assert.equal(stack.port, port);
    await waitForConnection(page, 'live', 15_000);
    assert.equal(await page.locator('.lists.offline').count(), 0);
    // The new server's stream is live: a hello to it shows up.
    await stack.api('POST', '/api/hello', { id: 'after-restart', label: 'After the restart' });
    await row(page, 'sessions', 'after-restart').waitFor({ timeout: 2000 });
  } finally {
    await page.close();
    await stack.stop();
    world.remove();
  }
});
