// Test support for the controller's tests: an install folder R in a temporary folder with a
// throwaway home, the controller's commands run as a person would run them, and a small HTTP
// client for the server they start.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';
import { request, waitFor } from '../../cli/lib/api.mjs';
import { followLines, freePort } from '../support/processes.mjs';

export { freePort };

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const controllerScript = path.join(repoRoot, 'cli', 'corvane.mjs');
export const serverBinary =
  process.env.CORVANE_SERVER_BINARY || path.join(repoRoot, 'build', 'server', 'corvane_server');

// Polls a condition until it holds or the time is up.
export async function waitUntil(condition, what, timeoutMs = 10_000) {
  const value = await waitFor(condition, timeoutMs, 50);
  if (!value) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
  return value;
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

export function writeScript(file, body) {
  writeFileSync(file, `#!/bin/sh\n${body}\n`);
  chmodSync(file, 0o755);
}

// A temporary world: R (R/app/bin/corvane_server and R/server with the page), a home folder, a
// temporary folder and a bin folder first on the PATH. root, when given, is an R already made
// (an installed tree).
export function makeWorld({ installRoot } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'corvane-controller-'));
  const world = {
    dir,
    root: installRoot || path.join(dir, 'R'),
    home: path.join(dir, 'home'),
    tmp: path.join(dir, 'tmp'),
    bin: path.join(dir, 'bin'),
    processes: new Set(),
  };
  world.serverDir = path.join(world.root, 'server');
  for (const folder of [world.home, world.tmp, world.bin, world.serverDir]) mkdirSync(folder, { recursive: true });
  if (!installRoot) {
    mkdirSync(path.join(world.root, 'app', 'bin'), { recursive: true });
    copyFileSync(serverBinary, path.join(world.root, 'app', 'bin', 'corvane_server'));
    chmodSync(path.join(world.root, 'app', 'bin', 'corvane_server'), 0o755);
    copyFileSync(path.join(repoRoot, 'ui', 'editor.html'), path.join(world.serverDir, 'editor.html'));
  }
  world.env = (extra = {}) => {
    const env = { ...process.env };
    for (const name of ['LOCALAPPDATA', 'APPDATA', 'CLAUDE_CONFIG_DIR', 'CLAUDECODE', 'CLAUDE_CODE_ENTRYPOINT',
      'CORVANE_TOKEN', 'CORVANE_PORT', 'DISPLAY', 'WAYLAND_DISPLAY', 'ANTHROPIC_API_KEY', 'ANTHROPIC_AUTH_TOKEN', 'ANTHROPIC_BASE_URL']) {
      delete env[name];
    }
    return {
      ...env,
      HOME: world.home,
      USERPROFILE: world.home,
      TMPDIR: world.tmp,
      PATH: `${world.bin}${path.delimiter}${process.env.PATH}`,
      ...extra,
    };
  };
  world.script = installRoot ? path.join(installRoot, 'cli', 'corvane.mjs') : controllerScript;
  world.rootArgs = installRoot ? [] : ['--root', world.root];
  // Runs one command to its end; gives its status and output.
  world.command = (args, { env, timeoutMs = 30_000 } = {}) =>
    new Promise((resolve, reject) => {
      const [name, ...rest] = args;
      const child = spawn(process.execPath, [world.script, name, ...world.rootArgs, ...rest], {
        env: world.env(env),
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (chunk) => (stdout += chunk));
      child.stderr.on('data', (chunk) => (stderr += chunk));
      const timer = setTimeout(() => {
        child.kill('SIGKILL');
        reject(new Error(`${args.join(' ')} did not end within ${timeoutMs} ms:\n${stdout}${stderr}`));
      }, timeoutMs);
      child.on('exit', (code) => {
        clearTimeout(timer);
        resolve({ code, stdout, stderr });
      });
    });
  // Starts `serve` in the foreground; gives a handle on its output lines.
  world.serve = (args = [], { env } = {}) => {
    const child = spawn(process.execPath, [world.script, 'serve', ...world.rootArgs, ...args], {
      env: world.env(env),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    world.processes.add(child);
    const output = followLines(child, 'serve');
    output.exited.then(() => world.processes.delete(child));
    return { child, ...output };
  };
  world.live = () => JSON.parse(readFileSync(path.join(world.serverDir, 'live.json'), 'utf8'));
  world.api = (method, target, body) => {
    const { port, token } = world.live();
    return request(port, token, method, target, body);
  };
  world.snapshot = async () => (await world.api('GET', '/api/state')).json.state;
  // Ends whatever this world left running, by process id; removes the folder.
  world.remove = async () => {
    for (const child of world.processes) child.kill('SIGKILL');
    for (const file of ['live.json', 'controller.pid']) {
      try {
        const text = readFileSync(path.join(world.serverDir, file), 'utf8');
        // live.json and the lock name their process as {"pid"}; an older lock as a bare number.
        const pid = /^\d+$/.test(text.trim()) ? Number(text) : JSON.parse(text).pid;
        if (pid > 1 && pid !== process.pid && alive(pid)) process.kill(pid, 'SIGKILL');
      } catch {
        // Nothing left.
      }
    }
    rmSync(dir, { recursive: true, force: true });
  };
  return world;
}

// Makes worlds for one test file; every one is removed when the file's tests end.
export function worldMaker() {
  const worlds = [];
  after(async () => {
    for (const made of worlds) await made.remove();
  });
  return (options) => {
    const made = makeWorld(options);
    worlds.push(made);
    return made;
  };
}

export const randomId = () => randomBytes(6).toString('hex');
