// Answering a waiting agent from the page, in a real browser: the request card for each kind of
// request (a tool's permission, a question, an MCP form), the body each button posts to
// /api/answer, what the page says for each reply, the card closing when the request goes, the
// narrow window, the keyboard, and the page's side of the shell's request notifications.
// A small server of the test's own serves the real page and plays the event stream, so that
// requests can come and go at any moment and /api/answer can give any reply.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { launchBrowser, repoRoot, waitUntil } from './support.mjs';

const pageHtml = readFileSync(path.join(repoRoot, 'ui', 'editor.html'), 'utf8');
const token = 'answertesttoken0123456789abcdef';

// The fake server: the page at /, one held event stream the test writes to, /api/answer
// recorded and answered as the test says, every other POST recorded and answered {"ok":true}.
function fakeServer() {
  const streams = new Set();
  const server = {
    answers: [],
    ops: [],
    reply: { status: 200, body: '{"ok":true}' },
    seq: 0,
    state: null,
    send(name, data) {
      const text = `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
      for (const stream of streams) stream.write(text);
    },
    // A change event: parts of the state set, or entries patched (null removes).
    change(change) {
      server.seq += 1;
      for (const [key, entries] of Object.entries(change.patch ?? {})) {
        if (key !== 'sessions') continue;
        const byId = new Map(server.state.sessions.map((s) => [s.id, s]));
        for (const [id, value] of Object.entries(entries)) value === null ? byId.delete(id) : byId.set(id, value);
        server.state.sessions = [...byId.values()];
      }
      Object.assign(server.state, change.set ?? {});
      server.send('change', { seq: server.seq, ...change });
    },
    streams: () => streams.size,
  };
  const http1 = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      if (url.pathname === '/') {
        response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
        response.end(pageHtml);
      } else if (url.pathname === '/api/events') {
        response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
        response.write('retry: 600000\n\n');
        streams.add(response);
        response.on('close', () => streams.delete(response));
        response.write(`event: snapshot\ndata: ${JSON.stringify({ seq: server.seq, state: server.state })}\n\n`);
      } else if (url.pathname === '/api/answer' && request.method === 'POST') {
        server.answers.push({ token: request.headers['x-corvane-token'], type: request.headers['content-type'], body: JSON.parse(body) });
        response.writeHead(server.reply.status, { 'content-type': server.reply.status === 200 ? 'application/json' : 'text/plain' });
        response.end(server.reply.body);
      } else if (url.pathname === '/api/models') {
        response.writeHead(200, { 'content-type': 'application/json' });
        response.end('{"models":[]}');
      } else if (request.method === 'POST') {
        server.ops.push(body);
        response.writeHead(200, { 'content-type': 'application/json' });
        response.end('{"ok":true}');
      } else {
        response.writeHead(404);
        response.end();
      }
    });
  });
  return new Promise((resolve) => http1.listen(0, '127.0.0.1', () => {
    server.url = `http://127.0.0.1:${http1.address().port}/?t=${token}`;
    server.close = () => new Promise((done) => {
      for (const stream of streams) stream.destroy();
      http1.close(done);
    });
    resolve(server);
  }));
}

