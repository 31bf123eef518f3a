// What the controller does with each operation the server forwards: open and delete chats, hand
// messages and tasks to the agents that can take them, turn progress reports into each chat's
// status, installing the Claude Code hooks ("connect"), and the controller's own "stop" and "show". Unknown operations are logged, never fatal.
import { randomBytes } from 'node:crypto';
import { displayVariables, routes } from './constants.mjs';
import { isObject } from './files.mjs';
import {
  addDelivery,
  applyProgress,
  attachedFiles,
  deleteChat,
  openChat,
  sayMessage,
  setDeliveryState,
  withAttachments,
} from './document.mjs';

const text = (value) => (typeof value === 'string' ? value : '');

export const undeliverableNote =
  'No agent is running in this chat, and its app cannot take messages from Corvane. Open it in its app to go on there.';

// What the server knows about a chat: its live session and its saved entry.
function chatInfo(snapshot, chat) {
  const sessions = isObject(snapshot) && Array.isArray(snapshot.sessions) ? snapshot.sessions : [];
  // A session listed from Claude Code's own record, without hooks ("connected": false), takes no
  // queued messages: it is reached as an idle chat is.
  const live = sessions.find((session) => isObject(session) && session.id === chat && session.connected !== false);
  const saved = isObject(snapshot) && isObject(snapshot.savedChats) ? snapshot.savedChats[chat] : undefined;
  const client = text(live?.client) || (isObject(saved) ? text(saved.client) : '');
  return { live: Boolean(live), client, working: Number(live?.active) > 0 };
}

// Why a message queued for a live session waits: a working session takes it when its turn ends;
// an idle terminal session is woken by its waiter at once.
export function queuedNote(info) {
  if (!info.live) return 'Waiting for the agent to say hello.';
  if (info.working) return 'The session is working: it takes the message when this turn ends.';
  if (info.client === 'cli') return 'Handing it to the session idle at its prompt.';
  return '';
}

function deliveryId(op) {
  const id = text(op.id);
  return /^[A-Za-z0-9_-]{1,64}$/.test(id) ? id : `d${Date.now().toString(36)}${randomBytes(4).toString('hex')}`;
}

// Antigravity takes prompts through its own endpoint (the server's POST /api/agy). Gives the
// delivery state and note, or null when the chat is not an Antigravity chat.
async function toAntigravity(controller, chat, message) {
  const { status, json } = await controller.call('POST', routes.agy, { chat, text: message, workflow: false }, 15_000);
  if (status === 409 && isObject(json) && json.error === 'not an antigravity chat') return null;
  if (status === 200 && isObject(json) && json.ok === true) return { state: 'delivered', note: 'Antigravity took it.' };
  if (status === 409) return { state: 'failed', note: 'Antigravity does not know this conversation.' };
  if (status === 400) return { state: 'failed', note: 'There was nothing to send.' };
  return { state: 'failed', note: 'Antigravity did not take the message: is it running?' };
}

// A message or task for one chat: to Antigravity, to the chat's live agent through its queue, or
// recorded as undeliverable.
async function deliver(controller, op, kind, chat, shown, message, run) {
  const id = deliveryId(op);
  const now = Date.now();
  const delivery = { at: now, id, kind, note: '', state: 'queued', text: shown };
  const snapshot = (await controller.readSnapshot()) ?? (await controller.readSnapshot());
  const info = chatInfo(snapshot, chat);
  let outcome = snapshot ? null : { state: 'failed', note: 'The server did not answer; try again.' };
  if (!outcome && (info.client === 'antigravity' || (!info.live && info.client === ''))) {
    outcome = await toAntigravity(controller, chat, message);
  }
  if (!outcome && info.live) {
    // The agent takes the run at its next hello; "flow" names the delivery so it can say so.
    const files = attachedFiles(op.files);
    const body = { ...run, to: chat, task: shown, text: message, flow: { delivery: id, files, kind } };
    const { status, json } = await controller.call('POST', routes.deliver, body);
    if (status === 200) {
      outcome = { state: 'queued', note: queuedNote({ ...info, live: json?.isLive !== false }) };
      controller.runs[id] = body;
    } else {
      outcome = { state: 'failed', note: 'The server did not take the message.' };
    }
  }
  if (!outcome) outcome = { state: 'undeliverable', note: undeliverableNote };
  Object.assign(delivery, outcome);
  addDelivery(controller.document, chat, delivery);
  controller.log(`${kind} to ${chat}: ${delivery.state}${delivery.note ? ` (${delivery.note})` : ''}`);
  await controller.changed();
}

