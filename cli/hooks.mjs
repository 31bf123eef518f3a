// `corvane hooks install|uninstall|status`: connects Claude Code to Corvane. Install adds one
// hook entry per event Corvane follows to the user's Claude Code settings.json (every entry runs
// R/app/bin/corvane_hook), keeping every other setting and hook as it was, and puts the `/corvane`
// command into <config>/commands/corvane.md. Uninstall removes exactly those entries and that
// command. The settings file is written atomically (through a symbolic link to its target, with
// its mode and owner), and the previous file is kept beside it as settings.json.corvane-backup.
// <config> is --config, else $CLAUDE_CONFIG_DIR, else <home>/.claude. Every <config> installed
// into is recorded in R/server/hooks-installed.json, so that uninstall finds them all.
//
// The merge itself is pure (lib/claude-settings.mjs); this module reads and writes the files.
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import {
  addHooks,
  checkBackupPath,
  claudeConfigDir,
  hookCommand,
  hookEvents,
  hooksStatus,
  merged,
  readSettings,
  removeHooks,
  writeSettings,
} from './lib/claude-settings.mjs';
import { isObject, readJson, writeFileAtomic, writeJsonAtomic } from './lib/files.mjs';
import { defaultRoot, layout } from './lib/layout.mjs';
import { parseOptions } from './lib/options.mjs';
import { commandPath, shellWord } from './lib/quote.mjs';

export {
  addHooks,
  claudeConfigDir,
  hookCommand,
  hookEvents,
  hooksStatus,
  isCorvaneHook,
  removeHooks,
} from './lib/claude-settings.mjs';

// The /corvane command: Claude Code runs the controller's `open` on the session it is typed in.
// Null when the script's path cannot stand in its `!` line (a backquote ends the line's command).
export function corvaneCommandText(controllerScript) {
  const script = shellWord(commandPath(controllerScript));
  if (script === null || controllerScript.includes('`')) return null;
  return [
    '---',
    'description: Open this chat in Corvane',
    'allowed-tools: Bash(node:*)',
    '---',
    // No variables: Claude Code refuses to run a command it cannot check beforehand.
    `!\`node ${script} open --this-claude-chat\``,
    '',
    'The lines above are what opening this chat in Corvane printed. Tell the user in one short',
    'sentence whether Corvane opened (or what went wrong); do nothing else.',
    '',
  ].join('\n');
}