// The requests of the tests, one of each kind.
const suggestions = [
  { type: 'addDirectories', directories: ['/work/app/build'], destination: 'session' },
  { type: 'setMode', mode: 'acceptEdits', destination: 'session' },
  { type: 'addRules', rules: [{ toolName: 'Bash', ruleContent: 'npm test:*' }], behavior: 'allow', destination: 'localSettings' },
];
const longCommand = 'npm test -- --grep "the parser reads each header once" && ' + 'echo done; '.repeat(12);
const asks = {
  bash: { kind: 'permission', tool: 'Bash', summary: longCommand, input: { command: longCommand, description: 'Run the tests' }, suggestions },
  edit: { kind: 'permission', tool: 'Edit', summary: '/work/app/src/parser.cpp',
    input: { file_path: '/work/app/src/parser.cpp', old_string: 'int a = 1;\nint b = 2;', new_string: 'int a = 3;' }, suggestions: [] },
  write: { kind: 'permission', tool: 'Write', summary: '/work/app/NOTES.md',
    input: { file_path: '/work/app/NOTES.md', content: Array.from({ length: 20 }, (_, i) => `line ${i + 1}`).join('\n') } },
  fetch: { kind: 'permission', tool: 'WebFetch', summary: 'https://example.org/release-notes',
    input: { url: 'https://example.org/release-notes', prompt: 'the version' } },
  mcp: { kind: 'permission', tool: 'mcp__tracker__create_issue', summary: 'create_issue',
    input: { title: 'Parser is slow', labels: ['perf'] } },
  question: { kind: 'question', tool: 'AskUserQuestion', summary: 'Which parser?',
    input: { questions: [{ question: 'Which parser should I keep?', header: 'Parser',
      options: [{ label: 'The old one', description: 'slower, proven' }, { label: 'The new one', description: 'faster' }], multiSelect: false }] } },
  questions: { kind: 'question', tool: 'AskUserQuestion', summary: 'Two questions',
    input: { questions: [
      { question: 'Which checks should run?', header: 'Checks', options: [{ label: 'Unit', description: '' }, { label: 'Browser', description: '' }, { label: 'Bench', description: '' }], multiSelect: true },
      { question: 'Where should the notes go?', header: 'Notes', options: [{ label: 'README', description: '' }], multiSelect: false },
    ] } },
  form: { kind: 'elicitation', tool: 'deployer', summary: 'Where should it deploy?',
    input: { server: 'deployer', message: 'Where should it deploy?', mode: 'form', schema: { type: 'object', required: ['host'], properties: {
      host: { type: 'string', title: 'Host name' },
      replicas: { type: 'integer', title: 'Replicas', default: 2 },
      canary: { type: 'boolean', title: 'Canary first' },
      region: { type: 'string', title: 'Region', enum: ['eu-west', 'us-east'], enumNames: ['Europe (west)', 'US (east)'] },
    } } } },
};
let askCount = 0;
const askOf = (name) => ({ id: `ask-${++askCount}`, at: Date.now(), suggestions: [], ...asks[name] });

const chat = 'waiting-chat';
const session = (ask) => ({ id: chat, label: 'Fix the parser', client: 'cli', isCli: true, hookControlled: true, active: 1, cwd: '/work/app', ...(ask ? { ask } : {}) });
const startState = (ask) => ({
  sessions: [{ id: 'busy-chat', label: 'A busy chat', client: 'cli', active: 9 }, session(ask)],
  savedChats: {},
  status: { 'busy-chat': { state: 'working', step: 'Bash', note: 'Bash: make', at: 1, since: 1 },
    [chat]: { state: 'needs-input', step: 'permission_prompt', note: 'Claude needs your permission', at: 2, since: 2 } },
  convo: { chat, note: '', items: [{ kind: 'user', text: 'make the parser faster' }] },
  deliveries: {},
});

function watchErrors(page) {
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  // The replies the tests choose are logged by the browser as failed loads.
  const chosen = /^Failed to load resource: the server responded with a status of (404|409|500) /;
  page.on('console', (message) => message.type() === 'error' && !chosen.test(message.text()) && errors.push(message.text()));
  return errors;
}

let browser;
let server;
let page;
let errors;
before(async () => {
  browser = await launchBrowser();
  server = await fakeServer();
});
after(async () => {
  await page?.close();
  await server?.close();
  await browser?.close();
});

const card = () => page.locator('#ask');
// Puts a new request on the open chat, as the server's change event would, and waits for its card.
async function ask(name) {
  const request = askOf(name);
  server.change({ patch: { sessions: { [chat]: session(request) } } });
  await page.locator(`#ask[data-ask="${request.id}"]:not([hidden])`).waitFor({ timeout: 5000 });
  return request;
}
async function lastAnswer(count) {
  await waitUntil(() => server.answers.length >= count, 'the answer to be posted', 5000);
  return server.answers[count - 1];
}
const cardClosed = () => card().waitFor({ state: 'hidden', timeout: 5000 });

async function openPage(width = 1100, height = 760) {
  await page?.close();
  server.seq = 1;
  server.state = startState(null);
  page = await browser.context.newPage();
  errors = watchErrors(page);
  await page.setViewportSize({ width, height });
  await page.goto(server.url);
  await page.locator('#conn[data-state="live"]').waitFor({ timeout: 5000 });
  await waitUntil(() => server.streams() > 0, 'the event stream', 5000);
}

