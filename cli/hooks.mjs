// `corvane hooks install|uninstall|status [--agent claude|codex|gemini|all]`: connects the coding
// agents to Corvane. Install adds one hook entry per event Corvane follows to the agent's hooks
// file, every entry running R/app/bin/corvane_hook (with `--agent codex|gemini` for those two),
// keeping every other setting and hook as it was; uninstall removes exactly those entries, giving
// back the file's earlier bytes where the rest is unchanged and removing a file install created.
//   claude  <config>/settings.json, <config> = --config, else $CLAUDE_CONFIG_DIR, else ~/.claude;
//           also the `/corvane` command in <config>/commands/corvane.md
//   codex   <config>/hooks.json, <config> = --config, else $CODEX_HOME, else ~/.codex; and Codex's
//           trust in those entries, recorded in <config>/config.toml by Codex's own app server as
//           its "Hooks need review" answer would (lib/codex-trust.mjs)
//   gemini  <config>/settings.json, <config> = --config, else ~/.gemini
// --agent takes one name, a comma-separated list, or all; it defaults to claude. Files are written
// atomically (through a symbolic link to its target, with its mode and owner), the previous file
// kept beside it as <name>.corvane-backup. Every folder installed into is recorded in
// R/server/hooks-installed.json, so that uninstall finds them all.
//
// The merges are pure (lib/hook-entries.mjs and each agent's description); this module reads and
// writes the files.
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { claudeAgent, claudeConfigDir, hookCommand, label as claudeLabel } from './lib/claude-settings.mjs';
import { codexAgent, codexHome } from './lib/codex-hooks.mjs';
import { codexTrustWord, codexUninstall, codexUninstallPlan, trustCodex } from './lib/codex-install.mjs';
import { writeFileAtomic } from './lib/files.mjs';
import { geminiAgent, geminiDir } from './lib/gemini-settings.mjs';
import * as entries from './lib/hook-entries.mjs';
import { changeRecord, readRecord, strings, withItem, withoutItem } from './lib/hooks-record.mjs';
import { defaultRoot, layout } from './lib/layout.mjs';
import { parseOptions } from './lib/options.mjs';
import { commandPath, shellWord } from './lib/quote.mjs';
import { checkBackupPath, merged, readSettings, writeSettings, writeUndone } from './lib/settings-file.mjs';

export {
  addHooks,
  claudeConfigDir,
  hookCommand,
  hookEvents,
  hooksStatus,
  isCorvaneHook,
  removeHooks,
} from './lib/claude-settings.mjs';

// Each agent: its name for people, how faults name its file, where it lives, its entries, and
// the key its folders are recorded under (Claude Code's is the older record's).
const agents = {
  claude: {
    name: 'Claude Code',
    label: claudeLabel,
    defaultConfig: () => claudeConfigDir(),
    fileName: 'settings.json',
    description: claudeAgent,
    argument: '',
    recordKey: 'configs',
  },
  codex: {
    name: 'Codex CLI',
    label: 'the Codex CLI hooks',
    defaultConfig: () => codexHome(),
    fileName: 'hooks.json',
    description: codexAgent,
    argument: ' --agent codex',
    recordKey: 'codex',
  },
  gemini: {
    name: 'Gemini CLI',
    label: 'the Gemini CLI settings',
    defaultConfig: () => geminiDir(),
    fileName: 'settings.json',
    description: geminiAgent,
    argument: ' --agent gemini',
    recordKey: 'gemini',
  },
};
export const agentNames = Object.keys(agents);
const usage = `usage: node corvane.mjs hooks <install|uninstall|status> [--agent ${agentNames.join('|')}|all] [--root R] [--config DIR]`;

// The agents --agent names: one, a comma-separated list, or all.
function chosenAgents(option = 'claude') {
  const names = option === 'all' ? agentNames : option.split(',').map((name) => name.trim());
  for (const name of names) {
    if (!Object.hasOwn(agents, name)) throw new Error(`unknown agent ${name}: ${agentNames.join(', ')} or all\n${usage}`);
  }
  return [...new Set(names)];
}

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

