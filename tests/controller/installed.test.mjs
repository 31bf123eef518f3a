// The installed tree: `cmake --install` into a temporary R, then `R/cli/corvane.mjs open` under a
// virtual X server. The shell the controller starts from R/app/bin, with no --url, finds the
// server by itself, and the page it shows asks for the models that R/cli/run-local.mjs prints.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { alive, freePort, makeWorld, repoRoot, waitUntil, writeScript } from './support.mjs';

const buildDir = process.env.CORVANE_BUILD_DIR || '';

function findProgram(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    if (existsSync(candidate)) return candidate;
  }
  return '';
}

// Starts Xvfb on a free display; gives the display name and the process.
function startXvfb(xvfb) {
  return new Promise((resolve, reject) => {
    const child = spawn(xvfb, ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 15_000);
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve({ display: `:${text.trim()}`, child });
      }
    });
    child.on('error', reject);
  });
}

// Processes whose program is this file (the shell has no other mark we can rely on).
function processesOf(program) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) === program) found.push(Number(entry));
    } catch {
      // Gone, or not ours to read.
    }
  }
  return found;
}

// Run directly (not through --test) so that a missing prerequisite can end with the skip status.
const skipStatus = 77;
function skipWith(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(skipStatus);
}
const xvfbPath = findProgram('Xvfb');
if (!buildDir || !existsSync(path.join(buildDir, 'CMakeCache.txt'))) skipWith('CORVANE_BUILD_DIR names no build folder');
if (process.platform !== 'linux' || !xvfbPath) skipWith('no Xvfb here');

let world;
let xvfb;
let installFolder;
after(async () => {
  xvfb?.child.kill();
  await world?.remove();
  if (installFolder) rmSync(installFolder, { recursive: true, force: true });
});

test('open from an installed tree shows the server in the shell, and the models the script prints', async () => {
  installFolder = mkdtempSync(path.join(tmpdir(), 'corvane-installed-'));
  const installRoot = path.join(installFolder, 'installed R');
  const install = spawnSync('cmake', ['--install', buildDir, '--prefix', installRoot], { encoding: 'utf8' });
  assert.equal(install.status, 0, install.stderr);
  const shellBinary = path.join(installRoot, 'app', 'bin', 'corvane');
  if (!existsSync(shellBinary)) skipWith('this build has no desktop shell');
  for (const file of ['app/bin/corvane_server', 'cli/corvane.mjs', 'cli/run-local.mjs', 'server/editor.html']) {
    assert.ok(statSync(path.join(installRoot, file)).isFile(), file);
  }
  const entry = readFileSync(path.join(installRoot, 'share', 'applications', 'corvane.desktop'), 'utf8');
  assert.match(entry, new RegExp(`^Exec=node "${installRoot.replace(/[.]/g, '\\.')}/cli/corvane\\.mjs" open$`, 'm'));

  world = makeWorld({ installRoot });
  // The server runs "node" from the PATH for the model list: this one notes that it was asked.
  const calls = path.join(world.dir, 'node-calls');
  writeScript(path.join(world.bin, 'node'), `printf '%s\\n' "$*" >> '${calls}'\nexec '${process.execPath}' "$@"`);
  xvfb = await startXvfb(xvfbPath);
  const env = { DISPLAY: xvfb.display, LOCALAPPDATA: path.join(world.dir, 'appdata') };

  const opened = await world.command(['open', '--port', String(await freePort())], { env });
  assert.equal(opened.code, 0, opened.stderr);
  assert.match(opened.stdout, /^page: http:\/\/127\.0\.0\.1:\d+\/$/m);
  assert.match(opened.stdout, /^opened the window$/m);
  const shell = await waitUntil(() => processesOf(shellBinary)[0], 'the shell to start', 15_000);
  const asked = await waitUntil(
    () => existsSync(calls) && readFileSync(calls, 'utf8').split('\n').find((line) => line.includes('run-local.mjs')),
    "the shell's page to ask for the models",
    30_000,
  );
  assert.equal(asked, `${path.join(installRoot, 'cli', 'run-local.mjs')} --models --json`);

  const printed = spawnSync(process.execPath, [path.join(installRoot, 'cli', 'run-local.mjs'), '--models', '--json'], {
    encoding: 'utf8',
    env: world.env(),
  });
  const answer = await world.api('GET', '/api/models');
  assert.deepEqual(answer.json, { models: JSON.parse(printed.stdout), ok: true });

  // A second open shows the same server.
  const again = await world.command(['open'], { env });
  assert.equal(again.stdout.split('\n')[0], opened.stdout.split('\n')[0]);
  const stopped = await world.command(['stop']);
  assert.match(stopped.stdout, /^stopped$/m);
  await waitUntil(() => !alive(shell), 'the shell to end with the controller', 10_000);
});

test('scripts/uninstall removes what was installed and keeps the saved chats unless asked', () => {
  const root = path.join(installFolder, 'installed R');
  const dataHome = path.join(installFolder, 'data');
  // As scripts/install leaves it: the install manifest, plus the desktop entry it copied.
  const entry = path.join(dataHome, 'applications', 'corvane.desktop');
  mkdirSync(path.dirname(entry), { recursive: true });
  writeFileSync(entry, readFileSync(path.join(root, 'share', 'applications', 'corvane.desktop')));
  const manifest = readFileSync(path.join(buildDir, 'install_manifest.txt'), 'utf8').trim();
  writeFileSync(path.join(root, 'install-manifest.txt'), `${manifest}\n${entry}\n`);
  writeFileSync(path.join(root, 'server', 'saved-chats.json'), '{}');
  writeFileSync(path.join(root, 'window.json'), '{}');
  writeFileSync(path.join(dataHome, 'applications', 'other.desktop'), 'not ours');
  const uninstall = (...args) =>
    spawnSync('bash', [path.join(repoRoot, 'scripts', 'uninstall'), root, ...args], {
      encoding: 'utf8',
      env: { ...process.env, XDG_DATA_HOME: dataHome, HOME: world.home },
    });
  const first = uninstall();
  assert.equal(first.status, 0, first.stderr);
  for (const gone of ['app', 'cli', 'share', 'server/editor.html', 'install-manifest.txt']) {
    assert.ok(!existsSync(path.join(root, gone)), gone);
  }
  assert.ok(!existsSync(entry));
  for (const kept of ['server/saved-chats.json', 'server/controller.json', 'window.json']) {
    assert.ok(existsSync(path.join(root, kept)), kept);
  }
  assert.ok(existsSync(path.join(dataHome, 'applications', 'other.desktop')), 'nothing else is touched');
  assert.notEqual(uninstall().status, 0, 'a second uninstall finds nothing of its own');

  // --purge after the plain uninstall removes what that one kept.
  const purge = uninstall('--purge');
  assert.equal(purge.status, 0, purge.stderr);
  assert.match(purge.stdout, /^purged$/m);
  assert.ok(!existsSync(root), 'with --purge the folder goes');
  assert.notEqual(uninstall('--purge').status, 0, 'then nothing is left to purge');
});