describe('a permission request', () => {
  before(() => openPage());
  beforeEach(() => { server.reply = { status: 200, body: '{"ok":true}' }; });

  test('the waiting chat comes first, amber, saying what it asks; the card shows the command in full and the suggestions in plain words', async () => {
    const request = await ask('bash');
    const first = page.locator('#chats .row').first();
    assert.equal(await first.getAttribute('data-id'), chat, 'the waiting chat is first');
    assert.equal(await first.locator('.dot').getAttribute('data-state'), 'needs-input');
    assert.match(await first.locator('.status').textContent(), /^Waiting for you: allow running npm test -- --grep/);
    assert.equal(await first.locator('.status').getAttribute('data-state'), 'needs-input');
    assert.match(await page.locator('#convo-status').textContent(), /^Waiting for you: allow running npm test/);

    assert.equal(await card().locator('h4').textContent(), 'Allow this command?');
    assert.equal(await card().locator('pre code').textContent(), request.input.command, 'the whole command');
    assert.match(await card().innerText(), /Run the tests/);
    assert.deepEqual(await card().locator('ul.suggestions li').allInnerTexts(), [
      'Allow in this folder for this session: /work/app/build',
      'Allow edits for this session',
      'Always allow npm test:*',
    ]);
    assert.deepEqual(await card().locator('.answers button').allInnerTexts(), ['Allow once', 'Allow always', 'Deny']);
    assert.match(await card().locator('button.always').getAttribute('title'), /Allow edits for this session/);
  });

  test('each button posts its decision with the token; the card closes and the page says what was sent', async () => {
    const cases = [
      ['Allow once', async () => {}, { decision: 'allow' }, /Allowed once/],
      ['Allow always', async () => {}, { decision: 'always' }, /Allowed always/],
      ['Deny', async () => card().locator('input.reason').fill('  not on this machine '), { decision: 'deny', message: 'not on this machine' }, /Denied/],
      ['Deny', async () => {}, { decision: 'deny' }, /Denied/],
    ];
    for (const [button, before, body, said] of cases) {
      const request = await ask('bash');
      await before();
      const count = server.answers.length + 1;
      await card().getByRole('button', { name: button, exact: true }).click();
      const posted = await lastAnswer(count);
      assert.deepEqual(posted.body, { id: chat, ask: request.id, ...body }, button);
      assert.equal(posted.token, token);
      assert.equal(posted.type, 'application/json');
      await cardClosed();
      assert.match(await page.locator('#toast').textContent(), said);
    }
  });

  test('Allow always is offered only with suggestions', async () => {
    await ask('edit');
    assert.deepEqual(await card().locator('.answers button').allInnerTexts(), ['Allow once', 'Deny']);
    assert.equal(await card().locator('ul.suggestions').count(), 0);
  });

  test('an edit shows its file and a short diff, a write its first lines, a fetch its address, an MCP tool its arguments', async () => {
    await ask('edit');
    assert.equal(await card().locator('.path').textContent(), '/work/app/src/parser.cpp');
    assert.deepEqual(await card().locator('pre .del').allTextContents(), ['- int a = 1;\n', '- int b = 2;\n']);
    assert.deepEqual(await card().locator('pre .ins').allTextContents(), ['+ int a = 3;\n']);

    await ask('write');
    assert.equal(await card().locator('h4').textContent(), 'Allow writing this file?');
    assert.equal(await card().locator('.path').textContent(), '/work/app/NOTES.md');
    assert.equal(await card().locator('pre .ins').count(), 12);
    assert.equal(await card().locator('pre .more').textContent(), '… 8 more lines\n');

    await ask('fetch');
    assert.equal(await card().locator('.path').textContent(), 'https://example.org/release-notes');
    assert.match(await card().innerText(), /To find out: the version/);

    await ask('mcp');
    assert.equal(await card().locator('h4').textContent(), 'Allow the MCP tool create_issue from tracker?');
    assert.deepEqual(JSON.parse(await card().locator('pre code').textContent()), asks.mcp.input);
    assert.match(await page.locator('#chats .row').first().locator('.status').textContent(), /^Waiting for you: allow create_issue from tracker/);
  });

  test('answered elsewhere (409) or gone (404): the card says so and closes; another error keeps it open with the reason', async () => {
    for (const [status, said] of [[409, /Already answered elsewhere/], [404, /no longer waits/]]) {
      await ask('bash');
      server.reply = { status, body: status === 409 ? 'already answered' : 'no ask' };
      await card().getByRole('button', { name: 'Allow once' }).click();
      await card().locator('.ask-state[data-state="elsewhere"]', { hasText: said }).waitFor({ timeout: 5000 });
      await cardClosed();
      assert.match(await page.locator('#toast').textContent(), said);
    }

    const request = await ask('bash');
    server.reply = { status: 500, body: 'the connector is gone' };
    await card().getByRole('button', { name: 'Allow once' }).click();
    await card().locator('.ask-state[data-state="error"]', { hasText: 'the connector is gone' }).waitFor({ timeout: 5000 });
    assert.equal(await card().isVisible(), true);
    assert.equal(await card().getByRole('button', { name: 'Allow once' }).isEnabled(), true, 'it can be tried again');
    server.reply = { status: 200, body: '{"ok":true}' };
    const count = server.answers.length + 1;
    await card().getByRole('button', { name: 'Allow once' }).click();
    assert.deepEqual((await lastAnswer(count)).body, { id: chat, ask: request.id, decision: 'allow' });
    await cardClosed();
  });

  test('a request answered elsewhere leaves the record, and its card closes by itself', async () => {
    await ask('bash');
    const count = server.answers.length;
    server.change({ patch: { sessions: { [chat]: session(null) } } });
    await cardClosed();
    assert.equal(server.answers.length, count, 'nothing was posted');
    assert.doesNotMatch(await page.locator('#chats .row').first().innerText(), /allow running/);
  });

  test('the keyboard reaches every answer', async () => {
    const request = await ask('bash');
    await card().getByRole('button', { name: 'Allow once' }).focus();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Allow always');
    await page.keyboard.press('Tab');
    await page.keyboard.type('use the staging box');
    const count = server.answers.length + 1;
    await page.keyboard.press('Enter');
    assert.deepEqual((await lastAnswer(count)).body, { id: chat, ask: request.id, decision: 'deny', message: 'use the staging box' });
    await cardClosed();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'message', 'the keyboard goes on in the message box');
  });

  test('no script errors', () => assert.deepEqual(errors, []));
});

