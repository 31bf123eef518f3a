// The page's lists in a real browser: one card per chat, the words for each state, the first-run
// guide, the narrow window, finding chats among thousands, and the change events the page
// applies (fed here through a routed event stream, so that any sequence can be played).
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, makeWorld, startStack, waitUntil } from './support.mjs';

const row = (page, id) => page.locator(`#chats .row[data-id="${id}"]`);
const waitLive = (page) => page.locator('#conn[data-state="live"]').waitFor({ timeout: 5000 });
const statusText = async (locator) => (await locator.textContent()).replace(/ · (just now|for .*)$/, '');

// Collects script errors and console errors of a page.
function watchErrors(page) {
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
  return errors;
}

// What a person sees in the lists and the conversation, in screen order.
function seen(page) {
  return page.evaluate(() => {
    const slots = [...document.querySelectorAll('#track .slot')]
      .map((slot) => [Number(slot.dataset.y), slot.innerText.replace(/\s+/g, ' ').trim(),
        slot.querySelector('.dot')?.dataset.state ?? '', slot.querySelector('.row')?.className ?? ''])
      .sort((a, b) => a[0] - b[0]);
    return {
      slots,
      height: document.getElementById('track').style.height,
      firstRun: !document.getElementById('firstrun').hidden,
      convo: document.querySelector('.convo').innerText,
    };
  });
}

