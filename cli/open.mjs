// `corvane open`: show the running server's page. When R/server/live.json names a server that
// answers, it asks that server's controller to show the window; otherwise it starts the controller
// in the background (its output goes to R/server/controller.log), waits until the server listens,
// and then shows it. Prints the address and exits 0; a second `open` never starts a second server.
import { spawn } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, renameSync, statSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { liveServer, request, waitFor } from './lib/api.mjs';
import { displayVariables, quitRequestMs, routes, shortRequestMs } from './lib/constants.mjs';
import { defaultRoot, layout } from './lib/layout.mjs';
import { lockHolder } from './lib/lock.mjs';
import { parseOptions } from './lib/options.mjs';
import { hasDisplay } from './lib/shell.mjs';

const startWaitMs = 20_000;
const logKeptBytes = 1 << 20;

function openLog(logFile) {
  try {
    if (statSync(logFile).size > logKeptBytes) renameSync(logFile, `${logFile}.1`);
  } catch {
    // No log yet.
  }
  // The log holds the page address with its token: for this user only.
  return openSync(logFile, 'a', 0o600);
}

function logTail(logFile) {
  try {
    return readFileSync(logFile, 'utf8').split('\n').slice(-8).join('\n').trim();
  } catch {
    return '';
  }
}

export async function open(argv) {
  const options = parseOptions(argv, { values: ['root', 'port', 'chat'], flags: ['no-shell', 'this-claude-chat'] });
  // --this-claude-chat (what Claude Code's /corvane runs): the session the command runs in, which
  // Claude Code names in the environment of the commands it runs.
  if (options['this-claude-chat']) options.chat = process.env.CLAUDE_CODE_SESSION_ID || options.chat;
  const paths = layout(options.root || defaultRoot());
  let server = await liveServer(paths.liveFile);
  if (server && !lockHolder(paths.lockFile)) {
    // A server whose controller is gone ends within two minutes: replace it with a kept one.
    await request(server.port, server.token, 'POST', routes.quit, undefined, quitRequestMs);
    await waitFor(async () => !(await liveServer(paths.liveFile, 500)), 5000, 100);
    server = null;
  }
  if (!server) {
    mkdirSync(paths.serverDir, { recursive: true });
    let child = null;
    if (!lockHolder(paths.lockFile)) {
      const script = fileURLToPath(new URL('./corvane.mjs', import.meta.url));
      const args = [script, 'serve', '--root', paths.root, '--no-shell', '--log-times'];
      if (options.port) args.push('--port', options.port);
      const log = openLog(paths.logFile);
      child = spawn(process.execPath, args, { stdio: ['ignore', log, log], detached: true, windowsHide: true });
      closeSync(log);
      child.unref();
    }
    server = await waitFor(async () => {
      const found = await liveServer(paths.liveFile);
      if (found) return found;
      // The controller this command started ended (another one won the lock, or it failed).
      if (child && child.exitCode !== null && !lockHolder(paths.lockFile)) return 'ended';
      return null;
    }, startWaitMs, 150);
    if (!server || server === 'ended') {
      const tail = logTail(paths.logFile);
      console.error(`corvane open: the server did not start${tail ? `; the end of ${paths.logFile}:\n${tail}` : ''}`);
      return 1;
    }
  }
  console.log(`page: ${server.url}`);
  // --chat ID (what Claude Code's /corvane passes): the page opens on that chat.
  if (options.chat) {
    const op = { op: 'open-chat', session: options.chat };
    const { status } = await request(server.port, server.token, 'POST', routes.op, { op }, shortRequestMs);
    if (status !== 204 && status !== 200) console.error(`corvane open: the chat could not be opened (${status})`);
  }
  if (options['no-shell']) return 0;
  if (!existsSync(paths.shellBinary)) {
    console.log(`no desktop shell at ${paths.shellBinary}: open the address in a browser`);
  } else if (!hasDisplay()) {
    console.log('no display: open the address in a browser');
  } else {
    const op = { op: 'show' };
    for (const name of displayVariables) if (process.env[name]) op[name] = process.env[name];
    await request(server.port, server.token, 'POST', routes.op, { op }, shortRequestMs);
  }
  return 0;
}
