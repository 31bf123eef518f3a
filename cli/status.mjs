// `corvane status`: whether a server runs for this install folder, its address and process ids,
// and how many live sessions and saved chats it has. Exit status 0 when running, 3 when not. The
// address is given without its token (an agent may run this); `open --with-token` prints it whole.
import { liveServer } from './lib/api.mjs';
import { loopbackHost } from './lib/constants.mjs';
import { isObject } from './lib/files.mjs';
import { defaultRoot, layout } from './lib/layout.mjs';
import { lockHolder } from './lib/lock.mjs';
import { parseOptions } from './lib/options.mjs';

export async function status(argv) {
  const options = parseOptions(argv, { values: ['root'], flags: ['json'] });
  const paths = layout(options.root || defaultRoot());
  const server = await liveServer(paths.liveFile);
  const controller = lockHolder(paths.lockFile, server?.state);
  const state = isObject(server?.state) ? server.state : {};
  const report = {
    running: Boolean(server),
    address: server ? `http://${loopbackHost}:${server.port}/` : '',
    pid: server ? server.pid : 0,
    controllerPid: controller,
    liveSessions: Array.isArray(state.sessions) ? state.sessions.length : 0,
    savedChats: isObject(state.savedChats) ? Object.keys(state.savedChats).length : 0,
  };
  if (options.json) {
    console.log(JSON.stringify(report));
  } else if (!server) {
    console.log(controller ? `not running (the controller, process ${controller}, is starting the server)` : 'not running');
  } else {
    console.log(`running: ${report.address}`);
    console.log(`server pid: ${report.pid}`);
    console.log(`controller pid: ${controller || 'none'}`);
    console.log(`live sessions: ${report.liveSessions}`);
    console.log(`saved chats: ${report.savedChats}`);
  }
  return server ? 0 : 3;
}
