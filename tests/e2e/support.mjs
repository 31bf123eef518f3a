// Test support for the browser tests: temporary folders, the real server under the controller
// (cli/corvane.mjs) on loopback, a small HTTP client, and a headless Chromium from the system.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import {
  accessSync,
  chmodSync,
  constants,
  copyFileSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { followLines, freePort } from '../support/processes.mjs';

export { freePort };

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const serverBinary =
  process.env.CORVANE_SERVER_BINARY || path.join(repoRoot, 'build', 'server', 'corvane_server');
const controllerScript = path.join(repoRoot, 'cli', 'corvane.mjs');
const pageFile = path.join(repoRoot, 'ui', 'editor.html');

export function tempDir(prefix = 'corvane-e2e-') {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export function writeScript(file, body) {
  writeFileSync(file, `#!/bin/sh\n${body}\n`);
  chmodSync(file, 0o755);
}

// Polls a condition until it holds or the time is up.
export async function waitUntil(condition, what, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// One HTTP request to the server on loopback; resolves with status and body text.
export function api(port, token, method, target, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
    const request = http.request(
      {
        host: '127.0.0.1',
        port,
        method,
        path: target,
        headers: { 'x-corvane-token': token, 'content-length': Buffer.byteLength(data) },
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
    request.on('timeout', () => request.destroy(new Error(`${method} ${target} timed out`)));
    request.on('error', reject);
    request.end(data);
  });
}

// The folders one test world lives in: an install folder R (the server program, and R/server with
// the page), a home folder, a temporary folder and a bin folder for fake programs put first on the
// PATH.
export function makeWorld() {
  const root = tempDir();
  const installRoot = path.join(root.dir, 'R');
  const world = {
    root: root.dir,
    installRoot,
    serverDir: path.join(installRoot, 'server'),
    home: path.join(root.dir, 'home'),
    tmp: path.join(root.dir, 'tmp'),
    bin: path.join(root.dir, 'bin'),
    token: randomBytes(16).toString('hex'),
    remove: root.remove,
  };
  const appBin = path.join(installRoot, 'app', 'bin');
  for (const dir of [world.serverDir, appBin, world.home, world.tmp, world.bin]) mkdirSync(dir, { recursive: true });
  copyFileSync(pageFile, path.join(world.serverDir, 'editor.html'));
  symlinkSync(serverBinary, path.join(appBin, 'corvane_server'));
  return world;
}

// Starts the controller (which starts the server) for a world, without a window. seed is the
// initial state document the controller takes over.
export async function startStack(world, { port, seed } = {}) {
  const args = [controllerScript, 'serve', '--root', world.installRoot, '--no-shell', '--port', String(port ?? (await freePort()))];
  if (seed) {
    const seedFile = path.join(world.root, 'seed.json');
    writeFileSync(seedFile, JSON.stringify(seed));
    args.push('--state', seedFile);
  }
  const env = { ...process.env };
  for (const name of ['LOCALAPPDATA', 'APPDATA', 'CLAUDE_CONFIG_DIR', 'CLAUDECODE', 'CLAUDE_CODE_ENTRYPOINT', 'DISPLAY', 'WAYLAND_DISPLAY']) {
    delete env[name];
  }
  Object.assign(env, {
    HOME: world.home,
    USERPROFILE: world.home,
    TMPDIR: world.tmp,
    PATH: `${world.bin}${path.delimiter}${process.env.PATH}`,
    CORVANE_TOKEN: world.token,
  });
  const child = spawn(process.execPath, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = followLines(child, 'the controller');
  const { lines, exited } = output;

  const stack = {
    lines,
    waitForLine: output.waitForLine,
    api: (method, target, body) => api(stack.port, world.token, method, target, body),
    // Ctrl-C as a person would press it; then makes sure both processes are gone.
    async stop() {
      if (output.ended()) return;
      child.kill('SIGINT');
      const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), 8000))]);
      if (code !== 'timeout') return;
      try {
        const live = JSON.parse(readFileSync(path.join(world.serverDir, 'live.json'), 'utf8'));
        if (live.pid) process.kill(live.pid, 'SIGKILL');
      } catch {
        // No discovery file or the server is already gone.
      }
      child.kill('SIGKILL');
      await exited;
    },
  };
  const [, url, boundPort] = await stack.waitForLine(/^page: (http:\/\/127\.0\.0\.1:(\d+)\/\?t=\w+)$/);
  stack.url = url;
  stack.port = Number(boundPort);
  return stack;
}

export function findChromium() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // Not here.
      }
    }
  }
  throw new Error('no chromium on the PATH (scripts/install-deps installs Debian\'s chromium)');
}

// A headless Chromium from the system with a fresh profile folder; never a downloaded browser.
export async function launchBrowser() {
  const profile = tempDir('corvane-e2e-profile-');
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile.dir, {
    executablePath: findChromium(),
    headless: true,
    // Keep the sandbox unless running as root (Chromium refuses to start sandboxed as root).
    chromiumSandbox: true,
    args,
    viewport: { width: 1100, height: 720 },
  });
  return {
    context,
    async close() {
      await context.close();
      profile.remove();
    },
  };
}