describe('a question and a form', () => {
  before(() => openPage());

  test('a question shows its options as buttons; one click answers it with the label', async () => {
    const request = await ask('question');
    assert.match(await card().locator('legend').innerText(), /Parser\s*Which parser should I keep\?/);
    assert.match(await page.locator('#chats .row').first().locator('.status').textContent(), /^Waiting for you: Which parser should I keep\?/);
    const count = server.answers.length + 1;
    await card().getByRole('button', { name: /The new one/ }).click();
    assert.deepEqual((await lastAnswer(count)).body,
      { id: chat, ask: request.id, decision: 'allow', answers: { 'Which parser should I keep?': 'The new one' } });
    await cardClosed();
  });

  test('a typed answer, and several questions with checkboxes, go together once each is answered', async () => {
    let request = await ask('question');
    await card().locator('input.own-answer').fill('Neither: write a third');
    let count = server.answers.length + 1;
    await card().locator('input.own-answer').press('Enter');
    assert.deepEqual((await lastAnswer(count)).body.answers, { 'Which parser should I keep?': 'Neither: write a third' });
    await cardClosed();

    request = await ask('questions');
    assert.equal(await card().locator('input[type="checkbox"]').count(), 3);
    const send = card().getByRole('button', { name: 'Send answers' });
    assert.equal(await send.isDisabled(), true, 'not before every question has an answer');
    await card().getByLabel('Unit').check();
    await card().getByLabel('Bench').check();
    assert.equal(await send.isDisabled(), true);
    await card().getByRole('button', { name: 'README' }).click();
    assert.equal(await card().getByRole('button', { name: 'README' }).getAttribute('aria-pressed'), 'true');
    count = server.answers.length + 1;
    await send.click();
    assert.deepEqual((await lastAnswer(count)).body, { id: chat, ask: request.id, decision: 'allow',
      answers: { 'Which checks should run?': 'Unit, Bench', 'Where should the notes go?': 'README' } });
    await cardClosed();
  });

  test('a question can be declined with a reason', async () => {
    const request = await ask('question');
    await card().locator('input.reason').fill('ask me later');
    const count = server.answers.length + 1;
    await card().getByRole('button', { name: 'Decline' }).click();
    assert.deepEqual((await lastAnswer(count)).body, { id: chat, ask: request.id, decision: 'deny', message: 'ask me later' });
    await cardClosed();
  });

  test('an MCP form is built from its schema; a missing required field is said, the filled form is sent typed', async () => {
    const request = await ask('form');
    assert.equal(await card().locator('h4').textContent(), 'deployer asks you to fill in a form');
    assert.match(await card().innerText(), /Where should it deploy\?/);
    assert.equal(await card().getByLabel('Replicas').inputValue(), '2');
    const count = server.answers.length;
    await card().getByRole('button', { name: 'Send', exact: true }).click();
    await card().locator('.ask-state[data-state="error"]', { hasText: 'Fill in: Host name.' }).waitFor({ timeout: 2000 });
    assert.equal(server.answers.length, count, 'nothing was sent');
    await card().getByLabel('Host name (required)').fill('staging.local');
    await card().getByLabel('Replicas').fill('3');
    await card().getByLabel('Canary first').check();
    await card().getByLabel('Region').selectOption({ label: 'US (east)' });
    await card().getByRole('button', { name: 'Send', exact: true }).click();
    assert.deepEqual((await lastAnswer(count + 1)).body, { id: chat, ask: request.id, decision: 'allow',
      answers: { host: 'staging.local', replicas: 3, canary: true, region: 'us-east' } });
    await cardClosed();
  });

  test('no script errors', () => assert.deepEqual(errors, []));
});

