// One controller per install folder: the lock file holds the running controller's process id. It
// is created exclusively; a file naming a process that no longer exists is stale and replaced.
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { processAlive } from './api.mjs';

export function lockHolder(lockFile) {
  try {
    const pid = Number(readFileSync(lockFile, 'utf8').trim());
    return processAlive(pid) && pid !== process.pid ? pid : 0;
  } catch {
    return 0;
  }
}

// Takes the lock; gives 0, or the process id of the live controller that holds it.
export function takeLock(lockFile) {
  for (let attempt = 0; attempt < 3; attempt++) {
    try {
      writeFileSync(lockFile, String(process.pid), { flag: 'wx' });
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

export function releaseLock(lockFile) {
  try {
    if (Number(readFileSync(lockFile, 'utf8').trim()) === process.pid) rmSync(lockFile, { force: true });
  } catch {
    // Already gone.
  }
}
