// Codex CLI's hooks.json (<CODEX_HOME>/hooks.json, CODEX_HOME defaulting to ~/.codex) and
// Corvane's entries in it: one per event Corvane follows, each running the connector with
// `--agent codex`, bounded in seconds as Codex reads "timeout". The file has Claude Code's shape,
// so the merge is lib/hook-entries.mjs's.
import os from 'node:os';
import path from 'node:path';
import { oneEntryPerEvent } from './hook-entries.mjs';

export const codexEvents = ['SessionStart', 'UserPromptSubmit', 'PreToolUse', 'PermissionRequest', 'PostToolUse', 'Stop', 'SessionEnd'];

export function codexHome(env = process.env) {
  return env.CODEX_HOME || path.join(os.homedir(), '.codex');
}

// Codex CLI as hook-entries.mjs describes an agent. PermissionRequest waits for the person's
// answer from the page; the others end within a second. Codex cuts a SessionEnd bound above 3 s
// and says so at every start, so that one is 3 s.
export const codexAgent = {
  events: codexEvents,
  groups: oneEntryPerEvent({
    toolEvents: new Set(['PreToolUse', 'PermissionRequest', 'PostToolUse']),
    waitingEvents: new Set(['PermissionRequest']),
    timeout: 5,
    waitingTimeout: 600,
    timeouts: { SessionEnd: 3 },
  }),
};