describe('the narrow window', () => {
  test('at 560 px every card fits across, its buttons on screen, the composer still there', async () => {
    await openPage(560, 760);
    for (const name of ['bash', 'edit', 'mcp', 'questions', 'form']) {
      await ask(name);
      const facts = await page.evaluate(() => {
        const card = document.getElementById('ask');
        const box = card.getBoundingClientRect();
        const inside = [...card.querySelectorAll('button, input, select, pre, .path, legend')]
          .map((node) => node.getBoundingClientRect())
          .filter((r) => r.width > 0 && (r.left < box.left - 1 || r.right > box.right + 1)).length;
        return {
          cardWidth: card.scrollWidth - card.clientWidth,
          page: document.documentElement.scrollWidth - innerWidth,
          inside,
          right: box.right,
          composerBottom: document.querySelector('.composer').getBoundingClientRect().bottom,
          height: box.height,
        };
      });
      assert.ok(facts.cardWidth <= 1 && facts.page <= 0 && facts.inside === 0 && facts.right <= 560, `${name}: ${JSON.stringify(facts)}`);
      assert.ok(facts.composerBottom <= 760 + 1, `${name}: the composer stays on screen ${JSON.stringify(facts)}`);
      assert.ok(facts.height < 760 * 0.5, `${name}: the card leaves room for the conversation (${facts.height} px)`);
    }
    assert.deepEqual(errors, []);
  });
});

