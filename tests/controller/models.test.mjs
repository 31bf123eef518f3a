// The model script run as the server runs it, against a small fake of the API's model list on
// loopback.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { repoRoot } from './support.mjs';

const script = path.join(repoRoot, 'cli', 'run-local.mjs');
const aliases = ['opus', 'sonnet', 'haiku', 'opusplan', 'sonnet[1m]'];
let api;
let base;
const seen = [];
// What the fake answers, by the path it is asked for.
let answer = () => ({ status: 404, body: '' });

before(async () => {
  api = http.createServer((request, response) => {
    seen.push({ url: request.url, headers: request.headers });
    const { status, body, hang } = answer(new URL(request.url, 'http://x'));
    if (hang) return;
    response.writeHead(status, { 'content-type': 'application/json' }).end(body);
  });
  await new Promise((resolve) => api.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${api.address().port}`;
});
after(() => {
  api.closeAllConnections?.();
  api.close();
});

// This process's environment without the API settings a developer may have.
const inherited = Object.fromEntries(
  Object.entries(process.env).filter(([name]) => !/^(ANTHROPIC_|CORVANE_MODELS_)/.test(name)),
);

function run(args, env) {
  const home = mkdtempSync(path.join(tmpdir(), 'corvane-models-'));
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(process.execPath, [script, ...args], {
      env: { ...inherited, HOME: home, USERPROFILE: home, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.on('close', (code) => {
      const cacheFile = path.join(home, '.corvane', 'models-cache.json');
      const cache = existsSync(cacheFile) ? JSON.parse(readFileSync(cacheFile, 'utf8')) : null;
      rmSync(home, { recursive: true, force: true });
      resolve({ code, list: JSON.parse(stdout), cache, ms: Date.now() - started });
    });
  });
}

const ids = (list) => list.map((model) => model.id);

test('without --refresh or without a key it prints the aliases and asks nobody', async () => {
  seen.length = 0;
  for (const [args, env] of [
    [['--models', '--json'], { ANTHROPIC_API_KEY: 'k', ANTHROPIC_BASE_URL: base }],
    [['--models', '--json', '--refresh'], { ANTHROPIC_BASE_URL: base }],
  ]) {
    const { code, list, cache } = await run(args, env);
    assert.equal(code, 0);
    assert.deepEqual(ids(list), aliases);
    assert.ok(list.every((model) => typeof model.label === 'string' && model.label));
    assert.equal(cache, null);
  }
  assert.equal(seen.length, 0);
});

test('with --refresh and a key it adds every page of the API list and keeps it in the cache', async () => {
  seen.length = 0;
  answer = (url) => {
    if (url.pathname !== '/proxy/v1/models') return { status: 404, body: '' };
    const second = url.searchParams.get('after_id') === 'claude-b';
    const data = second
      ? [{ id: 'claude-c', display_name: 'Claude C' }, { id: 'opus', display_name: 'duplicate of an alias' }]
      : [{ id: 'claude-a', display_name: 'Claude A' }, { id: 'claude-b' }, { nothing: 1 }];
    return { status: 200, body: JSON.stringify({ data, has_more: !second, last_id: second ? 'claude-c' : 'claude-b' }) };
  };
  const { list, cache } = await run(['--models', '--json', '--refresh'], {
    ANTHROPIC_API_KEY: 'test-key',
    ANTHROPIC_BASE_URL: `${base}/proxy`,
  });
  assert.deepEqual(ids(list), [...aliases, 'claude-a', 'claude-b', 'claude-c']);
  assert.deepEqual(list.slice(-3).map((m) => m.label), ['Claude A', 'claude-b', 'Claude C']);
  assert.deepEqual(cache, list);
  assert.equal(seen.length, 2);
  assert.equal(seen[0].headers['x-api-key'], 'test-key');
  assert.equal(seen[0].headers['anthropic-version'], '2023-06-01');
});

test('an API that fails, answers nonsense or never answers leaves the aliases, in bounded time', async () => {
  for (const reply of [
    { status: 500, body: '{"error":"down"}' },
    { status: 200, body: 'not json' },
    { status: 200, body: '{"data":"nope"}' },
    { hang: true },
  ]) {
    answer = () => reply;
    const { code, list, cache, ms } = await run(['--models', '--json', '--refresh'], {
      ANTHROPIC_API_KEY: 'k',
      ANTHROPIC_BASE_URL: base,
      CORVANE_MODELS_TIMEOUT_MS: '800',
    });
    assert.equal(code, 0);
    assert.deepEqual(ids(list), aliases, JSON.stringify(reply));
    assert.equal(cache, null);
    assert.ok(ms < 5000, `took ${ms} ms`);
  }
});

test('an unreachable API and a bad base address leave the aliases', async () => {
  for (const url of ['http://127.0.0.1:1', 'not a url']) {
    const { list } = await run(['--models', '--json', '--refresh'], { ANTHROPIC_API_KEY: 'k', ANTHROPIC_BASE_URL: url });
    assert.deepEqual(ids(list), aliases);
  }
});
