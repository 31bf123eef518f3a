// The controller's lock, R/server/controller.pid: {"pid","start","nonce"} of the controller that
// holds it, so that `open` never starts a second one and `stop` knows whom to stop. A process id
// alone is not enough (after a crash or a reboot the id may belong to any other program), so:
// - "start" is the holder's start time as the system tells it (Linux: field 22 of /proc/PID/stat,
//   clock ticks since boot); a live process with another start time is not the holder;
// - "nonce" is answered by the live controller: it names it, with its pid, in the "controller"
//   member of the state document its server serves;
// - on Windows (no start time to read) the controller also holds R/server/controller.pid.hold open
//   with no sharing for its whole life: no other process can open it meanwhile, and the system
//   closes it however the controller ends. A lock whose hold opens was left behind; one whose hold
//   is busy is a live controller's.
// A lock proven by any of these is the controller's. Where none can be checked (no start time, no
// hold file, no server answering) a live holder counts only while it keeps the lock fresh (the
// controller touches it with every heartbeat), and such a holder is never ended by force.
import { randomBytes } from 'node:crypto';
import { closeSync, constants, existsSync, openSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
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

// libuv's UV_FS_O_EXLOCK (Windows): open with share mode 0. Node passes it on but does not name it.
const exclusiveOpen = 0x10000000;
// A checker opens the hold for an instant, which makes a controller's exclusive open fail then.
const holdAttempts = 25;
const holdPauseMs = 20;
const holdFile = (lockFile) => `${lockFile}.hold`;
// The hold this process keeps: { lockFile, fd }.
let kept = null;

const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// Whether a live process keeps the lock's hold: true, false, or undefined where no hold says
// anything (not Windows, or no hold file: a lock of an older controller, or none).
function holdKept(lockFile) {
  if (process.platform !== 'win32') return undefined;
  let fd;
  try {
    fd = openSync(holdFile(lockFile), 'r');
  } catch (error) {
    return error.code === 'EBUSY' ? true : undefined;
  }
  closeSync(fd);
  return false;
}

// Takes the hold and then the lock (whatever lock is there was left behind, since its hold was
// free); gives 0, or the process id of the live controller holding them.
function takeHeldLock(lockFile, text) {
  // An older controller keeps no hold: its fresh lock still counts.
  if (!existsSync(holdFile(lockFile))) {
    const older = lockHolder(lockFile);
    if (older) return older;
  }
  for (let attempt = 0; attempt < holdAttempts && !kept; attempt++) {
    try {
      kept = { lockFile, fd: openSync(holdFile(lockFile), constants.O_RDWR | constants.O_CREAT | exclusiveOpen, 0o600) };
    } catch (error) {
      if (error.code !== 'EBUSY') throw error;
      pause(holdPauseMs);
    }
  }
  if (!kept) return lockHolder(lockFile) || -1;
  writeFileSync(lockFile, text, { mode: 0o600 });
  return 0;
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
  const held = holdKept(lockFile);
  if (held !== undefined) return held ? { pid: lock.pid, proven: true } : null;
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
  if (process.platform === 'win32') return takeHeldLock(lockFile, text);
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

// Removes the lock and its hold when it names this process (or pid: a controller that was ended
// by force, which could not remove them itself).
export function releaseLock(lockFile, pid = process.pid) {
  if (readLock(lockFile)?.pid !== pid) return;
  rmSync(lockFile, { force: true });
  if (kept?.lockFile === lockFile) {
    closeSync(kept.fd);
    kept = null;
  }
  try {
    rmSync(holdFile(lockFile), { force: true });
  } catch {
    // Kept by a controller started meanwhile.
  }
}
