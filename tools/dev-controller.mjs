#!/usr/bin/env node
// Development stand-in for Corvane's controller. It starts corvane_server, hands it a launch
// configuration with a fresh token, keeps a state document posted (the server ends after two
// minutes without one), acts on the operations the server forwards, and asks the server to quit
// on Ctrl-C.
//
// Usage: node tools/dev-controller.mjs --server PATH --dir FOLDER [--port N] [--shell PATH]
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import http from 'node:http';
import readline from 'node:readline';

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const serverPath = option('--server', 'build/server/corvane_server');
const dir = option('--dir', 'build/run/server');
const port = Number(option('--port', '4747'));
const shellPath = option('--shell', '');
const heartbeatMs = 30_000;

mkdirSync(dir, { recursive: true });
// Letters and digits only: the desktop shell accepts nothing else in a token.
const token = randomBytes(24).toString('hex');

// The document this controller owns. "open-chat" operations set convo.chat.
const state = {
  chats: {},
  savedChats: {},
  convo: { chat: '', items: [], note: '' },
};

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
        headers: { 'x-corvane-token': token, 'content-length': Buffer.byteLength(data) },
      },
      (response) => {
        response.resume();
        response.on('end', () => resolve(response.statusCode));
      },
    );
    request.on('error', () => resolve(0));
    request.end(data);
  });
}

const postState = () => call('POST', '/api/state', { state });

function act(op) {
  const name = op && typeof op === 'object' ? op.op : op;
  if (name === 'progress') {
    console.log(`progress ${op.from} ${op.step} ${op.status} ${op.note}`);
    return;
  }
  if (name === 'open-chat' && typeof op.session === 'string') {
    state.convo = { chat: op.session, items: [], note: '' };
    console.log(`opened chat ${op.session}`);
    postState();
    return;
  }
  if (name === 'delete-chat' && typeof op.session === 'string') {
    delete state.savedChats[op.session];
    delete state.chats[op.session];
    if (state.convo.chat === op.session) state.convo = { chat: '', items: [], note: '' };
    console.log(`deleted chat ${op.session}`);
    postState();
    return;
  }
  console.log(`operation for the controller: ${JSON.stringify(op)}`);
}

const server = spawn(serverPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
server.stdin.end(JSON.stringify({ token, dir, port, version: 1, host: { name: 'dev-controller' } }));
server.on('exit', (code) => {
  console.log(`server ended with status ${code}`);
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
    setInterval(postState, heartbeatMs);
    if (shellPath) {
      spawn(shellPath, ['--url', address], { stdio: 'ignore', detached: true }).unref();
    }
  } else if (line.type === 'error') {
    console.error(`server error: ${line.message}`);
  } else if (line.type === 'op') {
    act(line.op);
  }
});

process.on('SIGINT', async () => {
  console.log('quitting');
  if (serverPort) await call('POST', '/api/quit');
  setTimeout(() => process.exit(0), 2000).unref();
});
