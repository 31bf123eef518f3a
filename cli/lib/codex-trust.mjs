// Codex CLI's trust in hooks, recorded the way its own review records it. Codex runs a hook from
// hooks.json only once the user has trusted it: its TUI shows "Hooks need review" and, on "Trust
// all and continue", writes [hooks.state."<hooks.json>:<event>:<group>:<entry>"] trusted_hash =
// "sha256:…" into <CODEX_HOME>/config.toml through its app server. Here the same app server
// (`codex app-server`, JSON-RPC over standard input and output) lists the hooks with their
// current hashes (hooks/list) and records trust for Corvane's entries alone (config/batchWrite),
// so the bytes written are Codex's own. Every function gives an error as a value (a sentence)
// when Codex cannot be run or answers otherwise; nothing here throws.
import { spawn } from 'node:child_process';
import { realpathSync } from 'node:fs';

// One app-server conversation is a few requests on local files: well within this.
const appServerTimeoutMs = 30_000;
const clientInfo = { name: 'corvane', version: '1' };

function realPath(file) {
  try {
    return realpathSync(file);
  } catch {
    return file;
  }
}

// Runs `talk(request)` against a fresh `codex app-server` with CODEX_HOME = `home`, then ends it.
// Gives { value } or { error }.
async function withAppServer(home, program, talk) {
  let child;
  try {
    child = spawn(program, ['app-server'], {
      env: { ...process.env, CODEX_HOME: home },
      stdio: ['pipe', 'pipe', 'ignore'],
      shell: process.platform === 'win32',
    });
  } catch (error) {
    return { error: `cannot run ${program} (${error.message})` };
  }
  const pending = new Map();
  let nextId = 1;
  let buffer = '';
  let failure = null;
  const failAll = (why) => {
    failure ??= why;
    for (const { reject } of pending.values()) reject(new Error(failure));
    pending.clear();
  };
  child.on('error', (error) => failAll(`cannot run ${program} (${error.code || error.message})`));
  child.on('exit', () => failAll(`${program} app-server ended before it answered`));
  child.stdin.on('error', () => {});
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    let end;
    while ((end = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + 1);
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        continue;
      }
      const waiter = pending.get(message.id);
      if (!waiter || !('result' in message || 'error' in message)) continue;
      pending.delete(message.id);
      if (message.error) waiter.reject(new Error(message.error.message || JSON.stringify(message.error)));
      else waiter.resolve(message.result);
    }
  });
  const send = (message) => child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
  const request = (method, params) =>
    failure
      ? Promise.reject(new Error(failure))
      : new Promise((resolve, reject) => {
          const id = nextId++;
          pending.set(id, { resolve, reject });
          send({ id, method, params });
        });
  const timer = setTimeout(() => {
    failAll(`${program} app-server did not answer within ${appServerTimeoutMs / 1000} s`);
    child.kill();
  }, appServerTimeoutMs);
  try {
    await request('initialize', { clientInfo });
    send({ method: 'initialized' });
    return { value: await talk(request) };
  } catch (error) {
    return { error: error.message };
  } finally {
    clearTimeout(timer);
    child.stdin.end();
    if (child.exitCode === null) child.kill();
  }
}

// Corvane's entries among the hooks Codex lists: those of `hooksFile` running `command`.
async function ourListed(request, home, hooksFile, command) {
  const listed = await request('hooks/list', { cwds: [home] });
  const file = realPath(hooksFile);
  return (listed?.data ?? [])
    .flatMap((entry) => entry.hooks ?? [])
    .filter((hook) => hook.command === command && typeof hook.sourcePath === 'string' && realPath(hook.sourcePath) === file);
}

// Records Codex's trust in Corvane's entries of `hooksFile` as its review would. Gives
// { trusted, listed } (how many of the entries Codex lists it trusts now) or { error }.
export async function trustHooks({ home, hooksFile, command, program = 'codex' }) {
  const result = await withAppServer(home, program, async (request) => {
    const ours = await ourListed(request, home, hooksFile, command);
    const untrusted = ours.filter((hook) => hook.trustStatus !== 'trusted');
    if (untrusted.length) {
      const state = Object.fromEntries(untrusted.map((hook) => [hook.key, { trusted_hash: hook.currentHash }]));
      await request('config/batchWrite', { edits: [{ keyPath: 'hooks.state', mergeStrategy: 'upsert', value: state }] });
    }
    const now = await ourListed(request, home, hooksFile, command);
    return { trusted: now.filter((hook) => hook.trustStatus === 'trusted').length, listed: now.length };
  });
  return result.error ? { error: result.error } : result.value;
}

// How many of Corvane's entries of `hooksFile` Codex trusts: { trusted, listed } or { error }.
export async function trustState({ home, hooksFile, command, program = 'codex' }) {
  const result = await withAppServer(home, program, async (request) => {
    const ours = await ourListed(request, home, hooksFile, command);
    return { trusted: ours.filter((hook) => hook.trustStatus === 'trusted').length, listed: ours.length };
  });
  return result.error ? { error: result.error } : result.value;
}

// The hooks.state keys of Corvane's entries of `hooksFile`, for forgetTrust once they are gone.
export async function trustKeys({ home, hooksFile, command, program = 'codex' }) {
  const result = await withAppServer(home, program, async (request) =>
    (await ourListed(request, home, hooksFile, command)).map((hook) => hook.key),
  );
  return result.error ? { error: result.error } : { keys: result.value };
}

// Removes the trust records of `keys` from config.toml through Codex's app server. A key that a
// key path cannot name (a quote or backslash in its folder) stays: it names no hook any more.
export async function forgetTrust({ home, keys, program = 'codex' }) {
  const named = keys.filter((key) => !/["\\]/.test(key));
  if (!named.length) return { forgotten: 0 };
  const result = await withAppServer(home, program, async (request) => {
    const edits = named.map((key) => ({ keyPath: `hooks.state."${key}"`, mergeStrategy: 'replace', value: null }));
    await request('config/batchWrite', { edits });
    return named.length;
  });
  return result.error ? { error: result.error } : { forgotten: result.value };
}
