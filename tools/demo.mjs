#!/usr/bin/env node
// The demo of `scripts/run --demo`, in an install folder R with a home folder of its own:
//   node tools/demo.mjs prepare R   writes R/home (a Claude Code transcript, an Antigravity
//                                   conversation, a model list) and prints the path of a state
//                                   document to seed the controller with (saved chats, the open
//                                   chat, statuses)
//   node tools/demo.mjs agents R    two agents that say hello and report progress every few
//                                   seconds, and take the messages sent to them, until the server
//                                   has been gone for a while
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { delay, readLive, request } from '../cli/lib/api.mjs';

const claudeChat = '7c4e2a90-3b1d-4f6a-9e85-1d2c3b4a5f60';
const antigravityChat = 'b81d7f2a-5c3e-4f60-9a1b-7e2d4c6f8a90';
const parserAgent = '2f9d8c7b-6a5e-4d3c-8b2a-1f0e9d8c7b6a';
// The demo's project folder, R/home/corvane: a real folder, so that a message to an idle demo
// chat is run there (and fails only for want of the agent's CLI), not refused for a missing folder.
let project = '';
const helloEveryMs = 5000;
const goneAfterMisses = 6;
// How often to look for a server that has not answered yet (every 300 ms, a minute in all).
const startMisses = 200;

function jsonLines(file, lines) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, lines.map((line) => JSON.stringify(line) + '\n').join(''));
}

// Claude Code's folder name for a project: every character but a letter or a digit becomes '-'.
function claudeProjectName(folder) {
  return folder.replace(/[^A-Za-z0-9]/g, '-');
}

function claudeTranscript(home) {
  const at = (minutes) => new Date(Date.now() - minutes * 60_000).toISOString();
  const base = { sessionId: parserAgent, cwd: project };
  const file = path.join(home, '.claude', 'projects', claudeProjectName(project), `${parserAgent}.jsonl`);
  jsonLines(file, [
    { ...base, type: 'user', timestamp: at(14), message: { role: 'user', content: 'The request parser copies every header twice. Can you make it read in one pass?' } },
    { ...base, type: 'assistant', timestamp: at(13), message: { role: 'assistant', model: 'claude-opus-4', content: [
      { type: 'text', text: 'I will measure it first with the HTTP benchmark.' },
      { type: 'tool_use', id: 't1', name: 'Bash', input: { command: 'bench/http_front' } },
    ] } },
    { ...base, type: 'user', timestamp: at(13), message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 't1', content: 'corvane_server: 41200 requests/s' }] } },
    { ...base, type: 'assistant', timestamp: at(10), message: { role: 'assistant', model: 'claude-opus-4', content: [
      { type: 'tool_use', id: 't2', name: 'Read', input: { file_path: `${project}/server/src/http/http.cpp` } },
      { type: 'tool_use', id: 't3', name: 'Edit', input: { file_path: `${project}/server/src/http/http.cpp` } },
      { type: 'tool_use', id: 't4', name: 'Bash', input: { command: 'ctest --test-dir build -R http' } },
    ] } },
    { ...base, type: 'user', timestamp: at(9), message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 't4', content: '100% tests passed' }] } },
    { ...base, type: 'assistant', timestamp: at(8), message: { role: 'assistant', model: 'claude-opus-4', content: [
      { type: 'text', text: 'The parser now reads each header once; the HTTP tests pass. Running the parser tests now.' },
    ] } },
  ]);
  return file;
}

function antigravityTranscript(home) {
  const file = path.join(home, '.gemini', 'antigravity', 'brain', antigravityChat, '.system_generated', 'logs', 'transcript.jsonl');
  jsonLines(file, [
    { type: 'USER_INPUT', content: '<USER_REQUEST>Add a health check route to the server</USER_REQUEST>' },
    { type: 'PLANNER_RESPONSE', tool_calls: [{ name: 'view_file', args: { path: `${project}/server/src/endpoints/routes.cpp` } }] },
    { type: 'PLANNER_RESPONSE', content: 'GET /api/health now answers {"ok":true}; the new test passes.' },
  ]);
}

