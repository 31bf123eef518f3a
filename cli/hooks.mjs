// `corvane hooks install|uninstall|status`: connects Claude Code to Corvane. Install adds one
// hook entry per event Corvane follows to the user's Claude Code settings.json (every entry runs
// R/app/bin/corvane_hook), keeping every other setting and hook as it was, and puts the `/corvane`
// command into <config>/commands/corvane.md. Uninstall removes exactly those entries and that
// command. The settings file is written atomically, and the previous file is kept beside it as
// settings.json.corvane-backup. <config> is $CLAUDE_CONFIG_DIR, else <home>/.claude.
//
// The merge itself is pure (addHooks, removeHooks, hooksStatus); the command around it reads and
// writes the files.
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { isObject, writeFileAtomic } from './lib/files.mjs';
import { defaultRoot, layout } from './lib/layout.mjs';
import { parseOptions } from './lib/options.mjs';

export const hookEvents = [
  'SessionStart',
  'UserPromptSubmit',
  'PreToolUse',
  'PostToolUse',
  'Notification',
  'Stop',
  'SessionEnd',
];
// Events whose entries are chosen by a tool-name matcher; the others run for every occurrence.
const toolEvents = new Set(['PreToolUse', 'PostToolUse']);
// Claude Code's own bound on one run; the connector ends within a second by itself.
const hookTimeoutSeconds = 5;

export function claudeConfigDir(env = process.env) {
  return env.CLAUDE_CONFIG_DIR || path.join(os.homedir(), '.claude');
}

// The command line Claude Code runs: the connector's path in double quotes, with forward slashes
// on Windows, which both of its shells read the same way.
export function hookCommand(hookBinary) {
  const file = process.platform === 'win32' ? hookBinary.replaceAll('\\', '/') : hookBinary;
  return `"${file}"`;
}

// A hook entry that runs a corvane_hook, from this install or another one.
export function isCorvaneHook(hook) {
  return (
    isObject(hook) &&
    typeof hook.command === 'string' &&
    /(^|[\\/"'\s])corvane_hook(\.exe)?["']?(\s|$)/.test(hook.command)
  );
}

function ourGroup(event, command) {
  const group = { hooks: [{ type: 'command', command, timeout: hookTimeoutSeconds }] };
  return toolEvents.has(event) ? { matcher: '*', ...group } : group;
}

function checkedHooks(settings) {
  if (!isObject(settings)) throw new Error('the settings are not a JSON object');
  if (settings.hooks === undefined) return {};
  if (!isObject(settings.hooks)) throw new Error('"hooks" in the settings is not an object');
  for (const [event, groups] of Object.entries(settings.hooks)) {
    if (!Array.isArray(groups)) throw new Error(`"hooks"."${event}" in the settings is not a list`);
  }
  return settings.hooks;
}

// The event's groups without Corvane's hooks; groups left empty by that go too.
function withoutOurs(groups) {
  let removed = 0;
  const kept = [];
  for (const group of groups) {
    if (!isObject(group) || !Array.isArray(group.hooks)) {
      kept.push(group);
      continue;
    }
    const others = group.hooks.filter((hook) => !isCorvaneHook(hook));
    removed += group.hooks.length - others.length;
    if (others.length === group.hooks.length) kept.push(group);
    else if (others.length > 0) kept.push({ ...group, hooks: others });
  }
  return { kept, removed };
}

function ourHooks(groups) {
  return groups.flatMap((group) =>
    isObject(group) && Array.isArray(group.hooks) ? group.hooks.filter(isCorvaneHook) : [],
  );
}

// The settings with Corvane's entry for every event, and whether anything changed. An event that
// already has exactly Corvane's entry keeps it where it is; older entries (another path) are
// replaced. Throws on settings whose "hooks" has a shape Claude Code would not read.
export function addHooks(settings, command) {
  const hooks = checkedHooks(settings);
  const next = structuredClone(hooks);
  let changed = false;
  for (const event of hookEvents) {
    const groups = next[event] ?? [];
    const ours = ourHooks(groups);
    if (ours.length === 1 && ours[0].command === command) continue;
    next[event] = [...withoutOurs(groups).kept, ourGroup(event, command)];
    changed = true;
  }
  return { settings: changed ? { ...settings, hooks: next } : settings, changed };
}

// The settings without any of Corvane's entries, and how many were removed. Lists and the "hooks"
// object that only Corvane's entries filled go too; everything else stays as it was.
export function removeHooks(settings) {
  const hooks = checkedHooks(settings);
  const next = {};
  let removed = 0;
  for (const [event, groups] of Object.entries(hooks)) {
    const result = withoutOurs(groups);
    removed += result.removed;
    if (result.removed === 0 || result.kept.length > 0) next[event] = result.kept;
  }
  if (removed === 0) return { settings, removed };
  const rest = { ...settings, hooks: next };
  if (Object.keys(next).length === 0) delete rest.hooks;
  return { settings: rest, removed };
}

// Per event: "installed" (this install's command), "other" (a corvane_hook of another path) or
// "missing".
export function hooksStatus(settings, command) {
  const hooks = checkedHooks(settings);
  const status = {};
  for (const event of hookEvents) {
    const ours = ourHooks(hooks[event] ?? []);
    status[event] = ours.some((hook) => hook.command === command)
      ? 'installed'
      : ours.length
        ? 'other'
        : 'missing';
  }
  return status;
}

// The /corvane command: Claude Code runs the controller's `open` on the session it is typed in.
export function corvaneCommandText(controllerScript) {
  const script = process.platform === 'win32' ? controllerScript.replaceAll('\\', '/') : controllerScript;
  return [
    '---',
    'description: Open this chat in Corvane',
    'allowed-tools: Bash(node:*)',
    '---',
    // No variables: Claude Code refuses to run a command it cannot check beforehand.
    `!\`node "${script}" open --this-claude-chat\``,
    '',
    'The lines above are what opening this chat in Corvane printed. Tell the user in one short',
    'sentence whether Corvane opened (or what went wrong); do nothing else.',
    '',
  ].join('\n');
}

function isCorvaneCommand(file) {
  try {
    return readFileSync(file, 'utf8').includes('corvane.mjs" open --this-claude-chat');
  } catch {
    return false;
  }
}

// The settings file as text and value; a missing file is empty settings. Refuses a file that is
// not a JSON object, so that nothing the user wrote is lost by rewriting it.
export function readSettings(file) {
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'ENOTDIR') return { text: null, settings: {} };
    throw new Error(`cannot read ${file}: ${error.message}`);
  }
  let settings;
  try {
    settings = text.trim() === '' ? {} : JSON.parse(text);
  } catch (error) {
    throw new Error(`${file} is not valid JSON (${error.message}); fix or move it first, nothing was changed`);
  }
  if (!isObject(settings)) throw new Error(`${file} does not hold a JSON object; nothing was changed`);
  return { text, settings };
}