// The page's layout as the checks below need it: what overflows its box, cards cut inside,
// controls off screen, and where the lists, the conversation and the hint are.
function layoutFacts(page) {
  return page.evaluate(() => {
    const box = (selector) => document.querySelector(selector).getBoundingClientRect().toJSON();
    const overflowing = [...document.querySelectorAll('.row, .row-title, .row-sub, .composer, .composer .actions, .convo-head, .finder, .lists, .convo, body')]
      .filter((node) => node.scrollWidth > node.clientWidth + 1)
      .map((node) => node.className || node.tagName);
    const rowsCut = [...document.querySelectorAll('#chats .row')].filter((node) => node.scrollHeight > node.clientHeight + 1).length;
    // Cards drawn ahead of the scroll lie below the window; across, everything must fit.
    const off = (r) => r.width > 0 && (r.left < 0 || r.right > innerWidth);
    const outside = [...document.querySelectorAll('.composer button, .composer select, #filter')]
      .map((node) => node.getBoundingClientRect()).filter((r) => off(r) || r.bottom > innerHeight).length +
      [...document.querySelectorAll('.row-actions button')].map((node) => node.getBoundingClientRect()).filter(off).length;
    const hint = document.getElementById('hint');
    return {
      lists: box('.lists'), items: box('#items'), composer: box('.composer'), hint: hint.getBoundingClientRect().height,
      hintLine: parseFloat(getComputedStyle(hint).lineHeight) || 16, hintCut: hint.scrollWidth > hint.clientWidth,
      overflowing, rowsCut, outside,
    };
  });
}
function assertNothingCut(layout) {
  assert.deepEqual(layout.overflowing, []);
  assert.equal(layout.rowsCut, 0, 'no card is cut inside');
  assert.equal(layout.outside, 0, 'every control is on screen');
  assert.ok(layout.hint < layout.hintLine * 1.5 && !layout.hintCut, `the hint fits on one line: ${JSON.stringify(layout)}`);
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('one card per chat, in plain words', () => {
  let world;
  let stack;
  let page;
  let errors;

  before(async () => {
    world = makeWorld();
    stack = await startStack(world, {
      seed: {
        savedChats: {
          'shared-chat': { id: 'shared-chat', label: 'Fix the parser', client: 'cli', cwd: '/src/parser', claimed: 1 },
          'quiet-chat': { id: 'quiet-chat', label: 'An older chat', client: 'claude-vscode', cwd: '/src/web' },
          'sdk-run-1': { id: 'sdk-run-1', label: 'hi', client: 'sdk-cli', cwd: '/src/scripts' },
          'sdk-run-2': { id: 'sdk-run-2', label: 'hi', client: 'sdk-ts', cwd: '/src/scripts' },
        },
      },
    });
    page = await browser.context.newPage();
    errors = watchErrors(page);
    await page.goto(stack.url);
    await waitLive(page);
  });
  after(async () => {
    await page?.close();
    await stack?.stop();
    world?.remove();
  });

  test('a live session and its saved chat are one card, in the live group', async () => {
    await row(page, 'shared-chat').waitFor({ timeout: 5000 });
    assert.equal(await row(page, 'shared-chat').getAttribute('data-group'), 'saved');
    await stack.api('POST', '/api/hello', { id: 'shared-chat', label: 'Fix the parser', client: 'cli', isCli: true, hookControlled: true, active: 1 });
    await page.locator('#chats .row[data-id="shared-chat"][data-group="live"]').waitFor({ timeout: 2000 });
    assert.equal(await row(page, 'shared-chat').count(), 1);
    assert.equal(await row(page, 'shared-chat').locator('.delete').count(), 0, 'a live chat is not deleted from its card');
  });

  test('each state in the same words on the card, above the conversation and with the colour of its dot', async () => {
    await row(page, 'shared-chat').click();
    await page.locator('#convo-title', { hasText: 'Fix the parser' }).waitFor({ timeout: 5000 });
    const cases = [
      [{ status: 'working', step: 'Bash', note: 'Bash: npm test' }, 'Working: running npm test', 'working'],
      [{ status: 'working', step: 'Edit', note: 'Edit: src/parser.cpp' }, 'Working: editing src/parser.cpp', 'working'],
      [{ status: 'working', step: 'WebFetch', note: 'https://example.org/release-notes' }, 'Working: fetching https://example.org/release-notes', 'working'],
      [{ status: 'working', step: '', note: 'write the release notes' }, 'Working on write the release notes', 'working'],
      [{ status: 'needs-input', step: 'permission_prompt', note: 'Claude needs your permission to use Bash' },
        'Waiting for you: Claude needs your permission to use Bash', 'needs-input'],
      [{ status: 'idle', step: '', note: 'The parser reads each header once.' }, 'Done: The parser reads each header once.', 'idle'],
      [{ status: 'ended', step: 'prompt_input_exit', note: '' }, 'Ended', 'ended'],
      [{ status: 'ended', step: 'other', note: '' }, 'Ended', 'ended'],
      [{ status: 'ended', step: 'clear', note: '' }, 'Ended: the chat was cleared', 'ended'],
    ];
    for (const [report, words, state] of cases) {
      await stack.api('POST', '/api/progress', { from: 'shared-chat', ...report });
      const line = row(page, 'shared-chat').locator('.status');
      await waitUntil(async () => (await statusText(line)) === words, `"${words}" on the card`, 5000).catch(async (error) => {
        throw new Error(`${error.message}; shown: "${await line.textContent()}"`);
      });
      assert.equal(await statusText(page.locator('#convo-status')), words);
      assert.equal(await row(page, 'shared-chat').locator('.dot').getAttribute('data-state'), state, words);
      // The facts under the title never name a state of their own.
      assert.doesNotMatch(await page.locator('#convo-sub').textContent(), /\b(idle|live)\b/);
    }
  });

  test('headless runs are folded together after they end, and a running one is live', async () => {
    const head = page.locator('#chats .group-head button.fold');
    await head.waitFor({ timeout: 2000 });
    assert.match(await page.locator('#chats .group-head', { has: page.locator('button.fold') }).textContent(), /Headless runs\s*2/);
    assert.equal(await head.getAttribute('aria-expanded'), 'false');
    assert.equal(await row(page, 'sdk-run-1').count(), 0, 'folded');
    await head.click();
    await page.locator('#chats .row[data-id="sdk-run-1"][data-group="headless"] .mark.headless').waitFor({ timeout: 2000 });
    await page.locator('#chats .row[data-id="sdk-run-2"][data-group="headless"]').waitFor({ timeout: 2000 });
    await head.click();
    await row(page, 'sdk-run-1').waitFor({ state: 'detached', timeout: 2000 });

    await stack.api('POST', '/api/hello', { id: 'sdk-run-3', label: 'hi', client: 'sdk-cli', active: 1 });
    await page.locator('#chats .row[data-id="sdk-run-3"][data-group="live"]').waitFor({ timeout: 2000 });
  });

  test('a tool line shows what the tool acts on, its description as the tooltip', async () => {
    const other = await browser.context.newPage();
    try {
      await playStream(other, [[['snapshot', {
        seq: 1,
        state: {
          sessions: [], savedChats: { t: { id: 't', label: 'Tools' } }, status: {},
          convo: { chat: 't', note: '', items: [{ kind: 'work', tools: [
            { name: 'Bash', text: 'npm test', description: 'Run the tests' },
            { name: 'Read', path: '/src/a.cpp', text: 'Read the file' },
            { name: 'WebFetch', url: 'https://example.org/', text: '' },
          ] }] },
        },
      }]]]);
      await other.goto(stack.url);
      const lines = other.locator('#items .work li');
      await lines.first().waitFor({ timeout: 5000 });
      assert.deepEqual(await lines.locator('.args').allTextContents(), ['npm test', '/src/a.cpp', 'https://example.org/']);
      assert.equal(await lines.first().getAttribute('title'), 'Run the tests');
    } finally {
      await other.close();
    }
  });

  test('notifications use the same words', async () => {
    const watcher = await browser.context.newPage();
    await watcher.addInitScript(() => {
      window.shown = [];
      window.Notification = class {
        static permission = 'granted';
        static requestPermission() { return Promise.resolve('granted'); }
        constructor(title, options) { window.shown.push(`${title}: ${options?.body}`); }
        close() {}
      };
    });
    try {
      await watcher.goto(stack.url);
      await waitLive(watcher);
      await stack.api('POST', '/api/progress', { from: 'quiet-chat', status: 'needs-input', step: 'permission_prompt', note: 'Allow Bash?' });
      await waitUntil(() => watcher.evaluate(() => window.shown.length === 1), 'a notification');
      await stack.api('POST', '/api/progress', { from: 'quiet-chat', status: 'idle', step: '', note: 'Built.' });
      await waitUntil(() => watcher.evaluate(() => window.shown.length === 2), 'the finished turn');
      assert.deepEqual(await watcher.evaluate(() => window.shown), ['An older chat: Waiting for you: Allow Bash?', 'An older chat: Done: Built.']);
    } finally {
      await watcher.close();
    }
  });

  test('no script errors', () => assert.deepEqual(errors, []));
});

// An event stream played by the test: each request to /api/events gets the next script.
async function playStream(page, scripts) {
  const requests = [];
  await page.route('**/api/events*', (route) => {
    requests.push(route.request().url());
    const events = scripts[Math.min(requests.length - 1, scripts.length - 1)];
    const body = 'retry: 600000\n\n' + events.map(([name, data]) =>
      (name ? `event: ${name}\n` : '') + `data: ${JSON.stringify(data)}\n\n`).join('');
    route.fulfill({ status: 200, headers: { 'content-type': 'text/event-stream', 'cache-control': 'no-store' }, body });
  });
  return requests;
}

describe('the page applies change events as a fresh load would show them', () => {
  let world;
  let stack;
  before(async () => {
    world = makeWorld();
    stack = await startStack(world);
  });
  after(async () => {
    await stack?.stop();
    world?.remove();
  });

  const saved = (n) => Object.fromEntries(Array.from({ length: n }, (_, i) => {
    const id = `chat-${String(i).padStart(3, '0')}`;
    return [id, { id, label: `Chat ${i}`, client: 'cli', cwd: `/src/p${i % 4}` }];
  }));
  const start = {
    sessions: [{ id: 'chat-001', label: 'Chat 1', active: 1, client: 'cli' }, { id: 'agent-b', label: 'Agent B', active: 0 }],
    savedChats: saved(12),
    status: { 'chat-001': { state: 'working', step: 'Bash', note: 'Bash: make', at: 1, since: 1, stopped: false } },
    convo: { chat: 'chat-002', note: '', items: [{ kind: 'user', text: 'hello there' }] },
    deliveries: {},
  };
  const changes = [
    { patch: { sessions: { 'agent-c': { id: 'agent-c', label: 'Agent C', active: 2 } } } },
    { patch: { status: { 'agent-b': { state: 'needs-input', step: 'permission_prompt', note: 'Allow?', at: 2, since: 2, stopped: false } } } },
    { patch: { savedChats: { 'chat-003': null, 'chat-100': { id: 'chat-100', label: 'A new chat', client: 'codex' } } } },
    { patch: { savedChats: { 'chat-004': { id: 'chat-004', label: 'Renamed chat', client: 'cli' } } } },
    { patch: { sessions: { 'chat-001': null, 'agent-c': { id: 'agent-c', label: 'Agent C', active: 0 } } } },
    { set: { convo: { chat: 'chat-005', note: '', items: [{ kind: 'text', text: 'an answer' }] } } },
    { patch: { status: { 'chat-001': { state: 'idle', step: '', note: 'Made.', at: 3, since: 3, stopped: false } } } },
    { unset: ['deliveries'] },
  ];
  // The same changes applied as the stream's rules say, for the fresh load to compare with.
  function applied() {
    const state = structuredClone(start);
    for (const change of changes) {
      Object.assign(state, change.set ?? {});
      for (const key of change.unset ?? []) delete state[key];
      for (const [key, entries] of Object.entries(change.patch ?? {})) {
        if (key === 'sessions') {
          const byId = new Map(state.sessions.map((s) => [s.id, s]));
          for (const [id, value] of Object.entries(entries)) value === null ? byId.delete(id) : byId.set(id, value);
          state.sessions = [...byId.values()].sort((a, b) => b.active - a.active || (a.id < b.id ? -1 : 1));
        } else {
          for (const [id, value] of Object.entries(entries)) value === null ? delete state[key][id] : (state[key][id] = value);
        }
      }
    }
    return state;
  }

  test('after a series of changes the page equals a fresh load of the result', async () => {
    const played = await browser.context.newPage();
    const fresh = await browser.context.newPage();
    try {
      const errors = [...watchErrors(played), ...watchErrors(fresh)];
      // Tall enough for every row to be drawn.
      for (const page of [played, fresh]) await page.setViewportSize({ width: 1100, height: 1600 });
      await playStream(played, [[['snapshot', { seq: 10, state: start }],
        ...changes.map((change, i) => ['change', { seq: 11 + i, ...change }])]]);
      await playStream(fresh, [[['snapshot', { seq: 10 + changes.length, state: applied() }]]]);
      await played.goto(stack.url);
      await fresh.goto(stack.url);
      await played.locator('#convo-title', { hasText: 'Chat 5' }).waitFor({ timeout: 5000 });
      await fresh.locator('#convo-title', { hasText: 'Chat 5' }).waitFor({ timeout: 5000 });
      await row(played, 'chat-100').waitFor({ timeout: 5000 });
      const after = await seen(played);
      assert.deepEqual(after, await seen(fresh));
      const text = after.slots.map((slot) => slot[1]).join('\n');
      for (const shown of ['Agent C', 'Renamed chat', 'A new chat', 'Waiting for you: Allow?']) assert.ok(text.includes(shown), shown);
      assert.ok(!text.includes('Chat 3 '), 'a removed chat is gone');
      assert.deepEqual(errors, []);
    } finally {
      await played.close();
      await fresh.close();
    }
  });

  test('a change out of sequence makes the page ask for the snapshot again; an older server\'s snapshots still work', async () => {
    const page = await browser.context.newPage();
    try {
      const requests = await playStream(page, [
        [['snapshot', { seq: 1, state: start }], ['change', { seq: 3, patch: { savedChats: { 'chat-000': null } } }]],
        [['snapshot', { seq: 7, state: { ...start, savedChats: { only: { id: 'only', label: 'The only chat' } } } }]],
      ]);
      await page.goto(stack.url);
      await row(page, 'only').waitFor({ timeout: 5000 });
      assert.equal(requests.length, 2);
      assert.ok(requests.every((url) => /[?&]changes=1(&|$)/.test(url)), requests.join('\n'));
      assert.equal(await row(page, 'chat-000').count(), 0);
      await page.unrouteAll();

      // An older server: unnamed events, each the whole snapshot.
      await playStream(page, [[['', start], ['', { ...start, savedChats: { old: { id: 'old', label: 'From an older server' } } }]]]);
      await page.reload();
      await row(page, 'old').waitFor({ timeout: 5000 });
      assert.equal(await row(page, 'chat-000').count(), 0);
    } finally {
      await page.close();
    }
  });

  test('when the last live session leaves, the page does not say that no agent said hello', async () => {
    const page = await browser.context.newPage();
    try {
      const empty = { sessions: [], savedChats: {}, status: {}, convo: { chat: '', items: [], note: '' } };
      await playStream(page, [[
        ['snapshot', { seq: 1, state: empty }],
        ['change', { seq: 2, patch: { sessions: { s1: { id: 's1', label: 'Only session', active: 1 } } } }],
        ['change', { seq: 3, patch: { sessions: { s1: null } } }],
      ]]);
      await page.goto(stack.url);
      await page.locator('#sessions-empty', { hasText: 'No live session now' }).waitFor({ timeout: 5000 });
      assert.equal(await page.locator('#firstrun').isHidden(), true);
      assert.doesNotMatch(await page.locator('.lists').innerText(), /No agent has said hello yet/);
    } finally {
      await page.close();
    }
  });
});

describe('with the real server', () => {
  test('a page that saw the changes shows what a fresh load shows', async () => {
    const world = makeWorld();
    const savedChats = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`s-${i}`, { id: `s-${i}`, label: `Saved ${i}`, client: 'cli', cwd: `/p/${i % 3}` }]));
    const stack = await startStack(world, { seed: { savedChats } });
    const played = await browser.context.newPage();
    try {
      const errors = watchErrors(played);
      const names = [];
      const cdp = await played.context().newCDPSession(played);
      await cdp.send('Network.enable');
      cdp.on('Network.eventSourceMessageReceived', (event) => names.push(event.eventName));
      await played.goto(stack.url);
      await waitLive(played);
      await row(played, 's-0').waitFor({ timeout: 5000 });
      for (let i = 0; i < 6; i++) {
        await stack.api('POST', '/api/hello', { id: `a-${i}`, label: `Agent ${i}`, active: i % 3, client: i === 5 ? 'sdk-cli' : 'cli', claimed: 1 });
        await stack.api('POST', '/api/progress', { from: `a-${i}`, status: ['working', 'needs-input', 'idle'][i % 3], step: i % 3 ? '' : 'Bash', note: `Bash: step ${i}` });
      }
      await stack.api('POST', '/api/progress', { from: 's-2', status: 'needs-input', step: 'permission_prompt', note: 'Allow Bash?' });
      await stack.api('POST', '/api/hello', { id: 'a-1', label: 'Agent 1 renamed', active: 4, claimed: 1 });
      await stack.api('POST', '/api/op', { op: { op: 'delete-chat', session: 's-3' }, wait: true });
      await stack.api('POST', '/api/op', { op: { op: 'open-chat', session: 's-4' }, wait: true });
      await played.locator('#convo-title', { hasText: 'Saved 4' }).waitFor({ timeout: 5000 });
      await row(played, 's-3').waitFor({ state: 'detached', timeout: 5000 });
      await played.locator('#chats .row[data-id="a-1"] .name', { hasText: 'Agent 1 renamed' }).waitFor({ timeout: 5000 });
      assert.ok(names.includes('snapshot') && names.includes('change'), `the page asked for changes: ${[...new Set(names)]}`);

      const fresh = await browser.context.newPage();
      try {
        await fresh.goto(stack.url);
        await waitLive(fresh);
        await fresh.locator('#convo-title', { hasText: 'Saved 4' }).waitFor({ timeout: 5000 });
        // Both at rest: the same state on both pages.
        await waitUntil(async () => JSON.stringify(await seen(played)) === JSON.stringify(await seen(fresh)), 'the same page', 5000)
          .catch(async () => assert.deepEqual(await seen(played), await seen(fresh)));
      } finally {
        await fresh.close();
      }
      assert.deepEqual(errors, []);
    } finally {
      await played.close();
      await stack.stop();
      world.remove();
    }
  });
});

