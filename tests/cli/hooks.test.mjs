// `corvane.mjs hooks`: the settings.json merge as pure functions, and the command on real files in
// temporary folders (an install folder R with a connector, a Claude Code configuration folder).
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { addHooks, hookEvents, hooksStatus, removeHooks } from '../../cli/hooks.mjs';

const controller = fileURLToPath(new URL('../../cli/corvane.mjs', import.meta.url));
const ours = '"/opt/corvane/app/bin/corvane_hook"';
const theirs = { type: 'command', command: 'echo user-hook' };

// Settings as users have them: other settings, other hooks on the same and other events.
const originals = {
  empty: {},
  'other settings': { model: 'opus', permissions: { allow: ['Bash(ls:*)'] }, env: { A: '1' } },
  'other hooks': {
    theme: 'dark',
    hooks: {
      Stop: [{ hooks: [theirs] }],
      PreToolUse: [{ matcher: 'Bash', hooks: [theirs, { type: 'command', command: 'lint' }] }],
      PreCompact: [{ hooks: [theirs] }],
    },
  },
};

test('install adds one entry per event and keeps everything else; a second install changes nothing', () => {
  for (const [name, original] of Object.entries(originals)) {
    const before = structuredClone(original);
    const first = addHooks(original, ours);
    assert.equal(first.changed, true, name);
    assert.deepEqual(original, before, `${name}: the input is not modified`);
    for (const event of hookEvents) {
      const commands = first.settings.hooks[event].flatMap((group) => group.hooks.map((hook) => hook.command));
      assert.equal(commands.filter((command) => command === ours).length, 1, `${name} ${event}`);
    }
    assert.equal(first.settings.hooks.PreToolUse.at(-1).matcher, '*');
    assert.equal('matcher' in first.settings.hooks.Stop.at(-1), false);
    for (const [key, value] of Object.entries(original)) {
      if (key !== 'hooks') assert.deepEqual(first.settings[key], value, `${name}: ${key} kept`);
    }
    for (const [event, groups] of Object.entries(original.hooks ?? {})) {
      assert.deepEqual(first.settings.hooks[event].slice(0, groups.length), groups, `${name}: ${event} kept first`);
    }
    const second = addHooks(first.settings, ours);
    assert.equal(second.changed, false, name);
    assert.deepEqual(second.settings, first.settings, name);
    assert.deepEqual(Object.values(hooksStatus(first.settings, ours)), hookEvents.map(() => 'installed'));
  }
});

test('uninstall removes exactly the connector entries', () => {
  for (const [name, original] of Object.entries(originals)) {
    const { settings } = addHooks(original, ours);
    const { settings: after, removed } = removeHooks(settings);
    assert.equal(removed, hookEvents.length, name);
    assert.deepEqual(after, original, name);
    assert.equal(removeHooks(after).removed, 0, name);
  }
  // A group that holds a user's hook beside the connector keeps the user's hook.
  const mixed = { hooks: { Stop: [{ hooks: [theirs, { type: 'command', command: `${ours} --x` }] }] } };
  assert.deepEqual(removeHooks(mixed).settings, { hooks: { Stop: [{ hooks: [theirs] }] } });
});

test('an install of another folder is replaced, and hooks of another shape are refused', () => {
  const old = addHooks({}, '"/old/app/bin/corvane_hook"').settings;
  assert.equal(hooksStatus(old, ours).Stop, 'other');
  const moved = addHooks(old, ours).settings;
  assert.deepEqual(Object.values(hooksStatus(moved, ours)), hookEvents.map(() => 'installed'));
  assert.equal(JSON.stringify(moved).includes('/old/'), false);
  for (const bad of [{ hooks: [] }, { hooks: 'x' }, { hooks: { Stop: {} } }]) {
    assert.throws(() => addHooks(bad, ours), /not (an object|a list)/);
    assert.throws(() => removeHooks(bad), /not (an object|a list)/);
  }
});

// The command on real files.
function sandbox() {
  const top = mkdtempSync(path.join(os.tmpdir(), 'corvane-hooks-'));
  const root = path.join(top, 'R');
  mkdirSync(path.join(root, 'app', 'bin'), { recursive: true });
  writeFileSync(path.join(root, 'app', 'bin', 'corvane_hook'), '');
  const config = path.join(top, 'claude');
  return { top, root, config, settings: path.join(config, 'settings.json') };
}