const handlers = {
  async 'open-chat'(controller, op) {
    const chat = text(op.session);
    if (!chat) return false;
    const info = chatInfo(await controller.readSnapshot(), chat);
    openChat(controller.document, chat, info.live);
    controller.log(`opened chat ${chat}`);
    await controller.changed();
    return true;
  },

  async 'delete-chat'(controller, op) {
    const chat = text(op.session);
    if (!chat) return false;
    deleteChat(controller.document, chat);
    controller.log(`deleted chat ${chat}`);
    await controller.changed();
    return true;
  },

  async say(controller, op) {
    const chat = text(op.session);
    const { shown, message } = sayMessage(op);
    if (!chat || !message.trim()) return false;
    await deliver(controller, op, 'say', chat, shown, message, {});
    return true;
  },

  async run(controller, op) {
    const target = Array.isArray(op.targets) && isObject(op.targets[0]) ? text(op.targets[0].id) : '';
    const task = text(op.task).trim();
    const message = withAttachments(task, op.files);
    if (!target || !message.trim()) return false;
    const run = { model: text(op.model), effort: text(op.effort) };
    await deliver(controller, op, 'run', target, task, message, run);
    return true;
  },

  // The server's record of a headless resume it started for a say or run: "sent" when it starts,
  // then "delivered" or "failed" with why.
  async 'resume-delivery'(controller, op) {
    const chat = text(op.session);
    const id = text(op.id);
    const state = text(op.state);
    if (!chat || !id || !['sent', 'delivered', 'failed'].includes(state)) return false;
    const note = text(op.note);
    const now = Date.now();
    if (!setDeliveryState(controller.document, id, state, note, now)) {
      addDelivery(controller.document, chat, { at: now, id, kind: text(op.kind) || 'say', note, state, text: text(op.text) });
    }
    controller.log(`resumed ${chat}: ${state}${note ? ` (${note})` : ''}`);
    await controller.changed();
    return true;
  },

  async progress(controller, op) {
    const outcome = applyProgress(controller.document, op, Date.now());
    if (outcome === 'ignored') return false;
    await controller.changed();
    return true;
  },

  // The page's "Connect": installs the Claude Code hooks, so that running sessions report from
  // their next event; the outcome is the document's "connect".
  async connect(controller, op) {
    controller.connectClaudeCode(text(op.session));
    await controller.changed();
    return true;
  },

  // `corvane stop`, through the server so that it works the same on every platform.
  async stop(controller) {
    controller.quit('asked to stop');
    return true;
  },

  // `corvane open` while this controller runs: show the window (its single instance raises a
  // window that is already open).
  async show(controller, op) {
    const env = {};
    for (const name of displayVariables) {
      if (!process.env[name] && text(op[name])) env[name] = text(op[name]);
    }
    controller.showShell(env, /^[0-9a-f]{32}$/.test(text(op.ticket)) ? op.ticket : '');
    return true;
  },
};

function describe(op) {
  try {
    return JSON.stringify(op).slice(0, 500);
  } catch {
    return String(op);
  }
}

export async function forwardedOperation(controller, op, rev) {
  const name = isObject(op) ? text(op.op) : '';
  const handler = Object.hasOwn(handlers, name) ? handlers[name] : null;
  if (handler && (await handler(controller, op))) return;
  controller.log(`operation not carried out${rev == null ? '' : ` (rev ${JSON.stringify(rev)})`}: ${describe(op)}`);
}
