// `corvane.mjs hooks`: the hooks merges as pure functions, and the command on real files in
// temporary folders (an install folder R with a connector, the agents' configuration folders).
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import {
  chmodSync,
  chownSync,
  existsSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { addHooks, hookEvents, hooksStatus, removeHooks } from '../../cli/hooks.mjs';
import { codexAgent } from '../../cli/lib/codex-hooks.mjs';
import { geminiAgent } from '../../cli/lib/gemini-settings.mjs';
import * as entries from '../../cli/lib/hook-entries.mjs';
import { withoutComments } from '../../cli/lib/settings-file.mjs';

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
    // The events that wait for the person's answer get ten minutes; the others a few seconds.
    assert.equal(first.settings.hooks.PermissionRequest.at(-1).matcher, '*');
    assert.equal(first.settings.hooks.PermissionRequest.at(-1).hooks[0].timeout, 600);
    assert.equal(first.settings.hooks.Elicitation.at(-1).hooks[0].timeout, 600);
    assert.equal(first.settings.hooks.Stop.at(-2).hooks[0].timeout, 5);
    // Stop also starts the idle waiter, in the background, saying the message came from Corvane.
    const waiters = Object.entries(first.settings.hooks).flatMap(([event, groups]) =>
      groups.flatMap((group) => group.hooks.filter((hook) => hook.asyncRewake).map((hook) => ({ event, ...hook }))),
    );
    assert.deepEqual(
      waiters.map(({ event, command, rewakeSummary, rewakeMessage }) => ({ event, command, rewakeSummary, rewakeMessage })),
      [{ event: 'Stop', command: `${ours} --wait`, rewakeSummary: 'Message from Corvane', rewakeMessage: 'The user sent this from the Corvane page:' }],
      name,
    );
    assert.ok(waiters[0].timeout >= 4 * 3600, `${name}: the waiter outlasts the server's bound`);
    // An earlier install (Stop without the waiter) counts as missing there, and install mends it.
    const earlier = structuredClone(first.settings);
    earlier.hooks.Stop = earlier.hooks.Stop.filter((group) => !group.hooks.some((hook) => hook.asyncRewake));
    assert.equal(hooksStatus(earlier, ours).Stop, 'missing', name);
    assert.deepEqual(addHooks(earlier, ours).settings, first.settings, name);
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
    assert.equal(removed, hookEvents.length + 1, `${name}: every entry and the idle waiter`);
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
  return hooksIn(box, { config: box.config }, ...args);
}

