// Claude Code's settings.json and Corvane's hook entries in it: one entry per event Corvane
// follows, and at Stop the idle waiter too. The merge is pure (addHooks, removeHooks,
// hooksStatus, on lib/hook-entries.mjs); the file is read and written by lib/settings-file.mjs.
import os from 'node:os';
import path from 'node:path';
import * as entries from './hook-entries.mjs';
import * as files from './settings-file.mjs';
import { commandPath, shellWord } from './quote.mjs';

export { isCorvaneHook } from './hook-entries.mjs';
export { backupSuffix, checkBackupPath, merged, writeSettings } from './settings-file.mjs';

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
// Claude Code's own bound on one run, in seconds; the connector ends within a second by itself,
// except for the events that wait for the person's answer (a permission, an MCP form).
const oneEntry = entries.oneEntryPerEvent({
  toolEvents: new Set(['PreToolUse', 'PostToolUse', 'PermissionRequest']),
  waitingEvents: new Set(['PermissionRequest', 'Elicitation']),
  timeout: 5,
  waitingTimeout: 600,
});
export const label = 'the Claude Code settings';

export function claudeConfigDir(env = process.env) {
  return env.CLAUDE_CONFIG_DIR || path.join(os.homedir(), '.claude');
}

// The command line Claude Code runs: the connector's path as one shell word; null when the path
// cannot be one.
export function hookCommand(hookBinary) {
  return shellWord(commandPath(hookBinary));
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

// Claude Code as hook-entries.mjs describes an agent.
export const claudeAgent = {
  events: hookEvents,
  groups: (event, command) => [...oneEntry(event, command), ...(event === 'Stop' ? [{ hooks: [waiterHook(command)] }] : [])],
};

export const addHooks = (settings, command) => entries.addHooks(settings, claudeAgent, command);
export const removeHooks = entries.removeHooks;
export const hooksStatus = (settings, command) => entries.hooksStatus(settings, claudeAgent, command);

export const readSettings = (file) => files.readSettings({ file, label });
export const settingsProblem = (file, problem, place) => files.settingsProblem(label, file, problem, place);

// "installed", "not installed" or "partly installed" for this install's connector, as the
// first-run page shows it. Settings that cannot be read count as not installed.
export function hooksSummary(settingsFile, hookBinary) {
  try {
    return entries.summary(hooksStatus(readSettings(settingsFile).settings, hookCommand(hookBinary)));
  } catch {
    return 'not installed';
  }
}