function writeSettings(file, previousText, settings) {
  try {
    mkdirSync(path.dirname(file), { recursive: true });
    if (previousText !== null) copyFileSync(file, `${file}.corvane-backup`);
    writeFileAtomic(file, `${JSON.stringify(settings, null, 2)}\n`);
  } catch (error) {
    throw new Error(`cannot write ${file}: ${error.message}; nothing was changed`);
  }
}

function paths(options) {
  const install = layout(options.root || defaultRoot());
  const config = options.config || claudeConfigDir();
  return {
    hookBinary: install.hookBinary,
    controllerScript: install.controllerScript,
    settingsFile: path.join(config, 'settings.json'),
    commandFile: path.join(config, 'commands', 'corvane.md'),
  };
}

function install(where) {
  if (!existsSync(where.hookBinary)) {
    throw new Error(`no connector at ${where.hookBinary}: install Corvane first (scripts/install)`);
  }
  const command = hookCommand(where.hookBinary);
  const { text, settings } = readSettings(where.settingsFile);
  const result = addHooks(settings, command);
  if (result.changed) writeSettings(where.settingsFile, text, result.settings);
  try {
    mkdirSync(path.dirname(where.commandFile), { recursive: true });
    writeFileAtomic(where.commandFile, corvaneCommandText(where.controllerScript));
  } catch (error) {
    throw new Error(`cannot write ${where.commandFile}: ${error.message}`);
  }
  console.log(
    result.changed
      ? `installed the Claude Code hooks in ${where.settingsFile} (the previous file is kept as settings.json.corvane-backup) and the /corvane command`
      : `the Claude Code hooks were already installed in ${where.settingsFile}; the /corvane command is up to date`,
  );
}

function uninstall(where) {
  const { text, settings } = readSettings(where.settingsFile);
  const result = removeHooks(settings);
  if (result.removed > 0) writeSettings(where.settingsFile, text, result.settings);
  // Only the command file Corvane wrote: one the user made under the same name stays.
  let commandRemoved = false;
  if (isCorvaneCommand(where.commandFile)) {
    rmSync(where.commandFile, { force: true });
    commandRemoved = true;
  }
  const parts = [];
  if (result.removed > 0) parts.push(`${result.removed} hook entries from ${where.settingsFile}`);
  if (commandRemoved) parts.push('the /corvane command');
  console.log(parts.length ? `removed ${parts.join(' and ')}` : 'no Corvane hooks were installed');
}

function status(where) {
  const { settings } = readSettings(where.settingsFile);
  const perEvent = hooksStatus(settings, hookCommand(where.hookBinary));
  const installed = hookEvents.filter((event) => perEvent[event] === 'installed');
  const other = hookEvents.filter((event) => perEvent[event] === 'other');
  console.log(`settings: ${where.settingsFile}`);
  if (installed.length === hookEvents.length) console.log('hooks: installed for every event');
  else if (installed.length === 0 && other.length === 0) console.log('hooks: not installed');
  else console.log(`hooks: installed for ${installed.join(', ') || 'no event'}; missing for ${hookEvents.filter((e) => perEvent[e] === 'missing').join(', ') || 'no event'}`);
  if (other.length) console.log(`hooks of another Corvane install: ${other.join(', ')}`);
  console.log(`/corvane command: ${isCorvaneCommand(where.commandFile) ? 'installed' : 'not installed'}`);
  return installed.length === hookEvents.length ? 0 : 1;
}

export async function hooks(argv) {
  const [action, ...rest] = argv;
  const options = parseOptions(rest, { values: ['root', 'config'] });
  const where = paths(options);
  if (action === 'install') return install(where) ?? 0;
  if (action === 'uninstall') return uninstall(where) ?? 0;
  if (action === 'status') return status(where);
  throw new Error('usage: node corvane.mjs hooks <install|uninstall|status> [--root R] [--config DIR]');
}