describe('rows drawn in place', () => {
  test('a change draws again only the card of the chat it changed', async () => {
    const world = makeWorld();
    const savedChats = Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`k-${i}`, { id: `k-${i}`, label: `Kept ${i}`, client: 'cli' }]));
    const stack = await startStack(world, { seed: { savedChats } });
    const page = await browser.context.newPage();
    try {
      await page.goto(stack.url);
      await waitLive(page);
      await row(page, 'k-1').waitFor({ timeout: 5000 });
      // Marks the cards on screen; then gives those among them drawn again since.
      let before = [];
      const marked = async () => {
        before = await page.evaluate(() => [...document.querySelectorAll('#chats .row')].map((node) => {
          node.dataset.mark = '1';
          return node.dataset.id;
        }));
        return before.length;
      };
      const unmarked = async () => (await page.locator('#chats .row:not([data-mark])').evaluateAll((rows) => rows.map((r) => r.dataset.id)))
        .filter((id) => before.includes(id));
      const drawn = await marked();
      await stack.api('POST', '/api/progress', { from: 'k-1', status: 'working', step: 'Bash', note: 'Bash: make' });
      await row(page, 'k-1').locator('.status', { hasText: 'running make' }).waitFor({ timeout: 5000 });
      assert.deepEqual(await unmarked(), ['k-1']);
      assert.equal(await page.locator('#chats .row').count(), drawn);
      await marked();
      await stack.api('POST', '/api/hello', { id: 'k-12', label: 'Kept 12', client: 'cli', active: 1 });
      await page.locator('#chats .row[data-id="k-12"][data-group="live"]').waitFor({ timeout: 5000 });
      assert.deepEqual(await unmarked(), ['k-12'], 'the other cards only moved');
    } finally {
      await page.close();
      await stack.stop();
      world.remove();
    }
  });
});

