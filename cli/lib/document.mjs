// The controller's state document and the pure rules that change it. The server reads "chats",
// "savedChats" and "convo" and passes every other key to the page unchanged; this controller adds
//   "status":     chat id -> {state, status, step, note, at, since, stopped}   from progress
//                 reports; "since" is when the chat entered its state
//   "deliveries": chat id -> [{id, kind, text, at, state, note}]       messages handed to agents
//   "controller": {name, version, startedAt}
// Delivery states: "queued" (waiting for the agent's next hello), "delivered" (the agent took
// it), "failed" (the agent or app refused it) and "undeliverable" (nothing can take it).
import {
  agentNameChars,
  attachedFilesAtMost,
  attachmentBlockTitle,
  mainAgentNames,
  noteNotOnComputer,
} from './constants.mjs';
import { isObject } from './files.mjs';

export const deliveriesKeptPerChat = 20;
// The document is posted whole and the server takes at most 1 MB: what grows with use is bounded.
export const deliveryTextKept = 2000;
export const chatsKept = 200;
export const documentVersion = 1;
export const agentGoneNote = 'Its agent stopped saying hello; it gets this when it is back.';

export function emptyDocument() {
  return { chats: {}, savedChats: {}, convo: { chat: '', items: [], note: '' }, status: {}, deliveries: {} };
}

const objectOr = (value) => (isObject(value) ? value : {});

// A document from what an earlier run kept (the controller file) and an optional seed; the seed's
// keys win. Unknown or malformed parts are dropped.
export function restoreDocument(kept, seed) {
  const document = emptyDocument();
  for (const source of [objectOr(kept), objectOr(seed)]) {
    for (const [chat, claim] of Object.entries(objectOr(source.chats))) {
      if (typeof claim === 'number' && Number.isFinite(claim)) document.chats[chat] = claim;
    }
    Object.assign(document.savedChats, objectOr(source.savedChats));
    for (const [chat, entry] of Object.entries(objectOr(source.status))) {
      if (isObject(entry)) document.status[chat] = entry;
    }
    for (const [chat, list] of Object.entries(objectOr(source.deliveries))) {
      if (Array.isArray(list)) document.deliveries[chat] = list.filter(isObject).slice(-deliveriesKeptPerChat);
    }
    const convo = objectOr(source.convo);
    if (typeof convo.chat === 'string') {
      document.convo = {
        chat: convo.chat,
        items: Array.isArray(convo.items) ? convo.items : [],
        note: typeof convo.note === 'string' ? convo.note : '',
      };
    }
  }
  return document;
}

// The parts that must survive a restart, as kept in the controller file.
export function keptParts(document) {
  return {
    version: documentVersion,
    chats: document.chats,
    savedChats: document.savedChats,
    convo: document.convo,
    status: document.status,
    deliveries: document.deliveries,
  };
}

export function openChat(document, chat, live) {
  // A chat with a live agent has its messages on this machine; for the others the server replaces
  // this note when it holds messages of its own for the chat.
  document.convo = { chat, items: [], note: live ? '' : noteNotOnComputer };
}

export function deleteChat(document, chat) {
  delete document.chats[chat];
  delete document.savedChats[chat];
  delete document.status[chat];
  delete document.deliveries[chat];
  if (document.convo.chat === chat) document.convo = { chat: '', items: [], note: '' };
}

// The three states the page shows, from the free-form status of a progress report.
export function chatState(status) {
  const word = String(status).trim().toLowerCase().replace(/[\s_]+/g, '-');
  if (/^(needs-input|input|waiting|waiting-for-input|question|permission|blocked|ask|asking)$/.test(word)) {
    return 'needs-input';
  }
  if (/^(ended|end|exited|closed|session-end)$/.test(word)) return 'ended';
  if (/^(idle|done|stopped|finished|complete|completed|ok|success|stop)$/.test(word)) return 'idle';
  if (/^(error|failed|failure)$/.test(word)) return 'error';
  return 'working';
}

// A progress report {from, step, status, note}. A report whose status is "delivered" says that the
// agent took the delivery named by its step (or note); every other report is the chat's status.
export function applyProgress(document, report, now) {
  const from = typeof report.from === 'string' ? report.from : '';
  const status = typeof report.status === 'string' ? report.status : '';
  const step = typeof report.step === 'string' ? report.step : '';
  const note = typeof report.note === 'string' ? report.note : '';
  if (status.trim().toLowerCase() === 'delivered') {
    return setDeliveryState(document, step || note, 'delivered', '', now) ? 'delivery' : 'ignored';
  }
  if (!from) return 'ignored';
  const state = chatState(status);
  const previous = document.status[from];
  const same = isObject(previous) && previous.state === state && previous.stopped !== true;
  const since = same && typeof previous.since === 'number' ? previous.since : now;
  document.status[from] = { at: now, note, since, state, status, step, stopped: false };
  if (state === 'working' && !step) takenWithLabel(document, from, note, now);
  return 'status';
}

