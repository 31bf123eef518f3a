// What `open` and the controller tell instead of choosing silently: the port taken, CORVANE_PORT,
// a missing install folder, a window that fails at once (the missing WebView2 runtime), and the
// window asked to close (so it can save its place) when the controller stops it.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';
import { alive, freePort, worldMaker, waitUntil, writeScript } from './support.mjs';

const world = worldMaker();

describe('the port and the folder', () => {
  test('open says when the asked port was taken and which it took, and honours CORVANE_PORT', async () => {
    const w = world();
    const holder = net.createServer();
    const taken = await freePort();
    await new Promise((resolve) => holder.listen(taken, '127.0.0.1', resolve));
    try {
      const opened = await w.command(['open', '--port', String(taken)]);
      assert.equal(opened.code, 0, opened.stderr);
      const port = w.live().port;
      assert.notEqual(port, taken);
      assert.match(opened.stdout, new RegExp(`^port ${taken} was taken: the server listens on port ${port}$`, 'm'));
      const again = await w.command(['open', '--port', String(taken)]);
      assert.match(again.stdout, new RegExp(`^the running server listens on port ${port}, not ${taken}`, 'm'));
      assert.match((await w.command(['stop'])).stdout, /^stopped$/m);
    } finally {
      holder.close();
    }
    const wanted = await freePort();
    const fromEnv = await w.command(['open'], { env: { CORVANE_PORT: String(wanted) } });
    assert.equal(fromEnv.code, 0, fromEnv.stderr);
    assert.equal(w.live().port, wanted);
    assert.match(fromEnv.stdout, new RegExp(`^page: http://127\\.0\\.0\\.1:${wanted}/$`, 'm'));
    assert.doesNotMatch(fromEnv.stdout, /was taken/);
    assert.match((await w.command(['stop'])).stdout, /^stopped$/m);
    const bad = await w.command(['open'], { env: { CORVANE_PORT: 'eighty' } });
    assert.equal(bad.code, 2);
    assert.match(bad.stderr, /bad CORVANE_PORT eighty/);
  });

  test('open with a missing install folder says so and creates nothing', async () => {
    const w = world();
    const missing = path.join(w.dir, 'no-such', 'R');
    for (const command of ['open', 'stop', 'status']) {
      const result = await w.command([command, '--root', missing]);
      if (command === 'open') {
        assert.equal(result.code, 1);
        assert.match(result.stderr, /^corvane open: no Corvane install at .*no-such\/R \(no .*corvane_server\)$/m);
      }
      assert.ok(!existsSync(path.join(w.dir, 'no-such')), `${command} created nothing`);
    }
  });
});

describe('the window', () => {
  test('a window that fails at once is reported by open and in the log, with where the runtime is', async () => {
    const w = world();
    // A stand-in for the Windows shell without its runtime: a message on standard error, status 1.
    writeScript(path.join(w.root, 'app', 'bin', 'corvane'), 'echo "corvane: cannot start the webview (no WebView2 runtime)" >&2\nexit 1');
    const opened = await w.command(['open', '--port', String(await freePort())], { env: { DISPLAY: ':77' } });
    assert.equal(opened.code, 1, opened.stdout);
    assert.match(opened.stderr, /the window closed at once \(status 1\): corvane: cannot start the webview/);
    assert.match(opened.stderr, /"Evergreen" WebView2 runtime from https:\/\/developer\.microsoft\.com/);
    const log = readFileSync(path.join(w.serverDir, 'controller.log'), 'utf8');
    assert.match(log, /the window closed at once \(status 1\).*Evergreen/);
    // A shell that hands over to the window already open (status 0) is no failure.
    writeScript(path.join(w.root, 'app', 'bin', 'corvane'), 'exit 0');
    const handed = await w.command(['open'], { env: { DISPLAY: ':77' } });
    assert.equal(handed.code, 0, handed.stderr);
    assert.match(handed.stdout, /^opened the window$/m);
    assert.match((await w.command(['stop'])).stdout, /^stopped$/m);
  });

  test('stop asks the window to close and waits for it before any force', async () => {
    const w = world();
    const closed = path.join(w.dir, 'closed');
    const pidFile = path.join(w.dir, 'shell.pid');
    // A window that takes a moment to save its place when asked to close.
    writeScript(
      path.join(w.root, 'app', 'bin', 'corvane'),
      `echo $$ > '${pidFile}'\ntrap 'sleep 1; echo saved > "${closed}"; exit 0' TERM\nwhile :; do sleep 0.1; done`,
    );
    const opened = await w.command(['open', '--port', String(await freePort())], { env: { DISPLAY: ':77' } });
    assert.equal(opened.code, 0, opened.stderr);
    const shell = Number(await waitUntil(() => existsSync(pidFile) && readFileSync(pidFile, 'utf8').trim(), 'the window'));
    const stopped = await w.command(['stop']);
    assert.match(stopped.stdout, /^stopped$/m, stopped.stderr);
    assert.equal(readFileSync(closed, 'utf8').trim(), 'saved', 'the window closed by itself');
    assert.ok(!alive(shell));
  });
});