describe('the first-run guide', () => {
  test('says how to connect Claude Code: the command for this install and whether the hooks are in', async () => {
    const world = makeWorld();
    const stack = await startStack(world);
    const page = await browser.context.newPage();
    try {
      await page.goto(stack.url);
      await waitLive(page);
      // Whatever the controller says about its setup, the guide shows a command to run.
      const guide = page.locator('#firstrun');
      await guide.waitFor({ timeout: 5000 });
      assert.match(await guide.innerText(), /No agent has said hello yet/);
      assert.match(await page.locator('#setup-command').textContent(), /hooks install( --root "[^"]+")?$/);
      assert.match(await guide.innerText(), /start claude/);

      // An agent's hello ends the first run.
      await stack.api('POST', '/api/hello', { id: 'first-agent', label: 'First agent', active: 1 });
      await row(page, 'first-agent').waitFor({ timeout: 2000 });
      await guide.waitFor({ state: 'hidden', timeout: 2000 });

      // The controller's facts, as a state document carries them.
      const cases = [
        [{ hooks: 'not installed', command: 'node "/opt/corvane/cli/corvane.mjs" hooks install' }, /not installed/],
        [{ hooks: 'installed', command: 'node "/opt/corvane/cli/corvane.mjs" hooks install' }, /are installed/],
        [{ hooks: 'partly installed', command: 'node "/opt/corvane/cli/corvane.mjs" hooks install' }, /partly installed/],
      ];
      for (const [setup, words] of cases) {
        const other = await browser.context.newPage();
        await playStream(other, [[['snapshot', { seq: 1, state: { sessions: [], savedChats: {}, status: {}, setup } }]]]);
        await other.goto(stack.url);
        await other.locator('#firstrun').waitFor({ timeout: 5000 });
        assert.equal(await other.locator('#setup-command').textContent(), setup.command);
        assert.match(await other.locator('#setup-hooks').textContent(), words);
        assert.equal(await other.locator('#setup-hooks').getAttribute('data-state'), setup.hooks);
        await other.close();
      }
    } finally {
      await page.close();
      await stack.stop();
      world.remove();
    }
  });
});

describe('thousands of saved chats', () => {
  const count = 3000;
  let world;
  let stack;
  let page;
  const id = (i) => `c-${String(i).padStart(4, '0')}`;

  before(async () => {
    world = makeWorld();
    const savedChats = {};
    for (let i = 0; i < count; i++) {
      savedChats[id(i)] = { id: id(i), label: `Task ${i} ${i % 3 ? 'refactor' : 'docs'}`, client: i % 2 ? 'cli' : 'claude-vscode', cwd: `/work/project-${i % 17}` };
    }
    stack = await startStack(world, { seed: { savedChats, convo: { chat: '' } } });
    page = await browser.context.newPage();
    await page.goto(stack.url);
    await waitLive(page);
    await row(page, id(0)).waitFor({ timeout: 10_000 });
  });
  after(async () => {
    await page?.close();
    await stack?.stop();
    world?.remove();
  });

  test('only the rows on screen are drawn, and scrolling brings any chat to open', async () => {
    const drawn = await page.locator('#chats .row').count();
    assert.ok(drawn > 5 && drawn < 60, `${drawn} rows drawn`);
    assert.match(await page.locator('#chats .group-head', { hasText: 'Saved chats' }).textContent(), new RegExp(`Saved chats\\s*${count}`));
    for (const i of [1234, count - 1]) {
      // Each row is where its place in the list says.
      await page.evaluate((n) => {
        const scroller = document.getElementById('chats');
        scroller.scrollTop = (scroller.scrollHeight / 3000) * n;
      }, i);
      await row(page, id(i)).click();
      await page.locator('#convo-title', { hasText: `Task ${i} ` }).waitFor({ timeout: 5000 }).catch(async (e) => {
        throw new Error(e.message + ' title: ' + (await page.locator('#convo-title').textContent()) + ' sel: ' + (await page.locator('.row.selected').getAttribute('data-id')));
      });
    }
  });

  test('the filter finds a chat by label, folder or client, and Enter opens it', async () => {
    const filter = page.locator('#filter');
    await filter.fill('task 2718 ');
    await page.locator('#found', { hasText: '1 found' }).waitFor({ timeout: 2000 });
    assert.deepEqual(await page.locator('#chats .row').evaluateAll((rows) => rows.map((r) => r.dataset.id)), [id(2718)]);
    await filter.press('Enter');
    await page.locator('#convo-title', { hasText: 'Task 2718 ' }).waitFor({ timeout: 5000 });

    await filter.fill('project-16 claude-vscode docs');
    const expected = Array.from({ length: count }, (_, i) => i).filter((i) => i % 17 === 16 && i % 2 === 0 && i % 3 === 0).length;
    await page.locator('#found', { hasText: `${expected} found` }).waitFor({ timeout: 2000 });
    await filter.fill('nothing like this');
    await page.locator('#no-match').waitFor({ timeout: 2000 });
    await filter.fill('');
    await page.locator('#found:empty').waitFor({ state: 'attached', timeout: 2000 });
  });

  test('the arrow keys move through the list and Enter opens', async () => {
    await page.locator('#filter').fill('');
    await page.locator('#chats').focus();
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.locator(`#chats .row.cursor[data-id="${id(2)}"]`).waitFor({ timeout: 2000 });
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    await page.locator('#convo-title', { hasText: 'Task 1 ' }).waitFor({ timeout: 5000 });
    await page.keyboard.press('End');
    await page.locator(`#chats .row.cursor[data-id="${id(count - 1)}"]`).waitFor({ timeout: 2000 });
    await page.keyboard.press('Enter');
    await page.locator('#convo-title', { hasText: `Task ${count - 1} ` }).waitFor({ timeout: 5000 });
    // From the filter, the down arrow goes to the first match.
    await page.locator('#filter').fill('task 42 ');
    await page.locator('#filter').press('ArrowDown');
    await page.locator(`#chats .row.cursor[data-id="${id(42)}"]`).waitFor({ timeout: 2000 });
    await page.keyboard.press('Enter');
    await page.locator('#convo-title', { hasText: 'Task 42 ' }).waitFor({ timeout: 5000 });
    await page.locator('#filter').fill('');
  });

  test('in a narrow window (560 × 860) the lists and the conversation share the height and nothing overflows; nor in a wide one', async () => {
    await page.setViewportSize({ width: 560, height: 860 });
    try {
      await stack.api('POST', '/api/hello', { id: id(7), label: 'A live task with a long name that does not fit on one line of the narrow list', client: 'cli', isCli: true, hookControlled: true, active: 1, cwd: '/work/a/very/long/folder/name/that/goes/on/and/on' });
      await stack.api('POST', '/api/progress', { from: id(7), status: 'needs-input', step: 'permission_prompt', note: 'Claude needs your permission to use Bash for a command that is rather long' });
      await row(page, id(7)).click();
      await page.locator('#convo-title', { hasText: 'A live task' }).waitFor({ timeout: 5000 });
      await page.locator('#message').fill('a message');
      const layout = await layoutFacts(page);
      assertNothingCut(layout);
      assert.ok(layout.lists.height >= 250, `the lists have room: ${layout.lists.height}`);
      assert.ok(layout.items.height >= 250, `the conversation has room: ${layout.items.height}`);
      assert.ok(layout.composer.bottom <= 860);
      await page.screenshot({ path: process.env.CORVANE_NARROW_SCREENSHOT || path.join(world.root, 'narrow.png') });

      // The bar between them moves the share.
      const bar = await page.locator('#splitter').boundingBox();
      await page.mouse.move(bar.x + bar.width / 2, bar.y + bar.height / 2);
      await page.mouse.down();
      await page.mouse.move(bar.x + bar.width / 2, bar.y + 150, { steps: 4 });
      await page.mouse.up();
      const taller = await page.locator('.lists').boundingBox();
      assert.ok(taller.height > layout.lists.height + 100, `${taller.height} after ${layout.lists.height}`);
      await page.locator('#splitter').focus();
      for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowUp');
      assert.ok((await page.locator('.lists').boundingBox()).height < taller.height - 50);

      // The wide window keeps the lists beside the conversation, nothing cut either.
      await page.setViewportSize({ width: 1100, height: 720 });
      const wide = await layoutFacts(page);
      assertNothingCut(wide);
      assert.ok(wide.lists.right <= wide.items.left && wide.lists.height > 600, JSON.stringify(wide));
    } finally {
      await page.evaluate(() => localStorage.clear());
      await page.setViewportSize({ width: 1100, height: 720 });
    }
  });
});