const firstLine = (text) => String(text).split('\n').map((line) => line.trim()).find(Boolean) ?? '';

// An agent that takes its queued messages all at once and goes back to work reports "working"
// with no step and the first line of the first message (cut, with an ellipsis) as its note; the
// chat's queued deliveries are then delivered.
function takenWithLabel(document, chat, note, now) {
  const queued = (document.deliveries[chat] ?? []).filter((delivery) => delivery.state === 'queued');
  const label = firstLine(note).replace(/(\u2026|\.\.\.)$/, '');
  if (!queued.length || !label || !firstLine(queued[0].text).startsWith(label)) return;
  for (const delivery of queued) Object.assign(delivery, { state: 'delivered', note: '', updatedAt: now });
}

export function addDelivery(document, chat, delivery) {
  const list = (document.deliveries[chat] ??= []);
  if (typeof delivery.text === 'string' && delivery.text.length > deliveryTextKept) {
    Object.assign(delivery, { text: delivery.text.slice(0, deliveryTextKept), cut: true });
  }
  list.push(delivery);
  if (list.length > deliveriesKeptPerChat) list.splice(0, list.length - deliveriesKeptPerChat);
}

// Keeps statuses and deliveries for the chats most recently heard of only.
export function boundDocument(document) {
  for (const key of ['status', 'deliveries']) {
    const entries = Object.entries(document[key]);
    if (entries.length <= chatsKept) continue;
    const latest = (value) =>
      Array.isArray(value) ? Math.max(0, ...value.map((d) => Number(d.at) || 0)) : Number(value?.at) || 0;
    entries.sort((a, b) => latest(b[1]) - latest(a[1]));
    document[key] = Object.fromEntries(entries.slice(0, chatsKept));
  }
}

export function findDelivery(document, id) {
  if (!id) return null;
  for (const [chat, list] of Object.entries(document.deliveries)) {
    const delivery = list.find((entry) => entry.id === id);
    if (delivery) return { chat, delivery };
  }
  return null;
}

export function setDeliveryState(document, id, state, note, now) {
  const found = findDelivery(document, id);
  if (!found) return false;
  Object.assign(found.delivery, { state, note, updatedAt: now });
  return true;
}

// Sessions that were live and no longer are: their agents stopped saying hello, so a status that
// said working or waiting for input is no longer true. Gives whether anything changed.
export function markStopped(document, wasLive, isLive, now) {
  let changed = false;
  for (const chat of wasLive) {
    if (isLive.has(chat)) continue;
    // Its queue stays with the server: the agent gets it when it says hello again.
    for (const delivery of document.deliveries[chat] ?? []) {
      if (delivery.state === 'queued' && delivery.note !== agentGoneNote) {
        delivery.note = agentGoneNote;
        changed = true;
      }
    }
    const entry = document.status[chat];
    if (isObject(entry) && entry.stopped !== true && (entry.state === 'working' || entry.state === 'needs-input')) {
      Object.assign(entry, { stopped: true, stoppedAt: now });
      changed = true;
    }
  }
  return changed;
}

// The paths of a message's attachments: its first non-empty strings, as many as the server takes.
export function attachedFiles(files) {
  return Array.isArray(files) ? files.filter((f) => typeof f === 'string' && f !== '').slice(0, attachedFilesAtMost) : [];
}

// The attachment block the agent reads after the message, as the server writes it for idle chats.
export function withAttachments(text, files) {
  const paths = attachedFiles(files);
  if (!paths.length) return text;
  return `${text}\n\n${attachmentBlockTitle}\n${paths
    .map((file) => `- ${file}`)
    .join('\n')}`;
}

// The message of a "say" as shown and as handed to the agent; a name other than the chat's main
// agent addresses an agent working inside that chat.
export function sayMessage(op) {
  const text = typeof op.text === 'string' ? op.text.trim() : '';
  const name = isObject(op.to) && typeof op.to.name === 'string' ? op.to.name.slice(0, agentNameChars) : '';
  const shown = name && !mainAgentNames.includes(name) ? `@${name}: ${text}` : text;
  return { shown, message: withAttachments(shown, op.files) };
}
