// The pure rules of the controller's state document.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  addDelivery,
  agentGoneNote,
  applyProgress,
  boundDocument,
  chatState,
  chatsKept,
  deliveriesKeptPerChat,
  deliveryTextKept,
  emptyDocument,
  keptParts,
  markStopped,
  restoreDocument,
  sayMessage,
} from '../../cli/lib/document.mjs';

test('progress statuses map to the states the page shows', () => {
  for (const [status, state] of [
    ['working', 'working'], ['Running', 'working'], ['', 'working'], ['reading files', 'working'],
    ['needs-input', 'needs-input'], ['needs input', 'needs-input'], ['waiting', 'needs-input'],
    ['permission', 'needs-input'], ['idle', 'idle'], ['DONE', 'idle'], ['ended', 'ended'],
    ['error', 'error'],
  ]) {
    assert.equal(chatState(status), state, status);
  }
});

test('a "delivered" report marks the named delivery and is not a status', () => {
  const document = emptyDocument();
  addDelivery(document, 'chat', { id: 'd1', text: 'hi', state: 'queued' });
  assert.equal(applyProgress(document, { from: 'chat', step: 'd1', status: 'delivered' }, 5), 'delivery');
  assert.equal(document.deliveries.chat[0].state, 'delivered');
  assert.deepEqual(document.status, {});
  assert.equal(applyProgress(document, { from: 'chat', step: 'nope', status: 'delivered' }, 5), 'ignored');
  assert.equal(applyProgress(document, { step: 'x', status: 'working' }, 5), 'ignored', 'no chat');
});

test('going back to work with the first line of the queued message as note takes the queue', () => {
  const cases = [
    // note, step, delivered?
    ['please look at the build', '', true],
    ['please look…', '', true],
    ['please look...', '', true],
    ['', '', false],
    ['please look at the build', 'Bash', false],
    ['something else', '', false],
  ];
  for (const [note, step, delivered] of cases) {
    const document = emptyDocument();
    addDelivery(document, 'chat', { id: 'a', text: '\n please look at the build\nsecond line', state: 'queued' });
    addDelivery(document, 'chat', { id: 'b', text: 'and this too', state: 'queued' });
    applyProgress(document, { from: 'chat', step, status: 'working', note }, 1);
    const states = document.deliveries.chat.map((d) => d.state);
    assert.deepEqual(states, delivered ? ['delivered', 'delivered'] : ['queued', 'queued'], JSON.stringify(note));
  }
});

test('a status keeps the time its state began while reports of the same state come', () => {
  const document = emptyDocument();
  applyProgress(document, { from: 'a', status: 'working', step: 'Bash' }, 1);
  applyProgress(document, { from: 'a', status: 'working', step: 'Read' }, 5);
  assert.deepEqual([document.status.a.since, document.status.a.at, document.status.a.step], [1, 5, 'Read']);
  applyProgress(document, { from: 'a', status: 'needs-input' }, 7);
  assert.equal(document.status.a.since, 7);
  applyProgress(document, { from: 'a', status: 'permission' }, 8);
  assert.equal(document.status.a.since, 7, 'another word for the same state');
});

test('an agent that stops saying hello while working has its status marked stopped', () => {
  const document = emptyDocument();
  applyProgress(document, { from: 'a', status: 'working' }, 1);
  applyProgress(document, { from: 'b', status: 'idle' }, 1);
  applyProgress(document, { from: 'c', status: 'needs-input' }, 1);
  assert.equal(markStopped(document, new Set(['a', 'b', 'c']), new Set(['c']), 9), true);
  assert.equal(document.status.a.stopped, true);
  assert.equal(document.status.b.stopped, false, 'idle stays as it is');
  assert.equal(document.status.c.stopped, false, 'still live');
  assert.equal(markStopped(document, new Set(['a']), new Set(), 10), false, 'only once');
  addDelivery(document, 'c', { id: 'q', state: 'queued', note: '' });
  addDelivery(document, 'c', { id: 'd', state: 'delivered', note: '' });
  assert.equal(markStopped(document, new Set(['c']), new Set(), 12), true);
  assert.deepEqual(document.deliveries.c.map((d) => d.note), [agentGoneNote, ''], 'a queued message says why it waits');
  applyProgress(document, { from: 'a', status: 'working' }, 11);
  assert.equal(document.status.a.stopped, false, 'a new report is fresh');
});

test('what grows with use is bounded: deliveries per chat, their text, chats with statuses', () => {
  const document = emptyDocument();
  for (let i = 0; i < deliveriesKeptPerChat + 5; i++) addDelivery(document, 'chat', { id: `d${i}`, at: i });
  assert.equal(document.deliveries.chat.length, deliveriesKeptPerChat);
  assert.equal(document.deliveries.chat[0].id, 'd5');
  addDelivery(document, 'long', { id: 'l', text: 'x'.repeat(deliveryTextKept + 10) });
  assert.equal(document.deliveries.long[0].text.length, deliveryTextKept);
  assert.equal(document.deliveries.long[0].cut, true);

  for (let i = 0; i < chatsKept + 3; i++) {
    applyProgress(document, { from: `c${i}`, status: 'idle' }, 1000 + i);
    addDelivery(document, `c${i}`, { id: `x${i}`, at: 1000 + i });
  }
  boundDocument(document);
  for (const key of ['status', 'deliveries']) {
    assert.equal(Object.keys(document[key]).length, chatsKept, key);
    assert.ok(!(`c0` in document[key]) && `c${chatsKept + 2}` in document[key], `${key}: the oldest go`);
  }
  assert.ok(JSON.stringify(document).length < 1_000_000);
});

test('the kept parts round-trip, and malformed parts are dropped', () => {
  const document = emptyDocument();
  document.chats.x = 3;
  document.convo = { chat: 'x', items: [], note: '' };
  applyProgress(document, { from: 'x', status: 'idle', note: 'done' }, 2);
  addDelivery(document, 'x', { id: 'd', state: 'queued' });
  const restored = restoreDocument(JSON.parse(JSON.stringify(keptParts(document))));
  assert.deepEqual(restored, document);
  const broken = restoreDocument({ chats: { a: 'x', b: 2 }, status: { a: 5 }, deliveries: { a: 'no' }, convo: 7 });
  assert.deepEqual(broken, { ...emptyDocument(), chats: { b: 2 } });
  assert.deepEqual(restoreDocument('junk', null), emptyDocument());
  const seeded = restoreDocument({ chats: { a: 1 } }, { chats: { a: 4 }, convo: { chat: 's' } });
  assert.equal(seeded.chats.a, 4, 'the seed wins');
  assert.equal(seeded.convo.chat, 's');
});

test('a say to a named agent inside a chat is addressed to it, with the attachments listed', () => {
  assert.deepEqual(sayMessage({ text: '  hi  ' }), { shown: 'hi', message: 'hi' });
  assert.deepEqual(sayMessage({ text: 'hi', to: { name: 'Main agent' } }), { shown: 'hi', message: 'hi' });
  const named = sayMessage({ text: 'hi', to: { name: 'tester' }, files: ['/a', '', 3, '/b'] });
  assert.equal(named.shown, '@tester: hi');
  assert.equal(named.message, '@tester: hi\n\nAttached files (open each with the Read tool, which shows images too):\n- /a\n- /b');
});