// Where one agent's files are in one configuration folder.
function configPaths(agent, config) {
  return {
    agent,
    config,
    named: { file: path.join(config, agent.fileName), label: agent.label },
    settingsFile: path.join(config, agent.fileName),
    commandFile: path.join(config, 'commands', 'corvane.md'),
  };
}

function paths(agent, options) {
  const install = layout(options.root || defaultRoot());
  const hook = hookCommand(install.hookBinary);
  return {
    ...configPaths(agent, path.resolve(options.config || agent.defaultConfig())),
    chosen: Boolean(options.config),
    hookBinary: install.hookBinary,
    command: hook === null ? null : `${hook}${agent.argument}`,
    controllerScript: install.controllerScript,
    recordFile: install.hooksRecordFile,
  };
}

const recorded = (where) => strings(readRecord(where)[where.agent.recordKey]);

// Everything install will write into one folder, checked before anything is written.
function installPlan(where) {
  if (!existsSync(where.hookBinary)) {
    throw new Error(`no connector at ${where.hookBinary}: install Corvane first (scripts/install)`);
  }
  const commandText = where.agent === agents.claude ? corvaneCommandText(where.controllerScript) : '';
  if (where.command === null || commandText === null) {
    throw new Error(
      "the install folder's path cannot be written into a command line (it holds a control character or " +
        'a backquote): install Corvane into another folder; nothing was changed',
    );
  }
  const read = readSettings(where.named);
  const result = merged(read, (settings) => entries.addHooks(settings, where.agent.description, where.command));
  if (result.changed) checkBackupPath(read);
  return { read, result, commandText };
}

// Installs into one folder; gives what it did, in a sentence. Throws with what went wrong, having
// changed nothing.
function install(where) {
  const { read, result, commandText } = installPlan(where);
  changeRecord(where, (record) => ({
    ...record,
    [where.agent.recordKey]: withItem(record[where.agent.recordKey], where.config),
    ...(result.changed && read.text === null ? { created: withItem(record.created, where.settingsFile) } : {}),
  }));
  if (result.changed) writeSettings(read, result.settings);
  const name = where.agent.name;
  const what = result.changed
    ? `installed the ${name} hooks in ${where.settingsFile}${read.text === null ? '' : ` (the previous file is kept as ${where.agent.fileName}.corvane-backup)`}`
    : `the ${name} hooks were already installed in ${where.settingsFile}`;
  if (where.agent !== agents.claude) return what;
  try {
    mkdirSync(path.dirname(where.commandFile), { recursive: true });
    writeFileAtomic(where.commandFile, commandText);
  } catch (error) {
    throw new Error(`cannot write ${where.commandFile}: ${error.message}`);
  }
  return `${what}${result.changed ? ' and the /corvane command' : '; the /corvane command is up to date'}`;
}

// `hooks install` for the install folder `root` into Claude Code's default configuration folder,
// as the page's "connect" asks: what it did, or throws with what went wrong.
export function installHooks(root) {
  return install(paths(agents.claude, { root }));
}

// Removes Corvane's entries (and Claude Code's /corvane command) from one folder; gives what it
// removed.
async function uninstallFrom(at) {
  const read = readSettings(at.named);
  const result = merged(read, entries.removeHooks);
  const codexPlan = at.agent === agents.codex ? await codexUninstallPlan(at, result.removed) : null;
  const created = strings(readRecord(at).created).includes(at.settingsFile);
  if (result.removed > 0) writeUndone(read, result.settings, { created });
  if (created) changeRecord(at, (record) => ({ ...record, created: withoutItem(record.created, at.settingsFile) }));
  const parts = [];
  if (result.removed > 0) parts.push(`${result.removed} ${at.agent.name} hook entries from ${at.settingsFile}`);
  if (codexPlan) parts.push(...(await codexUninstall(at, codexPlan)));
  if (at.agent !== agents.claude) return parts;
  // Only the command file Corvane wrote: one the user made under the same name stays.
  if (isCorvaneCommand(at.commandFile)) {
    rmSync(at.commandFile, { force: true });
    parts.push(`the /corvane command from ${at.config}`);
  }
  return parts;
}

