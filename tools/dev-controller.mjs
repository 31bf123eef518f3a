#!/usr/bin/env node
// Development stand-in for Corvane's controller. It starts corvane_server, hands it a launch
// configuration, keeps a state document posted (the server ends after two minutes without one),
// acts on the operations the server forwards, prints the rest so the person running it sees what a
// real controller would receive, and asks the server to quit on Ctrl-C.
//
// Usage: node tools/dev-controller.mjs --server PATH --dir FOLDER [--port N] [--shell PATH]
//                                      [--state FILE]
//   --state FILE  a JSON object to start the document from: its "savedChats" (chat id to entry),
//                 "chats" (chat id to claim number) and "convo" are taken over.
// Environment: CORVANE_TOKEN, when set, is used as the access token instead of a fresh one, so a
// restarted server keeps the address of an open page (letters and digits, at least 16).
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import readline from 'node:readline';

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

function fail(message) {
  console.error(`dev-controller: ${message}`);
  process.exit(2);
}

const serverPath = option('--server', 'build/server/corvane_server');
const dir = option('--dir', 'build/run/server');
const port = Number(option('--port', '4747'));
const shellPath = option('--shell', '');
const stateFile = option('--state', '');
// Posted at least this often even when nothing changes; the server gives up after 120 s.
const heartbeatMs = 30_000;
const noteNotOnComputer = "This chat's messages aren't on this computer.";

if (!Number.isInteger(port) || port < 0 || port > 65535) fail(`bad --port ${option('--port')}`);

// Letters and digits only: the desktop shell accepts nothing else in a token.
const token = process.env.CORVANE_TOKEN || randomBytes(24).toString('hex');
if (!/^[A-Za-z0-9]{16,200}$/.test(token)) fail('CORVANE_TOKEN must be 16 to 200 letters or digits');

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// The document this controller owns and the server completes for the page.
const state = {
  chats: {},
  savedChats: {},
  convo: { chat: '', items: [], note: '' },
};

if (stateFile) {
  let seed;
  try {
    seed = JSON.parse(readFileSync(stateFile, 'utf8'));
  } catch (error) {
    fail(`cannot read --state ${stateFile}: ${error.message}`);
  }
  if (!isObject(seed)) fail(`--state ${stateFile} must hold a JSON object`);
  if (isObject(seed.savedChats)) state.savedChats = seed.savedChats;
  if (isObject(seed.chats)) state.chats = seed.chats;
  if (isObject(seed.convo)) state.convo = { ...state.convo, ...seed.convo };
}

mkdirSync(dir, { recursive: true });

let serverPort = 0;

function call(method, path, body) {
  return new Promise((resolve) => {
    const data = body === undefined ? '' : JSON.stringify(body);
    const request = http.request(
      {
        host: '127.0.0.1',
        port: serverPort,
        method,
        path,
        headers: {
          'x-corvane-token': token,
          'content-type': 'application/json',
          'content-length': Buffer.byteLength(data),
        },
        timeout: 10_000,
      },
      (response) => {
        const chunks = [];
        response.on('data', (chunk) => chunks.push(chunk));
        response.on('end', () =>
          resolve({ status: response.statusCode, body: Buffer.concat(chunks).toString('utf8') }),
        );
      },
    );
    request.on('timeout', () => request.destroy());
    request.on('error', () => resolve({ status: 0, body: '' }));
    request.end(data);
  });
}

// Posts the document; called after every change and by the heartbeat.
let posting = Promise.resolve();
function postState() {
  posting = posting.then(async () => {
    const { status } = await call('POST', '/api/state', { state });
    if (status !== 204) console.error(`posting the state answered ${status || 'nothing'}`);
  });
  return posting;
}

// The snapshot as the page sees it, to look up what the server knows about a chat.
async function snapshot() {
  const { status, body } = await call('GET', '/api/state');
  if (status !== 200) return null;
  try {
    return JSON.parse(body).state;
  } catch {
    return null;
  }
}

async function openChat(chat) {
  // A chat with a live agent has its messages on this machine; for the others this controller
  // holds none, and the server replaces the note when it has messages of its own for the chat.
  const current = await snapshot();
  const live =
    isObject(current) && Array.isArray(current.sessions) && current.sessions.some((s) => s?.id === chat);
  state.convo = { chat, items: [], note: live ? '' : noteNotOnComputer };
  console.log(`opened chat ${chat}`);
  await postState();
}

async function deleteChat(chat) {
  delete state.savedChats[chat];
  delete state.chats[chat];
  if (state.convo.chat === chat) state.convo = { chat: '', items: [], note: '' };
  console.log(`deleted chat ${chat}`);
  await postState();
}

// A one-line description of an operation this controller leaves to a real one.
function describe(op) {
  if (!isObject(op)) return JSON.stringify(op);
  const files = Array.isArray(op.files) && op.files.length ? ` with ${op.files.length} file(s)` : '';
  if (op.op === 'say') return `say to ${op.session}${files}: ${JSON.stringify(op.text ?? '')}`;
  if (op.op === 'run') {
    const target = Array.isArray(op.targets) && isObject(op.targets[0]) ? op.targets[0].id : '(any)';
    return `run in ${target}${op.model ? ` on ${op.model}` : ''}${files}: ${JSON.stringify(op.task ?? '')}`;
  }
  return JSON.stringify(op);
}

function act(op, rev) {
  const name = isObject(op) ? op.op : op;
  if (name === 'progress') {
    console.log(`progress ${op.from} ${op.step} ${op.status} ${op.note}`);
    return;
  }
  if (name === 'open-chat' && typeof op.session === 'string') {
    openChat(op.session);
    return;
  }
  if (name === 'delete-chat' && typeof op.session === 'string') {
    deleteChat(op.session);
    return;
  }
  console.log(`operation for the controller${rev == null ? '' : ` (rev ${JSON.stringify(rev)})`}: ${describe(op)}`);
}

const server = spawn(serverPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
server.on('error', (error) => fail(`cannot start ${serverPath}: ${error.message}`));
server.stdin.end(JSON.stringify({ token, dir, port, version: 1, host: { name: 'dev-controller' } }));
server.on('exit', (code, signal) => {
  console.log(`server ended with ${signal ? `signal ${signal}` : `status ${code}`}`);
  process.exit(code ?? 1);
});

readline.createInterface({ input: server.stdout }).on('line', (text) => {
  let line;
  try {
    line = JSON.parse(text);
  } catch {
    console.log(`server: ${text}`);
    return;
  }
  if (line.type === 'listening') {
    serverPort = line.port;
    const address = `http://127.0.0.1:${serverPort}/?t=${token}`;
    console.log(`page: ${address}`);
    postState();
    setInterval(postState, heartbeatMs).unref();
    if (shellPath) {
      spawn(shellPath, ['--url', address], { stdio: 'ignore', detached: true }).unref();
    }
  } else if (line.type === 'error') {
    console.error(`server error: ${line.message}`);
  } else if (line.type === 'op') {
    act(line.op, line.rev);
  } else {
    console.log(`server: ${text}`);
  }
});

let quitting = false;
async function quit() {
  if (quitting) return;
  quitting = true;
  console.log('quitting');
  if (serverPort) await call('POST', '/api/quit');
  setTimeout(() => {
    server.kill('SIGKILL');
    process.exit(0);
  }, 2000).unref();
}
process.on('SIGINT', quit);
process.on('SIGTERM', quit);