function isCorvaneCommand(file) {
  try {
    return /corvane\.mjs["']? open --this-claude-chat/.test(readFileSync(file, 'utf8'));
  } catch {
    return false;
  }
}

function configPaths(config) {
  return { config, settingsFile: path.join(config, 'settings.json'), commandFile: path.join(config, 'commands', 'corvane.md') };
}

function paths(options) {
  const install = layout(options.root || defaultRoot());
  return {
    ...configPaths(path.resolve(options.config || claudeConfigDir())),
    chosen: Boolean(options.config),
    hookBinary: install.hookBinary,
    controllerScript: install.controllerScript,
    recordFile: install.hooksRecordFile,
  };
}

// The configuration folders installed into, as recorded in the install folder.
function recorded(where) {
  const record = readJson(where.recordFile);
  return isObject(record) && Array.isArray(record.configs) ? record.configs.filter((c) => typeof c === 'string') : [];
}

function record(where, configs) {
  try {
    mkdirSync(path.dirname(where.recordFile), { recursive: true });
    writeJsonAtomic(where.recordFile, { configs: [...new Set(configs)] });
  } catch (error) {
    const problem = `cannot record ${where.config} in ${where.recordFile} (${error.message})`;
    console.error(`warning: ${problem}: uninstall will not find it by itself`);
  }
}

// Everything install will write, checked before anything is written.
function installPlan(where) {
  if (!existsSync(where.hookBinary)) {
    throw new Error(`no connector at ${where.hookBinary}: install Corvane first (scripts/install)`);
  }
  const command = hookCommand(where.hookBinary);
  const commandText = corvaneCommandText(where.controllerScript);
  if (command === null || commandText === null) {
    throw new Error(
      "the install folder's path cannot be written into a command line (it holds a control character or " +
        'a backquote): install Corvane into another folder; nothing was changed',
    );
  }
  const read = readSettings(where.settingsFile);
  const result = merged(read, (settings) => addHooks(settings, command));
  if (result.changed) checkBackupPath(read);
  return { read, result, commandText };
}

// Installs into one configuration folder; gives what it did, in a sentence. Throws with what went
// wrong, having changed nothing.
function install(where) {
  const { read, result, commandText } = installPlan(where);
  record(where, [...recorded(where), where.config]);
  if (result.changed) writeSettings(read, result.settings);
  try {
    mkdirSync(path.dirname(where.commandFile), { recursive: true });
    writeFileAtomic(where.commandFile, commandText);
  } catch (error) {
    throw new Error(`cannot write ${where.commandFile}: ${error.message}`);
  }
  return result.changed
    ? `installed the Claude Code hooks in ${where.settingsFile} (the previous file is kept as settings.json.corvane-backup) and the /corvane command`
    : `the Claude Code hooks were already installed in ${where.settingsFile}; the /corvane command is up to date`;
}

// `hooks install` for the install folder `root` into the default configuration folder, as the
// page's "connect" asks: what it did, or throws with what went wrong.
export function installHooks(root) {
  return install(paths({ root }));
}

// Removes Corvane's entries and command from one configuration folder; gives what it removed.
function uninstallFrom(at) {
  const read = readSettings(at.settingsFile);
  const result = merged(read, removeHooks);
  if (result.removed > 0) writeSettings(read, result.settings);
  // Only the command file Corvane wrote: one the user made under the same name stays.
  const commandRemoved = isCorvaneCommand(at.commandFile);
  if (commandRemoved) rmSync(at.commandFile, { force: true });
  const parts = [];
  if (result.removed > 0) parts.push(`${result.removed} hook entries from ${at.settingsFile}`);
  if (commandRemoved) parts.push(`the /corvane command from ${at.config}`);
  return parts;
}

// Every recorded folder (or only --config), and the current one.
function uninstall(where) {
  const configs = where.chosen ? [where.config] : [...new Set([where.config, ...recorded(where)])];
  const failed = [];
  const removed = [];
  for (const config of configs) {
    try {
      removed.push(...uninstallFrom(configPaths(config)));
    } catch (error) {
      console.error(`corvane hooks: ${error.message}`);
      failed.push(config);
    }
  }
  const left = recorded(where).filter((config) => !configs.includes(config) || failed.includes(config));
  if (left.length) record(where, left);
  else rmSync(where.recordFile, { force: true });
  if (removed.length) console.log(`removed ${removed.join(' and ')}`);
  else if (!failed.length) console.log('no Corvane hooks were installed');
  return failed.length ? 1 : 0;
}

function status(where) {
  const read = readSettings(where.settingsFile);
  const perEvent = merged(read, (settings) => hooksStatus(settings, hookCommand(where.hookBinary)));
  const installed = hookEvents.filter((event) => perEvent[event] === 'installed');
  const other = hookEvents.filter((event) => perEvent[event] === 'other');
  console.log(`settings: ${where.settingsFile}`);
  if (installed.length === hookEvents.length) console.log('hooks: installed for every event');
  else if (installed.length === 0 && other.length === 0) console.log('hooks: not installed');
  else console.log(`hooks: installed for ${installed.join(', ') || 'no event'}; missing for ${hookEvents.filter((e) => perEvent[e] === 'missing').join(', ') || 'no event'}`);
  if (other.length) console.log(`hooks of another Corvane install: ${other.join(', ')}`);
  console.log(`/corvane command: ${isCorvaneCommand(where.commandFile) ? 'installed' : 'not installed'}`);
  const elsewhere = recorded(where).filter((config) => config !== where.config);
  if (elsewhere.length) console.log(`also installed into: ${elsewhere.join(', ')}`);
  return installed.length === hookEvents.length ? 0 : 1;
}

export async function hooks(argv) {
  const [action, ...rest] = argv;
  const options = parseOptions(rest, { values: ['root', 'config'] });
  const where = paths(options);
  if (action === 'install') {
    console.log(install(where));
    return 0;
  }
  if (action === 'uninstall') return uninstall(where);
  if (action === 'status') return status(where);
  throw new Error('usage: node corvane.mjs hooks <install|uninstall|status> [--root R] [--config DIR]');
}
