// Claude Code's settings.json and Corvane's hook entries in it. The merge is pure (addHooks,
// removeHooks, hooksStatus); readSettings and writeSettings handle the file as the user keeps it:
// a symbolic link is written through to its target, the file keeps its mode and owner, anything
// but a regular file (a FIFO, a folder) is refused before it is opened, and the backup is never
// written through a link. Every fault is one sentence naming the file (and line:column for JSON).
import { lstatSync, mkdirSync, readFileSync, realpathSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { isObject, writeFileAtomic } from './files.mjs';
import { jsonFault } from './json-place.mjs';
import { commandPath, shellWord } from './quote.mjs';

export const hookEvents = [
  'SessionStart',
  'UserPromptSubmit',
  'PreToolUse',
  'PostToolUse',
  'Notification',
  'PermissionRequest',
  'Elicitation',
  'Stop',
  'SessionEnd',
];
// Events whose entries are chosen by a tool-name matcher; the others run for every occurrence.
const toolEvents = new Set(['PreToolUse', 'PostToolUse', 'PermissionRequest']);
// Claude Code's own bound on one run; the connector ends within a second by itself, except for
// the events that wait for the person's answer (a permission, an MCP form).
const hookTimeoutSeconds = 5;
const waitingEvents = new Set(['PermissionRequest', 'Elicitation']);
const waitingTimeoutSeconds = 600;
export const backupSuffix = '.corvane-backup';

export function claudeConfigDir(env = process.env) {
  return env.CLAUDE_CONFIG_DIR || path.join(os.homedir(), '.claude');
}

// The command line Claude Code runs: the connector's path as one shell word; null when the path
// cannot be one.
export function hookCommand(hookBinary) {
  return shellWord(commandPath(hookBinary));
}

// A hook entry that runs a corvane_hook, from this install or another one.
export function isCorvaneHook(hook) {
  return (
    isObject(hook) &&
    typeof hook.command === 'string' &&
    /(^|[\\/"'\s])corvane_hook(\.exe)?["']?(\s|$)/.test(hook.command)
  );
}

// The idle waiter: at each Stop of an interactive session, Claude Code runs it in the background
// ("asyncRewake"); it waits on the server for the session's page messages and wakes the session
// with one by exiting 2. Its bound is the server's (4 hours) and a little more.
export const waiterArgument = '--wait';
export const waiterSummary = 'Message from Corvane';
export const waiterMessage = 'The user sent this from the Corvane page:';
const waiterTimeoutSeconds = 4 * 3600 + 300;

function waiterHook(command) {
  return {
    type: 'command',
    command: `${command} ${waiterArgument}`,
    timeout: waiterTimeoutSeconds,
    asyncRewake: true,
    rewakeSummary: waiterSummary,
    rewakeMessage: waiterMessage,
  };
}

// Corvane's groups for an event: one entry per event, and the idle waiter for Stop.
function ourGroups(event, command) {
  const timeout = waitingEvents.has(event) ? waitingTimeoutSeconds : hookTimeoutSeconds;
  const group = { hooks: [{ type: 'command', command, timeout }] };
  if (event === 'Stop') return [group, { hooks: [waiterHook(command)] }];
  return [toolEvents.has(event) ? { matcher: '*', ...group } : group];
}

// Whether the event's Corvane hooks are exactly the ones this install writes.
function sameHooks(ours, expected) {
  const wanted = expected.flatMap((group) => group.hooks);
  return ours.length === wanted.length && ours.every((hook, i) => JSON.stringify(hook) === JSON.stringify(wanted[i]));
}

function checkedHooks(settings) {
  if (!isObject(settings)) throw new Error('it does not hold a JSON object');
  if (settings.hooks === undefined) return {};
  if (!isObject(settings.hooks)) throw new Error('its "hooks" is not an object');
  for (const [event, groups] of Object.entries(settings.hooks)) {
    if (!Array.isArray(groups)) throw new Error(`its "hooks"."${event}" is not a list`);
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
    const expected = ourGroups(event, command);
    if (sameHooks(ourHooks(groups), expected)) continue;
    next[event] = [...withoutOurs(groups).kept, ...expected];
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

// Per event: "installed" (this install's entries, exactly), "other" (a corvane_hook of another
// path) or "missing" (none, or this install's of an older shape, such as a Stop without the idle
// waiter: install brings it up to date).
export function hooksStatus(settings, command) {
  const hooks = checkedHooks(settings);
  const status = {};
  for (const event of hookEvents) {
    const ours = ourHooks(hooks[event] ?? []);
    status[event] = sameHooks(ours, ourGroups(event, command))
      ? 'installed'
      : ours.length && !ours.some((hook) => hook.command === command)
        ? 'other'
        : 'missing';
  }
  return status;
}

// "installed", "not installed" or "partly installed" for this install's connector, as the
// first-run page shows it. Settings that cannot be read count as not installed.
export function hooksSummary(settingsFile, hookBinary) {
  let perEvent;
  try {
    perEvent = Object.values(hooksStatus(readSettings(settingsFile).settings, hookCommand(hookBinary)));
  } catch {
    return 'not installed';
  }
  const installed = perEvent.filter((state) => state === 'installed').length;
  return installed === hookEvents.length ? 'installed' : installed === 0 ? 'not installed' : 'partly installed';
}

// The one wording of every fault with a settings file.
export function settingsProblem(file, problem, place = '') {
  return new Error(`the Claude Code settings ${file}${place ? `:${place}` : ''}: ${problem}; nothing was changed`);
}

// The file the settings live in: the path itself, or a symbolic link's target. Null when there is
// none yet; refuses anything but a regular file without opening it (a FIFO would never end).
function settingsTarget(file) {
  let link;
  try {
    link = lstatSync(file);
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'ENOTDIR') return null;
    throw settingsProblem(file, `cannot read it (${error.message})`);
  }
  let target = file;
  if (link.isSymbolicLink()) {
    try {
      target = realpathSync(file);
    } catch (error) {
      throw settingsProblem(file, `it is a symbolic link to a file that cannot be reached (${error.code || error.message})`);
    }
  }
  const stat = statSync(target);
  if (!stat.isFile()) throw settingsProblem(file, 'it is not a regular file');
  return { target, stat };
}

// The settings as { file, target, stat, text, settings }; a missing file is empty settings
// (text null). Refuses a file that is not a JSON object, so nothing the user wrote is lost.
export function readSettings(file) {
  const found = settingsTarget(file);
  if (!found) return { file, target: file, stat: null, text: null, settings: {} };
  let text;
  try {
    text = readFileSync(found.target, 'utf8');
  } catch (error) {
    throw settingsProblem(file, `cannot read it (${error.message})`);
  }
  let settings;
  try {
    settings = text.trim() === '' ? {} : JSON.parse(text);
  } catch (error) {
    const { place, reason } = jsonFault(text, error);
    throw settingsProblem(file, `it is not valid JSON (${reason}); fix or move it first`, place);
  }
  if (!isObject(settings)) throw settingsProblem(file, 'it does not hold a JSON object');
  return { file, ...found, text, settings };
}

// The merge's verdict on the settings, with a fault worded as every other.
export function merged(read, merge) {
  try {
    return merge(read.settings);
  } catch (error) {
    throw settingsProblem(read.file, error.message);
  }
}

// Refuses a backup path that is a link or not a regular file: nothing is written through it.
export function checkBackupPath(read) {
  const backup = `${read.file}${backupSuffix}`;
  let stat;
  try {
    stat = lstatSync(backup);
  } catch {
    return;
  }
  if (stat.isSymbolicLink() || !stat.isFile()) {
    const what = stat.isSymbolicLink() ? 'a symbolic link' : 'not a regular file';
    throw settingsProblem(read.file, `its backup path ${backup} is ${what}; move it away first`);
  }
}

function ownerOf(read) {
  if (read.stat) return { mode: read.stat.mode, uid: read.stat.uid, gid: read.stat.gid };
  // A new file belongs to whoever owns its folder (root installing into a user's configuration).
  try {
    const folder = statSync(path.dirname(read.file));
    return { mode: 0o600, uid: folder.uid, gid: folder.gid };
  } catch {
    return { mode: 0o600 };
  }
}

// Writes the settings over what readSettings found: the previous text goes to the backup beside
// the named path, the new text to the file itself (a link's target), both with its mode and owner.
export function writeSettings(read, settings) {
  checkBackupPath(read);
  const keep = ownerOf(read);
  try {
    mkdirSync(path.dirname(read.target), { recursive: true });
    if (read.text !== null) writeFileAtomic(`${read.file}${backupSuffix}`, read.text, keep);
    writeFileAtomic(read.target, `${JSON.stringify(settings, null, 2)}\n`, keep);
  } catch (error) {
    throw settingsProblem(read.file, `cannot write it (${error.message})`);
  }
}
