// The controller's lock, R/server/controller.pid: {"pid","start","nonce"} of the controller that
// holds it, so that `open` never starts a second one and `stop` knows whom to stop. A process id
// alone is not enough (after a crash or a reboot the id may belong to any other program), so:
// - "start" is the holder's start time as the system tells it (Linux: field 22 of /proc/PID/stat,
//   clock ticks since boot); a live process with another start time is not the holder;
// - "nonce" is answered by the live controller: it names it, with its pid, in the "controller"
//   member of the state document its server serves.
// A lock proven by either is the controller's. Where neither can be checked (no start time on this
// system, no server answering) a live holder counts only while it keeps the lock fresh (the
// controller touches it with every heartbeat), and such a holder is never ended by force.
import { randomBytes } from 'node:crypto';
import { readFileSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { processAlive } from './api.mjs';

// A lock not touched for this long counts as left behind when nothing else proves its holder.
export const lockFreshMs = 90_000;

// The process's start time as the system tells it, or '' where it cannot be read.
export function processStartTime(pid) {
  if (process.platform !== 'linux') return '';
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The name (field 2) may hold spaces and parentheses: count fields after its last ')'.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return fields[19] ?? '';
  } catch {
    return '';
  }
}

export function freshNonce() {
  return randomBytes(16).toString('hex');
}

// What the lock says; a lock of an older controller holds only the process id.
export function readLock(lockFile) {
  let text;
  try {
    text = readFileSync(lockFile, 'utf8').trim();
  } catch {
    return null;
  }
  if (/^\d+$/.test(text)) return { pid: Number(text), start: '', nonce: '' };
  try {
    const lock = JSON.parse(text);
    if (!Number.isInteger(lock?.pid) || lock.pid <= 0) return null;
    return { pid: lock.pid, start: String(lock.start ?? ''), nonce: String(lock.nonce ?? '') };
  } catch {
    return null;
  }
}

function lockAgeMs(lockFile) {
  try {
    return Date.now() - statSync(lockFile).mtimeMs;
  } catch {
    return Infinity;
  }
}

// The live controller holding the lock, { pid, proven }, or null when nobody (else) holds it.
// state is the proven server's state document, when one answers. proven: the holder is shown to
// be this folder's controller, so it may be ended by force.
export function lockOwner(lockFile, state = null) {
  const lock = readLock(lockFile);
  if (!lock || lock.pid === process.pid || !processAlive(lock.pid)) return null;
  const controller = state?.controller;
  if (lock.nonce && controller?.pid === lock.pid && controller?.lock === lock.nonce) return { pid: lock.pid, proven: true };
  const start = processStartTime(lock.pid);
  if (lock.start && start) return lock.start === start ? { pid: lock.pid, proven: true } : null;
  return lockAgeMs(lockFile) < lockFreshMs ? { pid: lock.pid, proven: false } : null;
}

export function lockHolder(lockFile, state = null) {
  return lockOwner(lockFile, state)?.pid ?? 0;
}

// Takes the lock with this nonce; gives 0, or the process id of the live controller holding it.
export function takeLock(lockFile, nonce) {
  const text = JSON.stringify({ pid: process.pid, start: processStartTime(process.pid), nonce });
  for (let attempt = 0; attempt < 3; attempt++) {
    try {
      writeFileSync(lockFile, text, { flag: 'wx', mode: 0o600 });
      return 0;
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
    }
    const holder = lockHolder(lockFile);
    if (holder) return holder;
    rmSync(lockFile, { force: true });
  }
  return lockHolder(lockFile) || -1;
}

// Keeps a held lock fresh (see lockFreshMs).
export function touchLock(lockFile) {
  if (readLock(lockFile)?.pid !== process.pid) return;
  try {
    const now = new Date();
    utimesSync(lockFile, now, now);
  } catch {
    // Gone: nothing to keep fresh.
  }
}

// Removes the lock when it names this process (or pid: a controller that was ended by force,
// which could not remove it itself).
export function releaseLock(lockFile, pid = process.pid) {
  if (readLock(lockFile)?.pid === pid) rmSync(lockFile, { force: true });
}