// The command with --config when given, else with the home and CLAUDE_CONFIG_DIR given.
function hooksIn(box, { config, home = box.top, configDir = '' }, ...args) {
  const where = config ? ['--config', config] : [];
  const result = spawnSync(process.execPath, [controller, 'hooks', ...args, '--root', box.root, ...where], {
    encoding: 'utf8',
    env: { ...process.env, HOME: home, CLAUDE_CONFIG_DIR: configDir },
    timeout: 20_000,
  });
  return { status: result.status, out: result.stdout + result.stderr, signal: result.signal };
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

// The per-event entries' commands (the idle waiter's aside).
const hookCommandsOf = (settings) =>
  Object.values(settings.hooks).flatMap((groups) =>
    groups.flatMap((group) => group.hooks.filter((hook) => !hook.asyncRewake).map((hook) => hook.command)),
  );

test('the command is quoted for any folder, through the real shell, or the folder is refused before anything is written', () => {
  const top = mkdtempSync(path.join(os.tmpdir(), 'corvane-quoting-'));
  try {
    const rows = [
      ['with space', true],
      ['double"quote', true],
      ["single'quote", true],
      ['dollar $(touch PWNED) $HOME', true],
      ['bang! and ~tilde', true],
      ['ünïcödé 日本', true],
      ['semi;colon & pipe | <angle>', true],
      ['backquote `touch PWNED`', false],
      ['new\nline', false],
    ];
    for (const [index, [name, quotable]] of rows.entries()) {
      const box = { top, root: path.join(top, `${index}`, name, 'R'), config: path.join(top, `${index}`, 'claude') };
      box.settings = path.join(box.config, 'settings.json');
      const marker = path.join(top, `ran-${index}`);
      // Stand-ins that record that they ran: the connector, and the controller /corvane runs.
      mkdirSync(path.join(box.root, 'app', 'bin'), { recursive: true });
      mkdirSync(path.join(box.root, 'cli'), { recursive: true });
      writeFileSync(path.join(box.root, 'app', 'bin', 'corvane_hook'), '#!/bin/sh\necho "hook $*" >> "$MARKER"\n');
      chmodSync(path.join(box.root, 'app', 'bin', 'corvane_hook'), 0o755);
      writeFileSync(
        path.join(box.root, 'cli', 'corvane.mjs'),
        "import { appendFileSync } from 'node:fs';\nappendFileSync(process.env.MARKER, `controller ${process.argv.slice(2).join(' ')}\\n`);\n",
      );
      const run = hooksCommand(box, 'install');
      if (!quotable) {
        assert.notEqual(run.status, 0, name);
        assert.match(run.out, /cannot be written into a command line/, name);
        assert.ok(!existsSync(box.config), `${name}: nothing was written`);
        assert.ok(!existsSync(path.join(box.root, '..', '..', '..', 'PWNED')));
        continue;
      }
      assert.equal(run.status, 0, `${name}: ${run.out}`);
      const commands = [...new Set(hookCommandsOf(JSON.parse(readFileSync(box.settings, 'utf8'))))];
      assert.equal(commands.length, 1, name);
      const slash = readFileSync(path.join(box.config, 'commands', 'corvane.md'), 'utf8').match(/^!`(.*)`$/m)[1];
      for (const line of [commands[0], slash]) {
        const shell = spawnSync('sh', ['-c', line], { cwd: top, env: { ...process.env, MARKER: marker }, encoding: 'utf8' });
        assert.equal(shell.status, 0, `${name}: ${line}: ${shell.stderr}`);
      }
      assert.equal(readFileSync(marker, 'utf8'), 'hook \ncontroller open --this-claude-chat\n', name);
      assert.equal(hooksCommand(box, 'status').status, 0, `${name}: status knows the entries as this install's`);
    }
    assert.deepEqual(readdirSync(top).filter((file) => file === 'PWNED'), [], 'nothing in a path was run');
  } finally {
    rmSync(top, { recursive: true, force: true });
  }
});

test('the command keeps what it finds: a link is written through, mode and owner stay, odd files are refused', () => {
  const box = sandbox();
  try {
    mkdirSync(box.config, { recursive: true });
    // A settings file kept in a dotfiles folder and linked into the configuration.
    const dotfiles = path.join(box.top, 'dotfiles', 'claude-settings.json');
    mkdirSync(path.dirname(dotfiles));
    writeFileSync(dotfiles, '{"model": "opus"}\n', { mode: 0o644 });
    chmodSync(dotfiles, 0o644);
    const asRoot = process.getuid?.() === 0;
    if (asRoot) chownSync(dotfiles, 4321, 4322);
    symlinkSync(dotfiles, box.settings);
    let run = hooksCommand(box, 'install');
    assert.equal(run.status, 0, run.out);
    assert.ok(lstatSync(box.settings).isSymbolicLink(), 'the link stays a link');
    assert.equal(JSON.parse(readFileSync(dotfiles, 'utf8')).model, 'opus');
    assert.equal(hookCommandsOf(JSON.parse(readFileSync(dotfiles, 'utf8'))).length, hookEvents.length, 'written to the target');
    assert.equal(statSync(dotfiles).mode & 0o777, 0o644, 'the mode stays');
    const backup = `${box.settings}.corvane-backup`;
    assert.equal(readFileSync(backup, 'utf8'), '{"model": "opus"}\n');
    if (asRoot) {
      for (const file of [dotfiles, backup]) assert.deepEqual([statSync(file).uid, statSync(file).gid], [4321, 4322], file);
    }
    assert.equal(hooksCommand(box, 'uninstall').status, 0);
    assert.ok(lstatSync(box.settings).isSymbolicLink());
    assert.deepEqual(JSON.parse(readFileSync(dotfiles, 'utf8')), { model: 'opus' });

    // A link planted at the backup path: refused before anything is written, its target untouched.
    rmSync(box.settings);
    rmSync(backup);
    writeFileSync(box.settings, '{"theme": "dark"}');
    const victim = path.join(box.top, 'victim');
    writeFileSync(victim, 'keep me');
    symlinkSync(victim, backup);
    run = hooksCommand(box, 'install');
    assert.notEqual(run.status, 0);
    assert.match(run.out, /its backup path .*corvane-backup is a symbolic link; move it away first; nothing was changed/);
    assert.equal(readFileSync(victim, 'utf8'), 'keep me');
    assert.equal(readFileSync(box.settings, 'utf8'), '{"theme": "dark"}');
    assert.ok(!existsSync(path.join(box.config, 'commands', 'corvane.md')), 'not even the command was written');

    // A FIFO (and a folder) in the settings' place: a clear error, at once.
    rmSync(box.settings);
    assert.equal(spawnSync('mkfifo', [box.settings]).status, 0);
    for (const action of ['install', 'uninstall', 'status']) {
      run = hooksCommand(box, action);
      assert.equal(run.signal, null, `${action} did not hang`);
      assert.notEqual(run.status, 0);
      assert.match(run.out, /settings .*settings\.json: it is not a regular file; nothing was changed/, action);
    }
    rmSync(box.settings);
    mkdirSync(box.settings);
    assert.match(hooksCommand(box, 'install').out, /it is not a regular file/);
  } finally {
    rmSync(box.top, { recursive: true, force: true });
  }
});

test('settings faults have one wording, with the path and, for JSON, line:column', () => {
  const box = sandbox();
  try {
    mkdirSync(box.config, { recursive: true });
    const rows = [
      ['{\n  "model": "opus",\n  "x": tru\n}', ':3:11: it is not valid JSON'],
      ['{"a": 1,}', ':1:9: it is not valid JSON'],
      ['{"a": 1', ':1:8: it is not valid JSON'],
      ['{\n\n  "a": 1 "b"', ':3:10: it is not valid JSON'],
      ['[1, 2]', ': it does not hold a JSON object'],
      ['{"hooks": []}', ': its "hooks" is not an object'],
      ['{"hooks": {"Stop": {}}}', ': its "hooks"."Stop" is not a list'],
    ];
    for (const [text, fault] of rows) {
      writeFileSync(box.settings, text);
      for (const action of ['install', 'uninstall', 'status']) {
        const run = hooksCommand(box, action);
        assert.notEqual(run.status, 0, `${text} ${action}`);
        assert.equal(run.out.split('\n')[0].startsWith(`corvane hooks: the Claude Code settings ${box.settings}${fault}`), true, `${action}: ${run.out}`);
        assert.match(run.out, /nothing was changed\n$/);
        assert.equal(readFileSync(box.settings, 'utf8'), text);
      }
    }
  } finally {
    rmSync(box.top, { recursive: true, force: true });
  }
});

test('uninstall finds the hooks under every configuration folder install wrote into', () => {
  const box = sandbox();
  try {
    const elsewhere = path.join(box.top, 'other-config');
    const otherHome = path.join(box.top, 'other-home');
    assert.equal(hooksIn(box, { configDir: elsewhere }, 'install').status, 0);
    assert.equal(hooksIn(box, { home: otherHome }, 'install').status, 0);
    assert.equal(hooksIn(box, { config: box.config }, 'install').status, 0);
    const folders = [elsewhere, path.join(otherHome, '.claude'), box.config];
    const status = hooksIn(box, { home: box.top }, 'status');
    for (const folder of folders) assert.ok(status.out.includes(folder), status.out);
    // A third home with no Claude Code at all: uninstall still cleans the recorded ones.
    const run = hooksIn(box, { home: path.join(box.top, 'fresh-home') }, 'uninstall');
    assert.equal(run.status, 0, run.out);
    for (const folder of folders) {
      assert.ok(!existsSync(path.join(folder, 'settings.json')), `${folder}: install created it, uninstall removes it`);
      assert.ok(!existsSync(path.join(folder, 'commands', 'corvane.md')), folder);
    }
    assert.ok(!existsSync(path.join(box.root, 'server', 'hooks-installed.json')), 'the record goes with them');
  } finally {
    rmSync(box.top, { recursive: true, force: true });
  }
});

// Codex CLI and Gemini CLI: the same merge, their own events, command lines and bounds.
const otherAgents = {
  codex: {
    agent: codexAgent,
    events: ['SessionStart', 'UserPromptSubmit', 'PreToolUse', 'PermissionRequest', 'PostToolUse', 'Stop', 'SessionEnd'],
    tools: ['PreToolUse', 'PermissionRequest', 'PostToolUse'],
    timeouts: { PermissionRequest: 600, Stop: 5, SessionStart: 5, SessionEnd: 3 },
    fields: {},
  },
  gemini: {
    agent: geminiAgent,
    events: ['SessionStart', 'SessionEnd', 'BeforeAgent', 'AfterAgent', 'BeforeTool', 'AfterTool', 'Notification'],
    tools: ['BeforeTool', 'AfterTool'],
    timeouts: { BeforeTool: 5000, AfterAgent: 5000, Notification: 5000 },
    fields: { name: 'corvane' },
  },
};

test('codex and gemini: one entry per event with the agent argument, everything else kept, exact to undo, idempotent', () => {
  for (const [agentName, expected] of Object.entries(otherAgents)) {
    const command = `${ours} --agent ${agentName}`;
    for (const [name, original] of Object.entries(originals)) {
      const what = `${agentName} ${name}`;
      const first = entries.addHooks(original, expected.agent, command);
      assert.equal(first.changed, true, what);
      assert.deepEqual(Object.keys(first.settings.hooks).filter((event) => !(event in (original.hooks ?? {}))).sort(), expected.events.filter((event) => !(event in (original.hooks ?? {}))).sort(), what);
      for (const event of expected.events) {
        const group = first.settings.hooks[event].at(-1);
        assert.deepEqual(group.hooks.map((hook) => hook.command), [command], `${what} ${event}`);
        assert.equal(group.matcher, expected.tools.includes(event) ? '*' : undefined, `${what} ${event}`);
        for (const [field, value] of Object.entries(expected.fields)) assert.equal(group.hooks[0][field], value, what);
      }
      for (const [event, timeout] of Object.entries(expected.timeouts)) {
        assert.equal(first.settings.hooks[event].at(-1).hooks[0].timeout, timeout, `${what} ${event}`);
      }
      assert.equal(entries.addHooks(first.settings, expected.agent, command).changed, false, what);
      assert.equal(entries.summary(entries.hooksStatus(first.settings, expected.agent, command)), 'installed', what);
      assert.equal(entries.summary(entries.hooksStatus(original, expected.agent, command)), 'not installed', what);
      const undone = entries.removeHooks(first.settings);
      assert.equal(undone.removed, expected.events.length, what);
      assert.deepEqual(undone.settings, original, what);
    }
  }
});

// An install folder, homes for the three agents, and a `codex` on PATH that cannot answer (the
// real one's trust step is tested with the real CLI).
function agentsSandbox() {
  const box = sandbox();
  box.home = path.join(box.top, 'home');
  box.codexHome = path.join(box.top, 'codex-home');
  box.bin = path.join(box.top, 'bin');
  mkdirSync(box.bin);
  writeFileSync(path.join(box.bin, 'codex'), '#!/bin/sh\nexit 3\n');
  chmodSync(path.join(box.bin, 'codex'), 0o755);
  box.files = {
    claude: path.join(box.config, 'settings.json'),
    codex: path.join(box.codexHome, 'hooks.json'),
    gemini: path.join(box.home, '.gemini', 'settings.json'),
  };
  return box;
}

function agentHooks(box, ...args) {
  const result = spawnSync(process.execPath, [controller, 'hooks', ...args, '--root', box.root], {
    encoding: 'utf8',
    env: { ...process.env, HOME: box.home, CLAUDE_CONFIG_DIR: box.config, CODEX_HOME: box.codexHome, PATH: `${box.bin}:${path.dirname(process.execPath)}:/usr/bin:/bin` },
    timeout: 30_000,
  });
  return { status: result.status, out: result.stdout + result.stderr, signal: result.signal };
}

test('the command per agent: created files go again, the user\'s bytes come back, status tells per agent', () => {
  const box = agentsSandbox();
  try {
    // --agent all into nothing: every file is created, and uninstall removes them again.
    let run = agentHooks(box, 'install', '--agent', 'all');
    assert.equal(run.status, 0, run.out);
    for (const file of Object.values(box.files)) assert.ok(existsSync(file), file);
    assert.match(run.out, /Codex's trust could not be recorded \(.*\): the first time Codex starts it shows 'Hooks need review' for them: choose 'Trust all and continue'/);
    const codexHooks = JSON.parse(readFileSync(box.files.codex, 'utf8')).hooks;
    assert.equal(codexHooks.Stop[0].hooks[0].command, `"${path.join(box.root, 'app', 'bin', 'corvane_hook')}" --agent codex`);
    run = agentHooks(box, 'status', '--agent', 'all');
    assert.equal(run.status, 0, run.out);
    for (const name of ['Claude Code', 'Codex CLI', 'Gemini CLI']) assert.match(run.out, new RegExp(`${name} hooks: installed for every event`));
    assert.match(run.out, /Codex trust: unknown/);
    run = agentHooks(box, 'uninstall', '--agent', 'all');
    assert.equal(run.status, 0, run.out);
    for (const file of Object.values(box.files)) assert.ok(!existsSync(file), `${file}: install created it`);
    assert.ok(!existsSync(path.join(box.root, 'server', 'hooks-installed.json')));

    // The users' own files, formatted their way: uninstall gives back exactly their bytes.
    const texts = {
      codex: '{"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo mine"}]}]}}',
      gemini: '{\n    "general": {"vimMode": true},\n    "hooks": {"BeforeTool": [{"matcher": "write_file", "hooks": [{"type": "command", "command": "lint"}]}]}\n}',
    };
    for (const [agent, text] of Object.entries(texts)) {
      mkdirSync(path.dirname(box.files[agent]), { recursive: true });
      writeFileSync(box.files[agent], text);
      assert.equal(agentHooks(box, 'status', '--agent', agent).status, 1, agent);
      run = agentHooks(box, 'install', '--agent', agent);
      assert.equal(run.status, 0, run.out);
      assert.match(run.out, /the previous file is kept as/);
      const once = readFileSync(box.files[agent], 'utf8');
      run = agentHooks(box, 'install', '--agent', agent);
      assert.match(run.out, /already installed/, agent);
      assert.equal(readFileSync(box.files[agent], 'utf8'), once, `${agent}: a second install changes nothing`);
      // Only the chosen agent was touched.
      assert.ok(!existsSync(box.files.claude), agent);
      run = agentHooks(box, 'uninstall', '--agent', agent);
      assert.equal(run.status, 0, run.out);
      assert.equal(readFileSync(box.files[agent], 'utf8'), text, agent);
    }
  } finally {
    rmSync(box.top, { recursive: true, force: true });
  }
});

test('the command per agent keeps what it finds: links, modes, odd files, and Gemini settings with comments', () => {
  const box = agentsSandbox();
  try {
    for (const agent of ['codex', 'gemini']) {
      const file = box.files[agent];
      mkdirSync(path.dirname(file), { recursive: true });
      const dotfile = path.join(box.top, `dotfile-${agent}.json`);
      writeFileSync(dotfile, '{"x": 1}');
      chmodSync(dotfile, 0o640);
      symlinkSync(dotfile, file);
      let run = agentHooks(box, 'install', '--agent', agent);
      assert.equal(run.status, 0, run.out);
      assert.ok(lstatSync(file).isSymbolicLink(), agent);
      assert.equal(statSync(dotfile).mode & 0o777, 0o640, agent);
      assert.ok(JSON.parse(readFileSync(dotfile, 'utf8')).hooks, agent);
      assert.equal(agentHooks(box, 'uninstall', '--agent', agent).status, 0);
      assert.equal(readFileSync(dotfile, 'utf8'), '{"x": 1}', agent);
      rmSync(file);
      assert.equal(spawnSync('mkfifo', [file]).status, 0);
      for (const action of ['install', 'uninstall', 'status']) {
        run = agentHooks(box, action, '--agent', agent);
        assert.equal(run.signal, null, `${agent} ${action} did not hang`);
        assert.match(run.out, /it is not a regular file; nothing was changed/, `${agent} ${action}`);
      }
      rmSync(file);
    }
    // Gemini reads comments; a merge cannot keep them, so install refuses and says why.
    const commented = '{\n  // mine\n  "general": {"vimMode": true} /* keep */\n}\n';
    writeFileSync(box.files.gemini, commented);
    for (const action of ['install', 'uninstall', 'status']) {
      const run = agentHooks(box, action, '--agent', 'gemini');
      assert.notEqual(run.status, 0, action);
      assert.match(run.out, /the Gemini CLI settings .*settings\.json: it has comments, which a merge cannot keep: remove them first, or change its "hooks" by hand; nothing was changed/, action);
      assert.equal(readFileSync(box.files.gemini, 'utf8'), commented, action);
    }
    // A "//" inside a string is no comment.
    assert.equal(withoutComments('{"url": "http://x//y"}'), null);
  } finally {
    rmSync(box.top, { recursive: true, force: true });
  }
});

test('the command: agent usage errors', () => {
  const box = agentsSandbox();
  try {
    for (const [args, message] of [
      [['install', '--agent', 'cursor'], /unknown agent cursor: claude, codex, gemini or all/],
      [['install', '--agent', 'all', '--config', box.config], /--config names one agent's folder/],
    ]) {
      const run = agentHooks(box, ...args);
      assert.equal(run.status, 2, run.out);
      assert.match(run.out, message);
    }
    assert.ok(!existsSync(box.config) && !existsSync(box.codexHome), 'nothing was written');
  } finally {
    rmSync(box.top, { recursive: true, force: true });
  }
});
