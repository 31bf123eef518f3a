// The controller's records of what became of messages: a headless resume the server reports, and
// the reason a queued message waits.
import assert from 'node:assert/strict';
import test from 'node:test';
import { forwardedOperation, queuedNote } from '../../cli/lib/operations.mjs';

function controller() {
  const logged = [];
  return { document: { deliveries: {}, status: {} }, log: (line) => logged.push(line), changed: async () => {}, logged };
}

test('a headless resume is one delivery that goes from sent to its outcome', async () => {
  const c = controller();
  const chat = '0f0e0d0c-0b0a-4909-8807-060504030201';
  const report = (state, note = '') =>
    forwardedOperation(c, { op: 'resume-delivery', session: chat, id: 'd1', kind: 'say', text: 'go on', state, note });
  await report('sent', 'resumed in the background');
  assert.deepEqual(
    c.document.deliveries[chat].map(({ id, kind, text, state, note }) => ({ id, kind, text, state, note })),
    [{ id: 'd1', kind: 'say', text: 'go on', state: 'sent', note: 'resumed in the background' }],
  );
  await report('failed', 'Claude Code ended with status 1: No conversation found');
  assert.equal(c.document.deliveries[chat].length, 1);
  assert.equal(c.document.deliveries[chat][0].state, 'failed');
  assert.match(c.document.deliveries[chat][0].note, /status 1/);
  // An outcome that comes without its start is recorded too; other states are not taken.
  await forwardedOperation(c, { op: 'resume-delivery', session: chat, id: 'd2', state: 'delivered' });
  assert.equal(c.document.deliveries[chat][1].state, 'delivered');
  await forwardedOperation(c, { op: 'resume-delivery', session: chat, id: 'd3', state: 'queued' });
  assert.equal(c.document.deliveries[chat].length, 2);
  assert.match(c.logged.at(-1), /not carried out/);
});

test('a queued message says why it waits', () => {
  const rows = [
    [{ live: false, client: 'cli', working: false }, /say hello/],
    [{ live: true, client: 'cli', working: true }, /working: it takes the message when this turn ends/],
    [{ live: true, client: 'cli', working: false }, /idle at its prompt/],
    [{ live: true, client: 'sdk-cli', working: false }, /^$/],
  ];
  for (const [info, note] of rows) assert.match(queuedNote(info), note, JSON.stringify(info));
});
