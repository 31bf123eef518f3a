// An agent's JSON settings file (Claude Code's settings.json, Codex CLI's hooks.json, Gemini
// CLI's settings.json) read and written as the user keeps it: a symbolic link is written through
// to its target, the file keeps its mode and owner, anything but a regular file (a FIFO, a
// folder) is refused before it is opened, and the backup beside it is never written through a
// link. Undo is exact: text whose settings equal the backup's goes back as the backup's bytes,
// and a file that only held Corvane's entries is removed when install had created it. Every
// fault is one sentence naming the file (and line:column for JSON). A file is named by
// { file, label }: label is how the fault names it ("the Claude Code settings").
import { lstatSync, mkdirSync, readFileSync, realpathSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { isObject, writeFileAtomic } from './files.mjs';
import { jsonFault } from './json-place.mjs';

export const backupSuffix = '.corvane-backup';

// The one wording of every fault with a settings file.
export function settingsProblem(label, file, problem, place = '') {
  return new Error(`${label} ${file}${place ? `:${place}` : ''}: ${problem}; nothing was changed`);
}

// The file the settings live in: the path itself, or a symbolic link's target. Null when there is
// none yet; refuses anything but a regular file without opening it (a FIFO would never end).
function settingsTarget(label, file) {
  let link;
  try {
    link = lstatSync(file);
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'ENOTDIR') return null;
    throw settingsProblem(label, file, `cannot read it (${error.message})`);
  }
  let target = file;
  if (link.isSymbolicLink()) {
    try {
      target = realpathSync(file);
    } catch (error) {
      throw settingsProblem(label, file, `it is a symbolic link to a file that cannot be reached (${error.code || error.message})`);
    }
  }
  const stat = statSync(target);
  if (!stat.isFile()) throw settingsProblem(label, file, 'it is not a regular file');
  return { target, stat };
}

// The text without // and /* */ comments outside strings (as the agents that allow comments
// read it), or null when it has none.
export function withoutComments(text) {
  let out = '';
  let found = false;
  for (let i = 0; i < text.length; i++) {
    const char = text[i];
    if (char === '"') {
      let end = i + 1;
      while (end < text.length && text[end] !== '"') end += text[end] === '\\' ? 2 : 1;
      out += text.slice(i, end + 1);
      i = end;
    } else if (char === '/' && text[i + 1] === '/') {
      found = true;
      while (i < text.length && text[i] !== '\n') i++;
      out += '\n';
    } else if (char === '/' && text[i + 1] === '*') {
      found = true;
      const end = text.indexOf('*/', i + 2);
      i = end < 0 ? text.length : end + 1;
      out += ' ';
    } else {
      out += char;
    }
  }
  return found ? out : null;
}

// The file's text as { file, label, target, stat, text }; text null when there is no file yet.
export function readText({ file, label }) {
  const found = settingsTarget(label, file);
  if (!found) return { file, label, target: file, stat: null, text: null };
  try {
    return { file, label, ...found, text: readFileSync(found.target, 'utf8') };
  } catch (error) {
    throw settingsProblem(label, file, `cannot read it (${error.message})`);
  }
}

// The settings as { file, label, target, stat, text, settings }; a missing file is empty settings
// (text null). Refuses a file that is not a JSON object, so nothing the user wrote is lost; a
// file with comments, which the agent reads but JSON cannot keep, is refused with that reason.
export function readSettings(named) {
  const read = readText(named);
  const { file, label, text } = read;
  if (text === null) return { ...read, settings: {} };
  let settings;
  try {
    settings = text.trim() === '' ? {} : JSON.parse(text);
  } catch (error) {
    const stripped = withoutComments(text);
    if (stripped !== null && parses(stripped)) {
      throw settingsProblem(label, file, 'it has comments, which a merge cannot keep: remove them first, or change its "hooks" by hand');
    }
    const { place, reason } = jsonFault(text, error);
    throw settingsProblem(label, file, `it is not valid JSON (${reason}); fix or move it first`, place);
  }
  if (!isObject(settings)) throw settingsProblem(label, file, 'it does not hold a JSON object');
  return { ...read, settings };
}

function parses(text) {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

// The merge's verdict on the settings, with a fault worded as every other.
export function merged(read, merge) {
  try {
    return merge(read.settings);
  } catch (error) {
    throw settingsProblem(read.label, read.file, error.message);
  }
}

export const backupOf = (read) => `${read.file}${backupSuffix}`;

// Refuses a backup path that is a link or not a regular file: nothing is written through it.
export function checkBackupPath(read) {
  const backup = backupOf(read);
  let stat;
  try {
    stat = lstatSync(backup);
  } catch {
    return;
  }
  if (stat.isSymbolicLink() || !stat.isFile()) {
    const what = stat.isSymbolicLink() ? 'a symbolic link' : 'not a regular file';
    throw settingsProblem(read.label, read.file, `its backup path ${backup} is ${what}; move it away first`);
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

const settingsText = (settings) => `${JSON.stringify(settings, null, 2)}\n`;

// Writes `text` over what readSettings found: the previous text goes to the backup beside the
// named path, the new text to the file itself (a link's target), both with its mode and owner.
export function writeText(read, text) {
  checkBackupPath(read);
  const keep = ownerOf(read);
  try {
    mkdirSync(path.dirname(read.target), { recursive: true });
    if (read.text !== null) writeFileAtomic(backupOf(read), read.text, keep);
    writeFileAtomic(read.target, text, keep);
  } catch (error) {
    throw settingsProblem(read.label, read.file, `cannot write it (${error.message})`);
  }
}

// Keeps what readSettings or readText found as the backup, leaving the file itself alone.
export function writeBackup(read) {
  checkBackupPath(read);
  try {
    writeFileAtomic(backupOf(read), read.text, ownerOf(read));
  } catch (error) {
    throw settingsProblem(read.label, read.file, `cannot write its backup (${error.message})`);
  }
}

export function writeSettings(read, settings) {
  writeText(read, settingsText(settings));
}

// The backup's text when it holds exactly `settings` (so undo gives the user's bytes back), else
// null.
function backupHolding(read, settings) {
  try {
    checkBackupPath(read);
    const text = readFileSync(backupOf(read), 'utf8');
    return JSON.stringify(JSON.parse(text)) === JSON.stringify(settings) ? text : null;
  } catch {
    return null;
  }
}

// Writes the settings that are left once Corvane's entries are gone: the file is removed when
// install created it and nothing else is left, its earlier bytes come back when the settings are
// the backup's, else the settings are written as JSON.
export function writeUndone(read, settings, { created }) {
  // A link the user made since stays, with what is left written to its target.
  if (created && read.target === read.file && Object.keys(settings).length === 0) {
    try {
      rmSync(read.target, { force: true });
    } catch (error) {
      throw settingsProblem(read.label, read.file, `cannot remove it (${error.message})`);
    }
    return;
  }
  writeText(read, backupHolding(read, settings) ?? settingsText(settings));
}
