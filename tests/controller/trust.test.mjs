// Whom the controller trusts: the token goes only to a listener that proves it holds it, the lock
// names its controller exactly (a stale lock naming a live process of another program neither
// blocks `open` nor gets that process ended), and the state document tells the first-run page how
// to connect Claude Code.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { existsSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { liveServer } from '../../cli/lib/api.mjs';
import { lockOwner } from '../../cli/lib/lock.mjs';
import { alive, freePort, worldMaker, waitUntil, writeScript } from './support.mjs';

const world = worldMaker();
const sleepers = [];
after(() => {
  for (const sleeper of sleepers) sleeper.kill('SIGKILL');
});

const token = 'Tok3nOfTheRealServer0123456789ab';

// A listener on the port live.json names. answer(nonce) gives the proof it sends back (or a status
// to fail with); every request is recorded, so a test can tell whether the token reached it.
async function fakeListener(answer) {
  const seen = [];
  const server = http.createServer((request, response) => {
    seen.push({ url: request.url, headers: request.headers });
    const url = new URL(request.url, 'http://127.0.0.1');
    if (url.pathname === '/api/proof') {
      const proof = answer(url.searchParams.get('n') ?? '');
      if (typeof proof === 'number') return response.writeHead(proof).end('no');
      response.writeHead(200, { 'content-type': 'application/json; charset=utf-8' });
      return response.end(JSON.stringify({ proof }));
    }
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ state: { sessions: [], savedChats: {} } }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, seen, port: server.address().port, tokenSeen: () => seen.some((r) => JSON.stringify(r).includes(token)) };
}

const hmac = (key, nonce) => createHmac('sha256', key).update(`corvane-proof:${nonce}`).digest('hex');

describe('the proof before the token', () => {
  test('only a listener that answers the proof gets the token', async () => {
    const w = world();
    const liveFile = path.join(w.serverDir, 'live.json');
    const cases = [
      ['the right proof', (n) => hmac(token, n), true],
      ['a proof made with another token', (n) => hmac('AnotherTokenAltogether0000', n), false],
      ['a proof of another nonce', () => hmac(token, '0'.repeat(32)), false],
      ['an upper-case proof', (n) => hmac(token, n).toUpperCase(), false],
      ['a short proof', (n) => hmac(token, n).slice(0, 63), false],
      ['no proof route (404)', () => 404, false],
      ['a bare 200 with nothing', () => '', false],
    ];
    for (const [name, answer, trusted] of cases) {
      const fake = await fakeListener(answer);
      try {
        writeFileSync(liveFile, JSON.stringify({ port: fake.port, token, pid: 0 }));
        const found = await liveServer(liveFile);
        assert.equal(Boolean(found), trusted, name);
        const proofs = fake.seen.filter((r) => r.url.startsWith('/api/proof?n='));
        assert.equal(proofs.length, 1, name);
        assert.match(proofs[0].url, /^\/api\/proof\?n=[0-9a-f]{32}$/, name);
        assert.ok(!JSON.stringify(proofs[0]).includes(token), `${name}: the proof request carries no token`);
        assert.equal(fake.tokenSeen(), trusted, `${name}: the token only after the proof`);
      } finally {
        fake.server.close();
      }
    }
  });

  test('status, stop and open treat a stranger on the stale port as no server and send it nothing', async () => {
    const w = world();
    const fake = await fakeListener(() => 404);
    try {
      writeFileSync(path.join(w.serverDir, 'live.json'), JSON.stringify({ port: fake.port, token, pid: 0 }));
      const status = await w.command(['status']);
      assert.equal(status.code, 3, status.stdout);
      assert.match((await w.command(['stop'])).stdout, /^not running$/m);
      const opened = await w.command(['open', '--port', String(await freePort())]);
      assert.equal(opened.code, 0, opened.stderr);
      assert.notEqual(w.live().port, fake.port, 'a server of its own');
      assert.ok(!fake.tokenSeen(), 'the stranger never saw the token');
      assert.match((await w.command(['stop'])).stdout, /^stopped$/m);
    } finally {
      fake.server.close();
    }
  });
});