// Every recorded folder (or only --config), and the current one.
async function uninstall(where) {
  const configs = where.chosen ? [where.config] : [...new Set([where.config, ...recorded(where)])];
  const failed = [];
  const removed = [];
  for (const config of configs) {
    try {
      removed.push(...(await uninstallFrom({ ...where, ...configPaths(where.agent, config) })));
    } catch (error) {
      console.error(`corvane hooks: ${error.message}`);
      failed.push(config);
    }
  }
  const key = where.agent.recordKey;
  changeRecord(where, (record) => ({
    ...record,
    [key]: strings(record[key]).filter((config) => !configs.includes(config) || failed.includes(config)),
  }));
  return { removed, failed };
}

// Per event verdicts for one folder, printed; gives whether every event is installed.
async function status(where) {
  const read = readSettings(where.named);
  const perEvent = merged(read, (settings) => entries.hooksStatus(settings, where.agent.description, where.command));
  const events = where.agent.description.events;
  const installed = events.filter((event) => perEvent[event] === 'installed');
  const other = events.filter((event) => perEvent[event] === 'other');
  const name = where.agent.name;
  console.log(`${name} settings: ${where.settingsFile}`);
  if (installed.length === events.length) console.log(`${name} hooks: installed for every event`);
  else if (installed.length === 0 && other.length === 0) console.log(`${name} hooks: not installed`);
  else console.log(`${name} hooks: installed for ${installed.join(', ') || 'no event'}; missing for ${events.filter((e) => perEvent[e] === 'missing').join(', ') || 'no event'}`);
  if (other.length) console.log(`${name} hooks of another Corvane install: ${other.join(', ')}`);
  if (where.agent === agents.claude) console.log(`/corvane command: ${isCorvaneCommand(where.commandFile) ? 'installed' : 'not installed'}`);
  if (where.agent === agents.codex && installed.length) console.log(`Codex trust: ${await codexTrustWord(where)}`);
  const elsewhere = recorded(where).filter((config) => config !== where.config);
  if (elsewhere.length) console.log(`${name} hooks also installed into: ${elsewhere.join(', ')}`);
  return installed.length === events.length;
}

export async function hooks(argv) {
  const [action, ...rest] = argv;
  const options = parseOptions(rest, { values: ['root', 'config', 'agent'] });
  if (!['install', 'uninstall', 'status'].includes(action)) throw new Error(usage);
  const chosen = chosenAgents(options.agent);
  if (options.config && chosen.length > 1) throw new Error(`--config names one agent's folder: give one --agent with it\n${usage}`);
  const all = chosen.map((name) => paths(agents[name], options));
  if (action === 'install') {
    let failed = 0;
    for (const where of all) {
      try {
        const done = install(where);
        console.log(where.agent === agents.codex ? `${done}${await trustCodex(where)}` : done);
      } catch (error) {
        if (all.length === 1) throw error;
        console.error(`corvane hooks: ${where.agent.name}: ${error.message}`);
        failed++;
      }
    }
    return failed ? 1 : 0;
  }
  if (action === 'uninstall') {
    const removed = [];
    let failed = 0;
    for (const where of all) {
      const result = await uninstall(where);
      removed.push(...result.removed);
      failed += result.failed.length;
    }
    if (removed.length) console.log(`removed ${removed.join(' and ')}`);
    else if (!failed) console.log('no Corvane hooks were installed');
    return failed ? 1 : 0;
  }
  let complete = true;
  for (const where of all) complete = (await status(where)) && complete;
  return complete ? 0 : 1;
}