function prepare(root) {
  const home = path.join(root, 'home');
  claudeTranscript(home);
  antigravityTranscript(home);
  mkdirSync(path.join(home, '.corvane'), { recursive: true });
  writeFileSync(path.join(home, '.corvane', 'models-cache.json'), JSON.stringify([
    { id: 'opus', label: 'Opus (latest)' },
    { id: 'sonnet', label: 'Sonnet (latest)' },
    { id: 'haiku', label: 'Haiku (latest)' },
  ]));
  const now = Date.now();
  const seed = {
    savedChats: {
      [claudeChat]: { id: claudeChat, label: 'Speed up the transcript reader', client: 'cli', isCli: true, cwd: project, model: 'claude-opus-4' },
      [antigravityChat]: { id: antigravityChat, label: 'Health check route', client: 'antigravity', cwd: project },
      'codex-install-docs': { id: 'codex-install-docs', label: 'Document the install folder', client: 'codex', cwd: project },
    },
    convo: { chat: antigravityChat },
    status: {
      [claudeChat]: { state: 'idle', status: 'idle', step: '', note: 'Reader 41 ms → 12 ms, tests pass', at: now - 8 * 60_000, stopped: false },
      [antigravityChat]: { state: 'idle', status: 'done', step: '', note: 'Health route added', at: now - 30 * 60_000, stopped: false },
    },
  };
  const file = path.join(root, 'demo-state.json');
  writeFileSync(file, JSON.stringify(seed));
  console.log(file);
}

// The live agents: one working in a terminal, one in an editor waiting for a permission.
const demoAgents = () => [
  {
    hello: { id: parserAgent, label: 'Refactor the parser', model: 'opus', cwd: `${project}/server`, client: 'cli', isCli: true, hookControlled: true, active: 1 },
    progress: { from: parserAgent, status: 'working', step: 'Bash', note: 'ctest --test-dir build -R parser' },
  },
  {
    hello: { id: 'agent-docs', label: 'Update the docs', model: 'sonnet', cwd: project, client: 'claude-vscode', active: 0, uiBridge: true },
    progress: { from: 'agent-docs', status: 'needs-input', step: 'permission_prompt', note: 'Allow editing README.md?' },
  },
];

async function runAgents(root) {
  const agents = demoAgents();
  // The working agent's transcript, as Claude Code's hooks would report it.
  agents[0].hello.transcriptPath = path.join(root, 'home', '.claude', 'projects', claudeProjectName(project), `${parserAgent}.jsonl`);
  const liveFile = path.join(root, 'server', 'live.json');
  let misses = 0;
  let everAnswered = false;
  while (misses < (everAnswered ? goneAfterMisses : startMisses)) {
    const live = readLive(liveFile);
    let answered = false;
    if (live) {
      for (const agent of agents) {
        const hello = await request(live.port, live.token, 'POST', '/api/hello', agent.hello, 3000);
        if (hello.status !== 200) continue;
        answered = true;
        await request(live.port, live.token, 'POST', '/api/progress', agent.progress, 3000);
        // Messages sent from the page: taken, and said so.
        for (const run of Array.isArray(hello.json?.runs) ? hello.json.runs : []) {
          const id = run?.flow?.delivery;
          if (typeof id === 'string') {
            await request(live.port, live.token, 'POST', '/api/progress', { from: agent.hello.id, step: id, status: 'delivered', note: '' }, 3000);
          }
        }
      }
    }
    misses = answered ? 0 : misses + 1;
    if (answered) everAnswered = true;
    // Until the server first answers, look again soon.
    await delay(everAnswered ? helloEveryMs : 300);
  }
}

const [command, root] = process.argv.slice(2);
if (root) {
  project = path.join(path.resolve(root), 'home', 'corvane');
  mkdirSync(path.join(project, 'server'), { recursive: true });
}
if (command === 'prepare' && root) prepare(path.resolve(root));
else if (command === 'agents' && root) await runAgents(path.resolve(root));
else {
  console.error('usage: node tools/demo.mjs prepare|agents R');
  process.exit(2);
}