describe('the lock', () => {
  // A live process that is not Corvane's: the test's own sleeper.
  function sleeper() {
    const child = spawn('sleep', ['300'], { stdio: 'ignore' });
    sleepers.push(child);
    return child.pid;
  }
  const lockFile = (w) => path.join(w.serverDir, 'controller.pid');
  const lockOf = (pid, extra = {}) => JSON.stringify({ pid, start: '1', nonce: 'f'.repeat(32), ...extra });

  test('a stale lock naming a live process of another program: open works, stop ends only Corvane', async () => {
    const w = world();
    const other = sleeper();
    // pid 1 (always alive, never ours) and a live process with another start time; a bare pid
    // (an older controller's lock) left behind long ago.
    for (const stale of [lockOf(1), lockOf(other), String(other)]) {
      writeFileSync(lockFile(w), stale);
      if (/^\d+$/.test(stale)) utimesSync(lockFile(w), new Date(0), new Date(0));
      const opened = await w.command(['open', '--port', String(await freePort())]);
      assert.equal(opened.code, 0, `${stale}: ${opened.stderr}`);
      const lock = JSON.parse(readFileSync(lockFile(w), 'utf8'));
      assert.notEqual(lock.pid, other);
      assert.match(lock.start, /^\d+$/, 'the start time is recorded');
      assert.match(lock.nonce, /^[0-9a-f]{32}$/);
      const state = await w.snapshot();
      assert.deepEqual([state.controller.pid, state.controller.lock], [lock.pid, lock.nonce], 'the controller answers for its lock');
      const stopped = await w.command(['stop']);
      assert.match(stopped.stdout, /^stopped$/m, stopped.stderr);
      assert.ok(!alive(lock.pid));
      assert.ok(alive(other) && alive(1), 'nothing else was ended');
    }
  });

  test('stop never ends a process the lock names but nothing shows to be the controller', async () => {
    const w = world();
    const other = sleeper();
    // Another start time and no server: nothing to stop.
    writeFileSync(lockFile(w), lockOf(other));
    assert.match((await w.command(['stop'])).stdout, /^not running$/m);
    // No start time to compare (as on Windows) and a fresh lock: held, but not shown to be ours.
    writeFileSync(lockFile(w), lockOf(other, { start: '' }));
    const refused = await w.command(['stop']);
    assert.equal(refused.code, 1);
    assert.match(refused.stderr, new RegExp(`process ${other} holds the lock but cannot be shown to be Corvane's controller`));
    // An orphaned server and a stale lock: the server is asked to quit, the other process stays.
    rmSync(lockFile(w));
    const serve = w.serve(['--port', String(await freePort())]);
    await serve.waitForLine(/^page: /);
    const server = w.live().pid;
    serve.child.kill('SIGKILL');
    await serve.exited;
    writeFileSync(lockFile(w), lockOf(other));
    const stopped = await w.command(['stop']);
    assert.match(stopped.stdout, /^stopped$/m, stopped.stderr);
    await waitUntil(() => !alive(server), 'the orphaned server to quit');
    assert.ok(alive(other));
  });
});

describe('a controller that does not stop when asked', () => {
  test('is ended by force only after it was asked, its lock removed and its server asked to quit', async () => {
    const w = world();
    const opened = await w.command(['open', '--port', String(await freePort())]);
    assert.equal(opened.code, 0, opened.stderr);
    const lock = JSON.parse(readFileSync(path.join(w.serverDir, 'controller.pid'), 'utf8'));
    const server = w.live().pid;
    // A controller that cannot act (stopped): neither the request through its server nor SIGTERM
    // reaches it, so it cannot remove its lock itself, as a controller ended by force on Windows.
    process.kill(lock.pid, 'SIGSTOP');
    const started = Date.now();
    const stopped = await w.command(['stop'], { timeoutMs: 60_000 });
    assert.match(stopped.stdout, /^stopped$/m, stopped.stderr);
    assert.ok(Date.now() - started >= 25_000, 'asked twice, waiting each time, before the force');
    assert.ok(!alive(lock.pid));
    assert.ok(!existsSync(path.join(w.serverDir, 'controller.pid')), 'the lock is removed');
    await waitUntil(() => !alive(server), 'its server to quit');
  });
});

describe('the lock without a start time (as on Windows)', () => {
  test('the controller answering for its nonce proves it; otherwise only a fresh lock counts, unproven', () => {
    const w = world();
    const file = path.join(w.serverDir, 'controller.pid');
    const child = spawn('sleep', ['300'], { stdio: 'ignore' });
    sleepers.push(child);
    const nonce = 'a'.repeat(32);
    writeFileSync(file, JSON.stringify({ pid: child.pid, start: '', nonce }));
    const answering = { controller: { pid: child.pid, lock: nonce } };
    assert.deepEqual(lockOwner(file, answering), { pid: child.pid, proven: true });
    assert.deepEqual(lockOwner(file, { controller: { pid: child.pid, lock: 'b'.repeat(32) } }), { pid: child.pid, proven: false });
    assert.deepEqual(lockOwner(file, { controller: { pid: 1, lock: nonce } }), { pid: child.pid, proven: false });
    utimesSync(file, new Date(0), new Date(0));
    assert.equal(lockOwner(file), null, 'a lock nobody keeps fresh is left behind');
    assert.deepEqual(lockOwner(file, answering), { pid: child.pid, proven: true });
    child.kill('SIGKILL');
  });
});

describe('the first-run facts', () => {
  test('"setup" says whether the hooks are installed and the command that installs them', async () => {
    const w = world();
    writeScript(path.join(w.root, 'app', 'bin', 'corvane_hook'), 'exit 0');
    const config = path.join(w.home, '.claude');
    const setupOfAStart = async () => {
      const serve = w.serve(['--port', String(await freePort()), '--no-shell']);
      await serve.waitForLine(/^page: /);
      const { setup } = await waitUntil(() => w.snapshot(), 'the first state');
      serve.child.kill('SIGINT');
      assert.equal(await serve.exited, 0);
      return setup;
    };
    const first = await setupOfAStart();
    assert.equal(first.hooks, 'not installed');
    assert.match(first.command, /^node "[^"]+\/cli\/corvane\.mjs" hooks install --root "[^"]+\/R"$/);
    const installed = spawnSync(process.execPath, [w.script, 'hooks', 'install', ...w.rootArgs], { env: w.env(), encoding: 'utf8' });
    assert.equal(installed.status, 0, installed.stderr);
    assert.equal((await setupOfAStart()).hooks, 'installed');
    const settingsFile = path.join(config, 'settings.json');
    const settings = JSON.parse(readFileSync(settingsFile, 'utf8'));
    delete settings.hooks.Stop;
    writeFileSync(settingsFile, JSON.stringify(settings));
    assert.equal((await setupOfAStart()).hooks, 'partly installed');
  });
});
