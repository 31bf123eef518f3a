// `corvane stop`: asks the running controller to stop (through its server, so it works the same on
// every platform), and waits until it has. Without a controller, a server left behind is asked to
// quit. Only a controller shown to be this folder's (see lib/lock.mjs) is ever ended by force, and
// only after it was asked: first through its server, then (its server asked to quit) with
// SIGTERM. A lock left by a controller that was ended by force (Windows ends it without its own
// clean-up) is removed.
// Prints "stopped", or "not running" when there was nothing to stop.
import { liveServer, processAlive, request, waitFor } from './lib/api.mjs';
import { routes, shortRequestMs } from './lib/constants.mjs';
import { defaultRoot, layout } from './lib/layout.mjs';
import { lockOwner, releaseLock } from './lib/lock.mjs';
import { parseOptions } from './lib/options.mjs';

const stopWaitMs = 15_000;
const killWaitMs = 3000;

function signal(pid, name) {
  try {
    process.kill(pid, name);
  } catch {
    // Already gone.
  }
}

const endedWithin = (pid, ms) => waitFor(() => !processAlive(pid), ms, 100);

const serverGone = (paths) => waitFor(async () => !(await liveServer(paths.liveFile, 500)), stopWaitMs, 100);

// Ends the controller that did not act on the request through its server; gives an error or ''.
// Its server is asked to quit first: on Windows the controller's children end with it, without
// their own clean-up (the server would leave live.json behind).
async function endController(owner, paths, server) {
  if (!owner.proven) {
    return `process ${owner.pid} holds the lock but cannot be shown to be Corvane's controller: it was left alone`;
  }
  if (server) {
    await request(server.port, server.token, 'POST', routes.quit, undefined, shortRequestMs);
    await serverGone(paths);
  }
  signal(owner.pid, 'SIGTERM');
  if (await endedWithin(owner.pid, stopWaitMs)) return '';
  signal(owner.pid, 'SIGKILL');
  return (await endedWithin(owner.pid, killWaitMs)) ? '' : `the controller (process ${owner.pid}) did not stop`;
}

export async function stop(argv) {
  const options = parseOptions(argv, { values: ['root'], flags: [] });
  const paths = layout(options.root || defaultRoot());
  const server = await liveServer(paths.liveFile);
  const owner = lockOwner(paths.lockFile, server?.state);
  if (!server && !owner) {
    console.log('not running');
    return 0;
  }
  if (server) {
    if (owner) await request(server.port, server.token, 'POST', routes.op, { op: { op: 'stop' } }, shortRequestMs);
    else await request(server.port, server.token, 'POST', routes.quit, undefined, shortRequestMs);
  }
  if (owner && !(await endedWithin(owner.pid, server ? stopWaitMs : 0))) {
    const problem = await endController(owner, paths, server);
    if (problem) {
      console.error(`corvane stop: ${problem}`);
      return 1;
    }
  }
  if (owner) releaseLock(paths.lockFile, owner.pid);
  if (server && !(await serverGone(paths))) {
    console.error(`corvane stop: the server (process ${server.pid}) is still answering`);
    return 1;
  }
  console.log('stopped');
  return 0;
}
