// Gemini CLI's settings.json (<home>/.gemini/settings.json) and Corvane's entries under its
// "hooks": one per event Corvane follows, each running the connector with `--agent gemini`, named
// "corvane" and bounded in milliseconds as Gemini reads "timeout". The shape is Claude Code's, so
// the merge is lib/hook-entries.mjs's. Gemini reads the file with comments; a merge cannot keep
// them, so settings-file.mjs refuses such a file.
import os from 'node:os';
import path from 'node:path';
import { oneEntryPerEvent } from './hook-entries.mjs';

export const geminiEvents = ['SessionStart', 'SessionEnd', 'BeforeAgent', 'AfterAgent', 'BeforeTool', 'AfterTool', 'Notification'];

export function geminiDir(home = os.homedir()) {
  return path.join(home, '.gemini');
}

export const geminiAgent = {
  events: geminiEvents,
  groups: oneEntryPerEvent({
    toolEvents: new Set(['BeforeTool', 'AfterTool']),
    waitingEvents: new Set(),
    timeout: 5000,
    waitingTimeout: 5000,
    fields: { name: 'corvane' },
  }),
};
