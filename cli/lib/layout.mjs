// The install folder R and where everything lives in it. The same shape on every platform:
//   R/app/bin/corvane_server, R/app/bin/corvane     the server and the desktop shell
//   R/cli/corvane.mjs, R/cli/run-local.mjs          the controller and the model script
//   R/server/                                       live.json, saved-chats.json, editor.html and
//                                                   the controller's own files
// R is three parent steps above app/bin, which is where the server's default folder and the
// shell's discovery point, so no setting is needed to find each other.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { executableSuffix as exe, liveFileName, loopbackHost } from './constants.mjs';

// R of this copy of the controller: the folder above cli/.
export function defaultRoot() {
  return path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
}

export function layout(root) {
  const serverDir = path.join(root, 'server');
  return {
    root,
    bin: path.join(root, 'app', 'bin'),
    serverBinary: path.join(root, 'app', 'bin', `corvane_server${exe}`),
    shellBinary: path.join(root, 'app', 'bin', `corvane${exe}`),
    hookBinary: path.join(root, 'app', 'bin', `corvane_hook${exe}`),
    controllerScript: path.join(root, 'cli', 'corvane.mjs'),
    serverDir,
    liveFile: path.join(serverDir, liveFileName),
    // What the controller keeps across restarts of the server and of itself.
    controllerFile: path.join(serverDir, 'controller.json'),
    // Held while a controller runs for this folder (see lock.mjs).
    lockFile: path.join(serverDir, 'controller.pid'),
    logFile: path.join(serverDir, 'controller.log'),
    // How the last window the controller started fared, for the `open` that asked for it.
    shellReport: path.join(serverDir, 'shell.json'),
    // The Claude Code configuration folders `hooks install` wrote into.
    hooksRecordFile: path.join(serverDir, 'hooks-installed.json'),
  };
}

export function pageAddress(port, token) {
  return `http://${loopbackHost}:${port}/?t=${token}`;
}