describe('the notifications of requests', () => {
  // The page as a shell shows it, with another chat open; the bridge records what is posted.
  async function openShellPage(stubs) {
    await page?.close();
    server.seq = 1;
    server.state = { ...startState(null), convo: { chat: 'busy-chat', note: '', items: [] } };
    page = await browser.context.newPage();
    errors = watchErrors(page);
    await page.addInitScript(() => {
      window.posted = [];
      window.__corvaneApp = true;
      Object.defineProperty(window, 'ipc', { value: { postMessage: (text) => window.posted.push(String(text)) } });
    });
    await page.addInitScript(stubs);
    await page.goto(server.url);
    await page.locator('#conn[data-state="live"]').waitFor({ timeout: 5000 });
    await waitUntil(() => server.streams() > 0, 'the event stream', 5000);
  }

  test('inside the shell a new request asks the shell for a notification with actions; its clicks answer or open the chat', async () => {
    await openShellPage(() => { window.__corvaneAskNotices = true; });

    const request = askOf('bash');
    server.change({ patch: { sessions: { [chat]: session(request) } } });
    const notices = () => page.evaluate(() => window.posted.filter((text) => text.startsWith('ask-notice')));
    await waitUntil(async () => (await notices()).length === 1, 'the request notification', 5000);
    const [notice] = await notices();
    assert.ok(notice.startsWith('ask-notice:'), notice);
    assert.deepEqual(JSON.parse(notice.slice('ask-notice:'.length)), {
      chat, ask: request.id, title: 'Fix the parser', body: 'Waiting for you: allow running ' + longCommand.trim() + '?', actions: true,
    });

    // Allow clicked on the notification: the shell tells the page, which posts the answer.
    let count = server.answers.length + 1;
    await page.evaluate(([chat, ask]) => dispatchEvent(new CustomEvent('corvane-notice', { detail: { action: 'allow', chat, ask } })), [chat, request.id]);
    assert.deepEqual((await lastAnswer(count)).body, { id: chat, ask: request.id, decision: 'allow' });
    await page.locator('#toast', { hasText: 'Allowed once' }).waitFor({ timeout: 2000 });

    // The request goes: the shell is told to take its notification away.
    server.change({ patch: { sessions: { [chat]: session(null) } } });
    await waitUntil(async () => (await notices()).length === 2, 'the notification withdrawn', 5000);
    assert.deepEqual(JSON.parse((await notices())[1].slice('ask-notice-close:'.length)), { chat, ask: request.id });

    // A question gets a notification without actions; Deny from a notification, answered
    // elsewhere meanwhile, says so.
    const question = askOf('question');
    server.change({ patch: { sessions: { [chat]: session(question) } } });
    await waitUntil(async () => (await notices()).length === 3, 'the question notification', 5000);
    assert.equal(JSON.parse((await notices())[2].slice('ask-notice:'.length)).actions, false);
    server.reply = { status: 409, body: 'already answered' };
    count = server.answers.length + 1;
    await page.evaluate(([chat, ask]) => dispatchEvent(new CustomEvent('corvane-notice', { detail: { action: 'deny', chat, ask } })), [chat, question.id]);
    assert.deepEqual((await lastAnswer(count)).body, { id: chat, ask: question.id, decision: 'deny' });
    await page.locator('#toast', { hasText: 'Already answered elsewhere' }).waitFor({ timeout: 2000 });
    server.reply = { status: 200, body: '{"ok":true}' };

    // The body clicked: the window comes forward and the chat opens.
    const ops = server.ops.length;
    await page.evaluate((chat) => dispatchEvent(new CustomEvent('corvane-notice', { detail: { action: 'default', chat } })), chat);
    await waitUntil(() => server.ops.slice(ops).some((op) => JSON.parse(op).op?.op === 'open-chat'), 'the chat opened', 5000);
    assert.equal(JSON.parse(server.ops.slice(ops).find((op) => JSON.parse(op).op?.op === 'open-chat')).op.session, chat);
    assert.ok((await page.evaluate(() => window.posted)).includes('refocus'));
    assert.deepEqual(errors, []);
  });

  test('a shell that shows no request notifications of its own gets the page\'s, whose click opens the chat', async () => {
    await openShellPage(() => {
      window.shown = [];
      window.Notification = class {
        static permission = 'granted';
        static requestPermission() { return Promise.resolve('granted'); }
        constructor(title, options) { window.shown.push({ title, body: options.body }); window.lastNotification = this; }
        close() {}
      };
    });
    // The status and the request come in separate changes: one notification, of the request.
    server.change({ patch: { status: { [chat]: { state: 'needs-input', step: 'permission_prompt', note: 'Claude needs your permission', at: 5, since: 5 } } } });
    const request = askOf('fetch');
    server.change({ patch: { sessions: { [chat]: session(request) } } });
    await waitUntil(() => page.evaluate(() => window.shown.length), 'the notification', 5000);
    // Longer than the page waits for a request after a "needs input".
    await page.waitForTimeout(900);
    assert.deepEqual(await page.evaluate(() => window.shown), [{ title: 'Fix the parser', body: 'Waiting for you: allow fetching https://example.org/release-notes?' }]);
    assert.deepEqual((await page.evaluate(() => window.posted)).filter((text) => text.startsWith('ask-notice')), []);
    const ops = server.ops.length;
    await page.evaluate(() => window.lastNotification.onclick());
    await waitUntil(() => server.ops.slice(ops).some((op) => JSON.parse(op).op?.session === chat), 'the chat opened', 5000);
    assert.deepEqual(errors, []);
  });
});
