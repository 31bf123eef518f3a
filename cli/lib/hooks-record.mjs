// R/server/hooks-installed.json: what `hooks install` did, so that uninstall can undo it wherever
// HOME and the agents' variables point when it runs. Per agent the folders installed into (under
// the agent's key; Claude Code's is "configs", the older record's), "created": the settings files
// install created, "codexTrust": per Codex config.toml the hash of the text its trust step left.
// A place is { recordFile, config }: config names the folder in the one warning.
import { createHash } from 'node:crypto';
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { isObject, readJson, writeJsonAtomic } from './files.mjs';

export function readRecord(place) {
  const record = readJson(place.recordFile);
  return isObject(record) ? record : {};
}

export const strings = (value) => (Array.isArray(value) ? value.filter((item) => typeof item === 'string') : []);
export const withItem = (list, item) => [...new Set([...strings(list), item])];
export const withoutItem = (list, item) => strings(list).filter((entry) => entry !== item);
export const hashOf = (text) => (text === null ? null : createHash('sha256').update(text).digest('hex'));

// Writes change(record); empty lists and objects go, and the file with them when nothing is
// left. A failure is a warning: what was installed stays installed.
export function changeRecord(place, change) {
  const record = change(readRecord(place));
  for (const [key, value] of Object.entries(record)) {
    if (Array.isArray(value) ? value.length === 0 : isObject(value) && Object.keys(value).length === 0) delete record[key];
  }
  try {
    if (Object.keys(record).length === 0) return rmSync(place.recordFile, { force: true });
    mkdirSync(path.dirname(place.recordFile), { recursive: true });
    writeJsonAtomic(place.recordFile, record);
  } catch (error) {
    const problem = `cannot record ${place.config} in ${place.recordFile} (${error.message})`;
    console.error(`warning: ${problem}: uninstall will not find it by itself`);
  }
}
