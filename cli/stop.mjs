// `corvane stop`: asks the running controller to stop (through its server, so it works the same on
// every platform), and waits until it has. Without a controller, a server left behind is asked to
// quit. Prints "stopped", or "not running" when there was nothing to stop.
import { liveServer, processAlive, request, waitFor } from './lib/api.mjs';
import { routes, shortRequestMs } from './lib/constants.mjs';
import { defaultRoot, layout } from './lib/layout.mjs';
import { lockHolder } from './lib/lock.mjs';
import { parseOptions } from './lib/options.mjs';

const stopWaitMs = 15_000;

export async function stop(argv) {
  const options = parseOptions(argv, { values: ['root'], flags: [] });
  const paths = layout(options.root || defaultRoot());
  const server = await liveServer(paths.liveFile);
  const controller = lockHolder(paths.lockFile);
  if (!server && !controller) {
    console.log('not running');
    return 0;
  }
  if (server) {
    const op = controller ? { op: { op: 'stop' } } : undefined;
    if (op) await request(server.port, server.token, 'POST', routes.op, op, shortRequestMs);
    else await request(server.port, server.token, 'POST', routes.quit, undefined, shortRequestMs);
  }
  if (controller && !(await waitFor(() => !processAlive(controller), server ? stopWaitMs : 0, 100))) {
    // No server to carry the request, or the controller did not act on it.
    try {
      process.kill(controller, 'SIGTERM');
    } catch {
      // Already gone.
    }
    if (!(await waitFor(() => !processAlive(controller), stopWaitMs, 100))) {
      console.error(`corvane stop: the controller (process ${controller}) did not stop`);
      return 1;
    }
  }
  if (server && !(await waitFor(async () => !(await liveServer(paths.liveFile, 500)), stopWaitMs, 100))) {
    console.error(`corvane stop: the server (process ${server.pid}) is still answering`);
    return 1;
  }
  console.log('stopped');
  return 0;
}
