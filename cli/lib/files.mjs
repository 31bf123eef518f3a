// Small file helpers: JSON read that treats every failure as absent, and atomic writes (a
// temporary file in the same folder renamed over the target, so a reader never sees half a file).
import { closeSync, fchmodSync, fchownSync, fsyncSync, openSync, readFileSync, renameSync, rmSync, writeSync } from 'node:fs';
import path from 'node:path';

export const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

export function readJson(file) {
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch {
    return undefined;
  }
}

// keep: { mode, uid, gid } the new file takes (an owner only where this process may give it).
export function writeFileAtomic(file, text, keep = {}) {
  const temporary = path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.tmp`);
  try {
    // Exclusive: whatever sits at the temporary name (a planted link) is removed, never followed.
    rmSync(temporary, { force: true });
    const fd = openSync(temporary, 'wx', 0o600);
    try {
      if (keep.mode !== undefined) fchmodSync(fd, keep.mode & 0o7777);
      if (keep.uid !== undefined && process.getuid?.() === 0) fchownSync(fd, keep.uid, keep.gid);
      writeSync(fd, text);
      fsyncSync(fd);
    } finally {
      closeSync(fd);
    }
    renameSync(temporary, file);
  } catch (error) {
    rmSync(temporary, { force: true });
    throw error;
  }
}

export function writeJsonAtomic(file, value) {
  writeFileAtomic(file, JSON.stringify(value));
}
