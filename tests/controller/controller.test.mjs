// The controller through its command line, against the real server in temporary install folders
// with a throwaway home: open, serve, stop and status, restarts, forwarded operations.
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { describe, test } from 'node:test';
import { alive, freePort, worldMaker, waitUntil, writeScript } from './support.mjs';

const world = worldMaker();

describe('open, status and stop', () => {
  test('a second open shows the same server; stop ends the controller and the server', async () => {
    const w = world();
    const port = String(await freePort());
    const [first, second] = await Promise.all([
      w.command(['open', '--port', port]),
      w.command(['open', '--port', port]),
    ]);
    assert.equal(first.code, 0, first.stderr);
    assert.equal(second.code, 0, second.stderr);
    // What open prints may go into an agent's conversation: the address, never the token.
    const address = first.stdout.match(/^page: (http:\/\/127\.0\.0\.1:\d+\/)$/m)?.[1];
    assert.ok(address, first.stdout);
    assert.match(second.stdout, new RegExp(`^page: ${address.replace(/[?.]/g, '\\$&')}$`, 'm'));
    assert.match(first.stdout, /--with-token` prints the address with its token/, 'no shell here');
    const live = w.live();
    for (const output of [first, second]) assert.ok(!(output.stdout + output.stderr).includes(live.token));

    const third = await w.command(['open', '--with-token']);
    assert.ok(third.stdout.includes(`page: ${address}?t=${live.token}`), 'asked for, the whole address');
    // What Claude Code's /corvane runs: nothing that tells the agent how to get the token either.
    const fromAgent = await w.command(['open', '--this-claude-chat'], { env: { CLAUDE_CODE_SESSION_ID: 'agent-chat' } });
    assert.equal(fromAgent.code, 0, fromAgent.stderr);
    assert.match(fromAgent.stdout, /^no desktop shell at .*: no window was opened$/m);
    assert.ok(!/token/.test(fromAgent.stdout + fromAgent.stderr), fromAgent.stdout);
    const controllerPid = JSON.parse(readFileSync(path.join(w.serverDir, 'controller.pid'), 'utf8')).pid;
    assert.ok(alive(live.pid) && alive(controllerPid));
    assert.match(readFileSync(path.join(w.serverDir, 'controller.log'), 'utf8'), /page: http/);

    await w.api('POST', '/api/hello', { id: 'agent-1', label: 'One', claimed: 1 });
    const status = await w.command(['status']);
    assert.equal(status.code, 0);
    assert.match(status.stdout, new RegExp(`^running: ${address.replace(/[?.]/g, '\\$&')}$`, 'm'));
    assert.ok(!status.stdout.includes(live.token));
    assert.match(status.stdout, new RegExp(`^server pid: ${live.pid}$`, 'm'));
    assert.match(status.stdout, /^live sessions: 1$/m);
    assert.match(status.stdout, /^saved chats: 1$/m);

    const stop = await w.command(['stop']);
    assert.equal(stop.code, 0, stop.stderr);
    assert.match(stop.stdout, /^stopped$/m);
    assert.ok(!alive(live.pid), 'the server ended');
    await waitUntil(() => !alive(controllerPid), 'the controller to end', 5000);
    assert.ok(!existsSync(path.join(w.serverDir, 'controller.pid')));
    const after = await w.command(['status']);
    assert.equal(after.code, 3);
    assert.match(after.stdout, /^not running$/m);
    assert.match((await w.command(['stop'])).stdout, /^not running$/m);
  });

  test('open replaces a server whose controller is gone', async () => {
    const w = world();
    const serve = w.serve(['--port', String(await freePort())]);
    await serve.waitForLine(/^page: /);
    const orphan = w.live().pid;
    serve.child.kill('SIGKILL');
    await serve.exited;
    assert.equal((await w.api('GET', '/api/health')).status, 200, 'the server outlives its controller');
    const opened = await w.command(['open']);
    assert.equal(opened.code, 0, opened.stderr);
    await waitUntil(() => !alive(orphan), 'the orphaned server to quit', 5000);
    assert.notEqual(w.live().pid, orphan);
    assert.match((await w.command(['status'])).stdout, /^controller pid: \d+$/m);
    assert.match((await w.command(['stop'])).stdout, /^stopped$/m);
  });

  test('a second serve for the same folder refuses to start', async () => {
    const w = world();
    const serve = w.serve(['--port', String(await freePort())]);
    const [, address] = await serve.waitForLine(/^page: (.*)\?t=/);
    const second = await w.command(['serve']);
    assert.equal(second.code, 1);
    assert.match(second.stderr, /a controller already runs for .* \(process \d+\): /);
    assert.ok(second.stderr.includes(address), 'it names the running one');
    assert.ok(!second.stderr.includes(w.live().token));
    serve.child.kill('SIGINT');
    assert.equal(await serve.exited, 0);
  });

  test('bad input is refused with a clear message', async () => {
    const w = world();
    for (const [args, message] of [
      [['serve', '--port', '70000'], /bad --port 70000/],
      [['open', '--port', 'x'], /bad --port x/],
      [['frobnicate'], /unknown command frobnicate/],
      [['serve', '--state'], /--state needs a value/],
      [['serve', '--state', path.join(w.dir, 'missing.json')], /cannot read --state/],
    ]) {
      const result = await w.command(args);
      assert.equal(result.code, 2, args.join(' '));
      assert.match(result.stderr, message);
    }
    const token = await w.command(['serve'], { env: { CORVANE_TOKEN: 'short' } });
    assert.match(token.stderr, /CORVANE_TOKEN must be 16 to 200 letters or digits/);
  });
});

describe('serve', () => {
  test('Ctrl-C asks the server to quit, ends the shell it started and exits 0', async () => {
    const w = world();
    // A stand-in for the desktop shell that records its process id and waits.
    const shellPid = path.join(w.dir, 'shell.pid');
    writeScript(path.join(w.root, 'app', 'bin', 'corvane'), `echo $$ > '${shellPid}'\nexec sleep 300`);
    const serve = w.serve(['--port', String(await freePort())], { env: { DISPLAY: ':77' } });
    await serve.waitForLine(/^page: /);
    const server = w.live().pid;
    const shell = Number(await waitUntil(() => existsSync(shellPid) && readFileSync(shellPid, 'utf8').trim(), 'the shell'));
    assert.ok(alive(shell));
    serve.child.kill('SIGINT');
    assert.equal(await serve.exited, 0);
    assert.equal(serve.lines.at(-1), 'stopped');
    await waitUntil(() => !alive(server) && !alive(shell), 'the server and the shell to end', 5000);
  });

  test('a server that never starts is tried a few times, then serve gives up with status 1', async () => {
    const w = world();
    // Not a program at all: the start itself fails.
    writeFileSync(path.join(w.root, 'app', 'bin', 'corvane_server'), 'not a program');
    chmodSync(path.join(w.root, 'app', 'bin', 'corvane_server'), 0o644);
    const serve = w.serve(['--port', String(await freePort())]);
    assert.equal(await serve.exited, 1);
    assert.equal(serve.lines.filter((line) => /^cannot start /.test(line)).length, 5, serve.lines.join('\n'));
    assert.ok(serve.lines.some((line) => /giving up$/.test(line)));
    assert.ok(!existsSync(path.join(w.serverDir, 'controller.pid')), 'the lock is released');
  });

  test('a killed server is started again with the same address and the state kept', async () => {
    const w = world();
    const seed = path.join(w.dir, 'seed.json');
    writeFileSync(seed, JSON.stringify({ savedChats: { kept: { id: 'kept', label: 'Kept chat', client: 'codex' } } }));
    const serve = w.serve(['--port', String(await freePort()), '--state', seed]);
    const [, address] = await serve.waitForLine(/^page: (.*)$/);
    await w.api('POST', '/api/op', { op: { op: 'open-chat', session: 'kept' }, wait: true });
    await w.api('POST', '/api/progress', { from: 'kept', step: 'Bash', status: 'needs-input', note: 'Allow ls?' });
    await waitUntil(async () => (await w.snapshot()).status?.kept?.state === 'needs-input', 'the status');
    // A message waiting in the server's queue when it dies.
    const agent = { id: 'waiting-agent', label: 'Waiting' };
    await w.api('POST', '/api/hello', agent);
    await w.api('POST', '/api/op', { op: { op: 'say', session: 'waiting-agent', text: 'still there?', id: 'w1' }, wait: true });
    await waitUntil(async () => (await w.snapshot()).deliveries?.['waiting-agent']?.[0]?.state === 'queued', 'queued');
    const before = w.live();
    process.kill(before.pid, 'SIGKILL');
    const [, again] = await serve.waitForLine(/^server restarted, page: (.*)$/, 15_000);
    assert.equal(again, address, 'same port and token');
    assert.notEqual(w.live().pid, before.pid);
    const state = await waitUntil(async () => {
      const snapshot = await w.snapshot();
      return snapshot?.convo?.chat === 'kept' && snapshot;
    }, 'the state document on the new server');
    assert.equal(state.status.kept.state, 'needs-input');
    assert.equal(state.status.kept.note, 'Allow ls?');
    assert.equal(state.savedChats.kept.label, 'Kept chat');
    assert.ok(!JSON.stringify(state).includes('"runs"'), 'what is handed to agents stays out of the document');
    const { runs } = (await w.api('POST', '/api/hello', agent)).json;
    assert.deepEqual(runs.map((run) => [run.task, run.flow.delivery]), [['still there?', 'w1']], 'queued again after the restart');
    serve.child.kill('SIGINT');
    assert.equal(await serve.exited, 0);

    // The controller file keeps the same for the next run.
    const kept = JSON.parse(readFileSync(path.join(w.serverDir, 'controller.json'), 'utf8')).kept;
    assert.equal(kept.convo.chat, 'kept');
    assert.equal(kept.status.kept.state, 'needs-input');
    const next = w.serve(['--port', String(await freePort())]);
    await next.waitForLine(/^page: /);
    const snapshot = await waitUntil(() => w.snapshot(), 'the first state');
    assert.equal(snapshot.convo.chat, 'kept');
    assert.equal(snapshot.status.kept.note, 'Allow ls?');
    next.child.kill('SIGTERM');
    assert.equal(await next.exited, 0);
  });
});

describe('forwarded operations', () => {
  let w;
  let serve;
  const op = async (body) => {
    const answer = await w.api('POST', '/api/op', { op: body, wait: true });
    assert.equal(answer.status, 200, answer.body);
    return answer.json.state;
  };
  const deliveries = (state, chat) => state?.deliveries?.[chat] ?? [];

  test('start', async () => {
    w = world();
    const seed = path.join(w.dir, 'seed.json');
    writeFileSync(seed, JSON.stringify({
      savedChats: {
        'codex-chat': { id: 'codex-chat', label: 'Codex chat', client: 'codex' },
        'doomed': { id: 'doomed', label: 'To delete', client: 'codex' },
      },
      chats: { doomed: 2 },
    }));
    serve = w.serve(['--port', String(await freePort()), '--state', seed]);
    await serve.waitForLine(/^page: /);
    await waitUntil(() => w.snapshot(), 'the first state document');
  });

  test("a say to a live agent is queued, reaches the agent's next hello and is then delivered", async () => {
    const agent = { id: 'live-agent', label: 'Live agent', active: 1 };
    await w.api('POST', '/api/hello', agent);
    let state = await op({ op: 'say', session: 'live-agent', text: '  please run the tests  ', id: 'msg1', files: ['/tmp/a.txt'] });
    await waitUntil(async () => deliveries(state = await w.snapshot(), 'live-agent')[0]?.state === 'queued', 'queued').catch((error) => {
      throw new Error(`${error.message}\n${JSON.stringify(state?.deliveries)}\n${serve.lines.join('\n')}`);
    });
    assert.equal(deliveries(state, 'live-agent')[0].text, 'please run the tests');
    const { runs } = (await w.api('POST', '/api/hello', agent)).json;
    assert.equal(runs.length, 1);
    assert.equal(runs[0].task, 'please run the tests');
    assert.match(runs[0].text, /^please run the tests\n\nAttached files .*\n- \/tmp\/a\.txt$/s);
    assert.deepEqual(runs[0].flow, { delivery: 'msg1', files: ['/tmp/a.txt'], kind: 'say' });
    // The agent says it took it.
    await w.api('POST', '/api/progress', { from: 'live-agent', step: 'msg1', status: 'delivered', note: '' });
    await waitUntil(async () => deliveries(await w.snapshot(), 'live-agent')[0]?.state === 'delivered', 'delivered');
  });

  test('an agent that goes back to work with the message as its note has taken it', async () => {
    const agent = { id: 'hooked-agent', label: 'Hooked', active: 1, hookControlled: true };
    await w.api('POST', '/api/hello', agent);
    await op({ op: 'say', session: 'hooked-agent', text: 'first line of the message\nand more', id: 'msg2' });
    await w.api('POST', '/api/progress', { from: 'hooked-agent', step: '', status: 'working', note: 'first line of…' });
    const state = await waitUntil(async () => {
      const snapshot = await w.snapshot();
      return deliveries(snapshot, 'hooked-agent')[0]?.state === 'delivered' && snapshot;
    }, 'delivered');
    assert.equal(state.status['hooked-agent'].state, 'working');
  });

  test('a hooked Claude Code session takes a message at its Stop, and it shows as delivered', async (t) => {
    const hook = process.env.CORVANE_HOOK_BINARY || '';
    if (!hook || !existsSync(hook)) return t.skip('no corvane_hook binary named by CORVANE_HOOK_BINARY');
    const session = '5d0c6a2e-8f3b-4c1d-9e7a-6b5c4d3e2f10';
    const runHook = (payload) => {
      const result = spawnSync(hook, [], {
        input: JSON.stringify({ session_id: session, cwd: w.dir, transcript_path: '', ...payload }),
        encoding: 'utf8',
        env: w.env({ CORVANE_LIVE_FILE: path.join(w.serverDir, 'live.json'), CLAUDE_CODE_ENTRYPOINT: 'cli' }),
        timeout: 10_000,
      });
      assert.equal(result.status, 0, result.stderr);
      return result.stdout;
    };
    runHook({ hook_event_name: 'UserPromptSubmit', prompt: 'fix the build' });
    await waitUntil(async () => (await w.snapshot()).sessions.some((entry) => entry.id === session), 'the hooked session');
    await op({ op: 'say', session, text: 'please also update the README', id: 'msgH' });
    await waitUntil(async () => deliveries(await w.snapshot(), session)[0]?.state === 'queued', 'queued');
    const output = JSON.parse(runHook({ hook_event_name: 'Stop', stop_hook_active: false, last_assistant_message: 'Built.' }));
    assert.equal(output.hookSpecificOutput.hookEventName, 'Stop');
    assert.match(output.hookSpecificOutput.additionalContext, /^The user sent this from the Corvane page: please also update the README/);
    await waitUntil(async () => deliveries(await w.snapshot(), session)[0]?.state === 'delivered', 'delivered');
  });

  test('a run goes to the live agent with its model', async () => {
    const agent = { id: 'run-agent', label: 'Runner' };
    await w.api('POST', '/api/hello', agent);
    await op({ op: 'run', task: 'write the notes', targets: [{ id: 'run-agent' }], model: 'opus', files: [] });
    await waitUntil(async () => deliveries(await w.snapshot(), 'run-agent')[0]?.state === 'queued', 'queued');
    const { runs } = (await w.api('POST', '/api/hello', agent)).json;
    assert.equal(runs.length, 1);
    assert.equal(runs[0].model, 'opus');
    assert.equal(runs[0].task, 'write the notes');
    assert.equal(runs[0].flow.kind, 'run');
  });

  test('a say to a chat that nothing can take messages for says so', async () => {
    await op({ op: 'say', session: 'codex-chat', text: 'hello?', id: 'msg3' });
    const state = await waitUntil(async () => {
      const snapshot = await w.snapshot();
      return deliveries(snapshot, 'codex-chat')[0] && snapshot;
    }, 'the delivery');
    const [delivery] = deliveries(state, 'codex-chat');
    assert.equal(delivery.state, 'undeliverable');
    assert.match(delivery.note, /Open it in its app/);
  });

  test('progress reports become each chat status in the snapshot', async () => {
    for (const [status, state] of [['working', 'working'], ['needs-input', 'needs-input'], ['idle', 'idle'], ['ended', 'ended']]) {
      await w.api('POST', '/api/progress', { from: 'codex-chat', step: 'Edit', status, note: `now ${status}` });
      const entry = await waitUntil(async () => {
        const found = (await w.snapshot()).status?.['codex-chat'];
        return found?.note === `now ${status}` && found;
      }, `status ${status}`);
      assert.equal(entry.state, state);
      assert.equal(entry.step, 'Edit');
    }
  });

  test('open-chat and delete-chat change the document and the kept file', async () => {
    let state = await op({ op: 'open-chat', session: 'doomed' });
    assert.equal(state.convo.chat, 'doomed');
    state = await op({ op: 'delete-chat', session: 'doomed' });
    assert.equal(state.convo.chat, '');
    assert.ok(!('doomed' in state.savedChats));
    assert.ok(!('doomed' in state.chats));
    const kept = JSON.parse(readFileSync(path.join(w.serverDir, 'controller.json'), 'utf8')).kept;
    assert.ok(!('doomed' in kept.savedChats) && !('doomed' in kept.chats));
    await serve.waitForLine(/^deleted chat doomed$/);
  });

  test('connect installs the Claude Code hooks into the home, and says how it went', async (t) => {
    const hook = process.env.CORVANE_HOOK_BINARY || '';
    if (!hook || !existsSync(hook)) return t.skip('no corvane_hook binary named by CORVANE_HOOK_BINARY');
    const settingsFile = path.join(w.home, '.claude', 'settings.json');
    // Without a connector in the install, nothing is changed and the page hears why.
    let state = await op({ op: 'connect', session: 'found-session' });
    state = await waitUntil(async () => {
      const snapshot = await w.snapshot();
      return snapshot.connect && snapshot;
    }, 'the outcome');
    assert.equal(state.connect.state, 'failed');
    assert.equal(state.connect.session, 'found-session');
    assert.match(state.connect.note, /^The hooks were not installed: no connector at /);
    assert.ok(!existsSync(settingsFile));

    const connector = path.join(w.root, 'app', 'bin', 'corvane_hook');
    copyFileSync(hook, connector);
    chmodSync(connector, 0o755);
    mkdirSync(path.dirname(settingsFile), { recursive: true });
    writeFileSync(settingsFile, JSON.stringify({ theme: 'dark' }));
    const before = state.connect.at;
    state = await op({ op: 'connect', session: 'found-session' });
    state = await waitUntil(async () => {
      const snapshot = await w.snapshot();
      return snapshot.connect?.at !== before && snapshot;
    }, 'the second outcome');
    assert.equal(state.connect.state, 'connected', state.connect.note);
    assert.match(state.connect.note, /^installed the Claude Code hooks in .*settings\.json .*report from their next step\.$/);
    const settings = JSON.parse(readFileSync(settingsFile, 'utf8'));
    assert.equal(settings.theme, 'dark');
    assert.ok(JSON.stringify(settings.hooks).includes(connector), JSON.stringify(settings.hooks));
    assert.ok(existsSync(path.join(w.home, '.claude', 'commands', 'corvane.md')));
    assert.equal(state.setup.hooks, 'installed');
    await serve.waitForLine(/^connect: connected: /);
  });

  test('unknown operations are logged and the controller goes on', async () => {
    await w.api('POST', '/api/op', { op: { op: 'frobnicate', x: 1 }, rev: 4 });
    await serve.waitForLine(/^operation not carried out \(rev 4\): \{"op":"frobnicate","x":1\}$/);
    await w.api('POST', '/api/op', { op: 'say' });
    await serve.waitForLine(/^operation not carried out: "say"$/);
    assert.equal((await w.api('GET', '/api/health')).status, 200);
  });

  test('Antigravity chats go through its prompt endpoint', async (t) => {
    const prompts = [];
    const endpoint = http.createServer((request, response) => {
      let body = '';
      request.on('data', (chunk) => (body += chunk));
      request.on('end', () => {
        prompts.push({ url: request.url, body });
        response.writeHead(200, { 'content-type': 'application/json' }).end('{}');
      });
    });
    const listening = await new Promise((resolve) => {
      endpoint.once('error', () => resolve(false));
      endpoint.listen(9334, '127.0.0.1', () => resolve(true));
    });
    if (!listening) {
      t.skip('port 9334 (the Antigravity endpoint) is taken');
      return;
    }
    try {
      await w.api('POST', '/api/hello', { id: 'agy-chat', label: 'Antigravity', client: 'antigravity' });
      await op({ op: 'say', session: 'agy-chat', text: 'add a test', id: 'msg4' });
      const delivery = await waitUntil(async () => deliveries(await w.snapshot(), 'agy-chat')[0], 'the delivery');
      assert.equal(delivery.state, 'delivered');
      assert.equal(prompts.length, 1);
      assert.match(prompts[0].url, /^\/session\/agy-chat\/prompt/);
      assert.match(prompts[0].body, /add a test/);
    } finally {
      endpoint.close();
    }
  });

  test('stop', async () => {
    serve.child.kill('SIGINT');
    assert.equal(await serve.exited, 0);
  });
});
