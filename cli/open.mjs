// `corvane open`: show the running server's page. When R/server/live.json names a server that
// proves itself, it asks that server's controller to show the window; otherwise it starts the
// controller in the background (its output goes to R/server/controller.log), waits until the
// server listens, and then shows it. A second `open` never starts a second server.
//
// What it prints may land in an agent's conversation (Claude Code's /corvane runs it), so it never
// prints the page's token: it says where the page is (the address without ?t=) and whether the
// window opened. --with-token, for a person who wants the page in a browser, prints the whole
// address.
import { spawn } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, renameSync, statSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { liveServer, request, waitFor } from './lib/api.mjs';
import { displayVariables, loopbackHost, quitRequestMs, routes, shortRequestMs } from './lib/constants.mjs';
import { readJson } from './lib/files.mjs';
import { defaultRoot, layout } from './lib/layout.mjs';
import { freshNonce, lockHolder } from './lib/lock.mjs';
import { askedPort, parseOptions } from './lib/options.mjs';
import { hasDisplay, shellStartMs } from './lib/shell.mjs';

const startWaitMs = 20_000;
const logKeptBytes = 1 << 20;
// How long past a window's start `open` waits to hear how it fared.
const shellReportWaitMs = shellStartMs + 3000;

function openLog(logFile) {
  try {
    if (statSync(logFile).size > logKeptBytes) renameSync(logFile, `${logFile}.1`);
  } catch {
    // No log yet.
  }
  // The log holds the page address with its token: for this user only.
  return openSync(logFile, 'a', 0o600);
}

// The end of the log with every token left out.
function logTail(logFile) {
  try {
    const tail = readFileSync(logFile, 'utf8').split('\n').slice(-8).join('\n').trim();
    return tail.replace(/([?&]t=|x-corvane-token: *)[A-Za-z0-9]+/gi, '$1…');
  } catch {
    return '';
  }
}

// A server whose controller is gone ends within two minutes: it is asked to quit, to be replaced.
async function retireOrphan(paths, server) {
  await request(server.port, server.token, 'POST', routes.quit, undefined, quitRequestMs);
  await waitFor(async () => !(await liveServer(paths.liveFile, 500)), 5000, 100);
}

function startController(paths, port) {
  const script = fileURLToPath(new URL('./corvane.mjs', import.meta.url));
  const args = [script, 'serve', '--root', paths.root, '--no-shell', '--log-times'];
  if (port !== undefined) args.push('--port', String(port));
  const log = openLog(paths.logFile);
  const child = spawn(process.execPath, args, { stdio: ['ignore', log, log], detached: true, windowsHide: true });
  closeSync(log);
  child.unref();
  return child;
}

// The server of this folder, started when none runs; a message when it could not be had.
async function runningServer(paths, port) {
  let server = await liveServer(paths.liveFile);
  if (server && !lockHolder(paths.lockFile, server.state)) {
    await retireOrphan(paths, server);
    server = null;
  }
  if (server) return { server, started: false };
  if (!existsSync(paths.serverBinary)) return { error: `no Corvane install at ${paths.root} (no ${paths.serverBinary})` };
  mkdirSync(paths.serverDir, { recursive: true });
  const holder = lockHolder(paths.lockFile);
  const child = holder ? null : startController(paths, port);
  server = await waitFor(async () => {
    const found = await liveServer(paths.liveFile);
    if (found) return found;
    // The controller this command started ended (another one won the lock, or it failed).
    if (child && child.exitCode !== null && !lockHolder(paths.lockFile)) return 'ended';
    return null;
  }, startWaitMs, 150);
  if (server && server !== 'ended') return { server, started: true };
  const tail = logTail(paths.logFile);
  const held = holder
    ? ` (the lock ${paths.lockFile} names process ${holder}, which started none; when no Corvane controller runs, remove the lock)`
    : '';
  return { error: `the server did not start${held}${tail ? `; the end of ${paths.logFile}:\n${tail}` : ''}` };
}

// Asks the controller to show the window and waits to hear how it fared: '' when it shows (or
// nothing was heard), else what went wrong.
async function showWindow(paths, server) {
  const ticket = freshNonce();
  const op = { op: 'show', ticket };
  for (const name of displayVariables) if (process.env[name]) op[name] = process.env[name];
  const { status } = await request(server.port, server.token, 'POST', routes.op, { op }, shortRequestMs);
  if (status !== 204 && status !== 200) return `the window could not be asked for (${status || 'no answer'})`;
  const report = await waitFor(() => {
    const found = readJson(paths.shellReport);
    return found?.ticket === ticket ? found : null;
  }, shellReportWaitMs, 100);
  return typeof report?.failure === 'string' ? report.failure : '';
}

export async function open(argv) {
  const options = parseOptions(argv, {
    values: ['root', 'port', 'chat'],
    flags: ['no-shell', 'this-claude-chat', 'with-token'],
  });
  // --this-claude-chat (what Claude Code's /corvane runs): the session the command runs in, which
  // Claude Code names in the environment of the commands it runs.
  if (options['this-claude-chat']) options.chat = process.env.CLAUDE_CODE_SESSION_ID || options.chat;
  const port = askedPort(options);
  const paths = layout(options.root || defaultRoot());
  const { server, started, error } = await runningServer(paths, port);
  if (error) {
    console.error(`corvane open: ${error}`);
    return 1;
  }
  console.log(`page: ${options['with-token'] ? server.url : `http://${loopbackHost}:${server.port}/`}`);
  if (port !== undefined && server.port !== port) {
    console.log(
      started
        ? `port ${port} was taken: the server listens on port ${server.port}`
        : `the running server listens on port ${server.port}, not ${port} (stop it first to change the port)`,
    );
  }
  // --chat ID (what Claude Code's /corvane passes): the page opens on that chat.
  if (options.chat) {
    const op = { op: 'open-chat', session: options.chat };
    const { status } = await request(server.port, server.token, 'POST', routes.op, { op }, shortRequestMs);
    if (status !== 204 && status !== 200) console.error(`corvane open: the chat could not be opened (${status})`);
  }
  // An agent (/corvane) is not told how to get the token: it would put it into its conversation.
  const forBrowser = options['with-token']
    ? 'open the address in a browser'
    : options['this-claude-chat']
      ? 'no window was opened'
      : 'for a browser, `corvane.mjs open --with-token` prints the address with its token';
  if (options['no-shell']) return 0;
  if (!existsSync(paths.shellBinary)) {
    console.log(`no desktop shell at ${paths.shellBinary}: ${forBrowser}`);
  } else if (!hasDisplay()) {
    console.log(`no display: ${forBrowser}`);
  } else {
    const failure = await showWindow(paths, server);
    if (failure) {
      console.error(`corvane open: ${failure}`);
      return 1;
    }
    console.log('opened the window');
  }
  return 0;
}