function hooksCommand(box, ...args) {
  const result = spawnSync(process.execPath, [controller, 'hooks', ...args, '--root', box.root, '--config', box.config], {
    encoding: 'utf8',
    env: { ...process.env, HOME: box.top, CLAUDE_CONFIG_DIR: '' },
  });
  return { status: result.status, out: result.stdout + result.stderr };
}

test('the command: a missing file is created, installs keep a backup, uninstall restores, status tells', () => {
  const box = sandbox();
  try {
    assert.equal(hooksCommand(box, 'status').status, 1);
    let run = hooksCommand(box, 'install');
    assert.equal(run.status, 0, run.out);
    const installed = JSON.parse(readFileSync(box.settings, 'utf8'));
    assert.equal(installed.hooks.Stop[0].hooks[0].command, `"${path.join(box.root, 'app', 'bin', 'corvane_hook')}"`);
    const command = readFileSync(path.join(box.config, 'commands', 'corvane.md'), 'utf8');
    assert.match(command, /corvane\.mjs" open --this-claude-chat`/);
    assert.equal(existsSync(`${box.settings}.corvane-backup`), false, 'no previous file, no backup');

    // A user's own settings, then an install over them: the previous file is the backup.
    writeFileSync(box.settings, JSON.stringify({ model: 'opus', hooks: { Stop: [{ hooks: [theirs] }] } }));
    const userText = readFileSync(box.settings, 'utf8');
    assert.equal(hooksCommand(box, 'install').status, 0);
    assert.equal(readFileSync(`${box.settings}.corvane-backup`, 'utf8'), userText);
    const once = readFileSync(box.settings, 'utf8');
    run = hooksCommand(box, 'install');
    assert.match(run.out, /already installed/);
    assert.equal(readFileSync(box.settings, 'utf8'), once);
    run = hooksCommand(box, 'status');
    assert.equal(run.status, 0);
    assert.match(run.out, /installed for every event/);

    run = hooksCommand(box, 'uninstall');
    assert.equal(run.status, 0, run.out);
    assert.deepEqual(JSON.parse(readFileSync(box.settings, 'utf8')), JSON.parse(userText));
    assert.equal(existsSync(path.join(box.config, 'commands', 'corvane.md')), false);
    assert.match(hooksCommand(box, 'uninstall').out, /no Corvane hooks/);
  } finally {
    rmSync(box.top, { recursive: true, force: true });
  }
});

test('the command: a broken file or a folder that cannot be written is a clear error and nothing is lost', () => {
  const box = sandbox();
  try {
    mkdirSync(box.config, { recursive: true });
    for (const text of ['{"model": "opus",', '[1, 2]']) {
      writeFileSync(box.settings, text);
      const run = hooksCommand(box, 'install');
      assert.notEqual(run.status, 0);
      assert.match(run.out, /not valid JSON|does not hold a JSON object/);
      assert.match(run.out, /nothing was changed/);
      assert.equal(readFileSync(box.settings, 'utf8'), text);
    }
    rmSync(box.settings);
    // A folder that cannot be written: permissions for a user, a file in the way for root (whom
    // permissions do not stop).
    let blocked = box;
    if (process.getuid?.() === 0) {
      blocked = { ...box, config: path.join(box.top, 'a-file', 'claude') };
      writeFileSync(path.join(box.top, 'a-file'), 'x');
    } else {
      chmodSync(box.config, 0o500);
    }
    const run = hooksCommand(blocked, 'install');
    assert.notEqual(run.status, 0);
    assert.match(run.out, /settings .*settings\.json: cannot write it/);
    chmodSync(box.config, 0o700);
    assert.equal(existsSync(box.settings), false);
    // Without a connector in R there is nothing to install.
    rmSync(path.join(box.root, 'app', 'bin', 'corvane_hook'));
    assert.match(hooksCommand(box, 'install').out, /no connector at/);
  } finally {
    rmSync(box.top, { recursive: true, force: true });
  }
});

test('the command: usage errors', () => {
  const box = sandbox();
  try {
    const run = spawnSync(process.execPath, [controller, 'hooks', 'frobnicate'], { encoding: 'utf8' });
    assert.notEqual(run.status, 0);
    assert.match(run.stderr, /usage: .*hooks <install\|uninstall\|status>/);
    assert.ok(execFileSync(process.execPath, [controller, '--help'], { encoding: 'utf8' }).includes('hooks'));
  } finally {
    rmSync(box.top, { recursive: true, force: true });
  }
});
