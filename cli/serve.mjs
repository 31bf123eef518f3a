// `corvane serve`: the controller in the foreground. It starts R/app/bin/corvane_server with a
// launch configuration, keeps the state document posted (after every change and every 30 s),
// keeps what must survive a restart in R/server/controller.json, restarts the server when it dies,
// carries out the operations the server forwards, and on Ctrl-C or `corvane stop` asks the server
// to quit, asks the windows it started to close and exits 0 with "stopped".
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import readline from 'node:readline';
import { delay, liveServer, request } from './lib/api.mjs';
import {
  defaultPort,
  loopbackHost,
  quitRequestMs,
  routes,
  shortRequestMs,
  tokenHeader,
  tokenPattern,
} from './lib/constants.mjs';
import { installHooks } from './hooks.mjs';
import { forwardedOperation } from './lib/operations.mjs';
import { isObject, readJson, writeJsonAtomic } from './lib/files.mjs';
import { boundDocument, findDelivery, keptParts, markStopped, restoreDocument } from './lib/document.mjs';
import { claudeConfigDir, hooksSummary } from './lib/claude-settings.mjs';
import { defaultRoot, layout, pageAddress } from './lib/layout.mjs';
import { freshNonce, releaseLock, takeLock, touchLock } from './lib/lock.mjs';
import { askedPort, parseOptions } from './lib/options.mjs';
import { commandPath, shellWord } from './lib/quote.mjs';
import { closeShell, startShell } from './lib/shell.mjs';

export const productVersion = 1;
// Posted at least this often even when nothing changes; the server gives up after 120 s.
const heartbeatMs = 30_000;
// How often the sessions list is looked at, to notice agents that stopped saying hello.
const watchMs = 5_000;
// Restarts of a server that ends: the pause grows from the first to the last value.
const restartPausesMs = [500, 1000, 2000, 5000, 10_000];
// A server that ends this many times in a row before it listens is not started again.
const failedStartsAllowed = 5;
// A server that listened this long before it ended is restarted without a pause.
const longRunMs = 60_000;

const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
function freshToken() {
  return [...randomBytes(32)].map((byte) => letters[byte % letters.length]).join('');
}

export async function serve(argv) {
  const options = parseOptions(argv, { values: ['root', 'port', 'state'], flags: ['no-shell', 'hints', 'log-times'] });
  const paths = layout(options.root || defaultRoot());
  const port = askedPort(options) ?? defaultPort;
  const token = process.env.CORVANE_TOKEN || freshToken();
  if (!tokenPattern.test(token)) throw new Error('CORVANE_TOKEN must be 16 to 200 letters or digits');
  if (!existsSync(paths.serverBinary)) throw new Error(`no server at ${paths.serverBinary}`);
  let seed;
  if (options.state) {
    try {
      seed = JSON.parse(readFileSync(options.state, 'utf8'));
    } catch (error) {
      throw new Error(`cannot read --state ${options.state}: ${error.message}`);
    }
    if (!isObject(seed)) throw new Error(`--state ${options.state} must hold a JSON object`);
  }

  mkdirSync(paths.serverDir, { recursive: true });
  const nonce = freshNonce();
  const holder = takeLock(paths.lockFile, nonce);
  if (holder) {
    const running = await liveServer(paths.liveFile);
    const where = running ? `: http://${loopbackHost}:${running.port}/` : '';
    console.error(`corvane: a controller already runs for ${paths.root} (process ${holder})${where}`);
    return 1;
  }
  const controller = new Controller(paths, token, port, seed, !options['no-shell'], options.hints);
  controller.document.controller.lock = nonce;
  controller.logTimes = Boolean(options['log-times']);
  return controller.run();
}

class Controller {
  constructor(paths, token, port, seed, withShell, hints) {
    this.paths = paths;
    this.hints = hints;
    this.token = token;
    this.firstPort = port;
    this.withShell = withShell;
    const kept = readJson(paths.controllerFile);
    this.document = restoreDocument(isObject(kept) ? kept.kept : undefined, seed);
    // What each queued delivery handed to the server, to hand it over again after a restart; kept
    // beside the document, which the page never needs it in.
    this.runs = isObject(kept) && isObject(kept.runs) ? kept.runs : {};
    // pid and lock (the lock's nonce) let `stop` and `open` tell this controller's lock from a stale one.
    this.document.controller = { name: 'corvane', startedAt: Date.now(), version: productVersion, pid: process.pid };
    this.refreshSetup();
    this.server = null;
    this.serverPort = 0;
    this.lastPort = 0;
    this.listenedOnce = false;
    this.failedStarts = 0;
    this.restarts = 0;
    this.shells = new Set();
    this.live = new Set();
    this.snapshot = null;
    this.posting = Promise.resolve();
    this.quitting = false;
    this.timers = [];
  }

  log(text) {
    console.log(this.logTimes ? `${new Date().toISOString()} ${text}` : text);
  }

  run() {
    return new Promise((resolve) => {
      this.finish = resolve;
      for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGBREAK']) {
        try {
          process.on(signal, () => this.quit(`signal ${signal}`));
        } catch {
          // A signal this platform does not have.
        }
      }
      this.saveKept();
      this.startServer();
      this.timers.push(setInterval(() => this.heartbeat(), heartbeatMs));
      this.timers.push(setInterval(() => this.watchSessions(), watchMs));
    });
  }

  // ---- the server process ----
  startServer() {
    const child = spawn(this.paths.serverBinary, [], { stdio: ['pipe', 'pipe', 'pipe'], windowsHide: true });
    this.server = child;
    let listenedAt = 0;
    let over = false;
    // A process that cannot be started reports an error and may never report an exit.
    child.on('error', (error) => {
      this.log(`cannot start ${this.paths.serverBinary}: ${error.message}`);
      ended(`error ${error.code || error.message}`);
    });
    child.on('exit', (code, signal) => ended(signal ? `signal ${signal}` : `status ${code}`));
    const ended = (how) => {
      if (over) return;
      over = true;
      if (this.server === child) {
        this.server = null;
        if (this.serverPort) this.lastPort = this.serverPort;
        this.serverPort = 0;
      }
      if (this.quitting) return;
      if (!listenedAt && ++this.failedStarts >= failedStartsAllowed) {
        this.log(`the server ended with ${how} before listening ${this.failedStarts} times in a row; giving up`);
        this.quit('server failed', 1);
        return;
      }
      // A server that ran for a while starts again at once; one that keeps dying, ever slower.
      if (listenedAt && Date.now() - listenedAt > longRunMs) this.restarts = 0;
      const pause = restartPausesMs[Math.min(this.restarts, restartPausesMs.length - 1)];
      this.restarts++;
      this.log(`server ended with ${how}; starting it again`);
      setTimeout(() => this.quitting || this.startServer(), pause);
    };
    child.stdin.on('error', () => {});
    child.stdin.end(
      JSON.stringify({
        token: this.token,
        dir: this.paths.serverDir,
        // A restarted server asks for the port of the last one, so open pages find it again.
        port: this.lastPort || this.firstPort,
        version: productVersion,
        host: { name: 'corvane', controller: 'corvane.mjs', pid: process.pid },
      }),
    );
    readline.createInterface({ input: child.stderr }).on('line', (text) => this.log(`server: ${text}`));
    readline.createInterface({ input: child.stdout }).on('line', (text) => {
      let line;
      try {
        line = JSON.parse(text);
      } catch {
        this.log(`server: ${text}`);
        return;
      }
      if (line.type === 'listening') {
        listenedAt = Date.now();
        this.failedStarts = 0;
        this.onListening(line.port, child.pid);
      } else if (line.type === 'error') {
        this.log(`server error: ${line.message}`);
      } else if (line.type === 'op') {
        this.act(line.op, line.rev);
      } else {
        this.log(`server: ${text}`);
      }
    });
  }

  onListening(port, pid) {
    this.serverPort = port;
    const address = pageAddress(port, this.token);
    const firstTime = !this.listenedOnce;
    this.listenedOnce = true;
    this.log(`${firstTime ? 'page' : 'server restarted, page'}: ${address}`);
    if (firstTime && this.hints) {
      const hello = JSON.stringify({ id: 'my-agent', label: 'My agent', model: 'opus', active: 1 });
      this.log(`an agent says hello with:\n  curl -H '${tokenHeader}: ${this.token}' -d '${hello}' http://${loopbackHost}:${port}${routes.hello}`);
      this.log('Ctrl-C stops');
    }
    this.saveKept(pid);
    // Queued again before the first state post, so that the page never sees a stale queue.
    if (!firstTime) this.posting = this.posting.then(() => this.redeliver()).catch(() => {});
    this.postState();
    if (firstTime && this.withShell) this.showShell();
  }

  // Deliveries still waiting for their agent were lost with the server's queues: hand them over
  // again.
  async redeliver() {
    for (const [chat, list] of Object.entries(this.document.deliveries)) {
      for (const delivery of list) {
        const run = this.runs[delivery.id];
        if (delivery.state !== 'queued' || !isObject(run)) continue;
        const { status } = await this.call('POST', routes.deliver, { ...run, to: chat });
        if (status !== 200) this.log(`delivery ${delivery.id} could not be queued again (${status || 'no answer'})`);
      }
    }
  }

  // Starts a window; how it fared goes to the log and, for the `open` that asked (ticket), to
  // R/server/shell.json.
  showShell(env, ticket = '') {
    const onStarted = (failure) => {
      if (failure) this.log(failure);
      if (ticket) this.reportShell({ ticket, failure, at: Date.now() });
    };
    const { child, reason } = startShell(this.paths.shellBinary, { env, onStarted });
    if (!child) {
      this.log(`not showing a window (${reason}): open the page address in a browser`);
      if (ticket) this.reportShell({ ticket, failure: `not showing a window (${reason})`, at: Date.now() });
      return;
    }
    this.shells.add(child);
    child.on('exit', () => this.shells.delete(child));
  }

  reportShell(report) {
    try {
      writeJsonAtomic(this.paths.shellReport, report);
    } catch (error) {
      this.log(`cannot write ${this.paths.shellReport}: ${error.message}`);
    }
  }

  // What the first-run page shows: whether Claude Code's hooks run this install's connector, and
  // the command that installs them.
  refreshSetup() {
    // A path no command line can carry is shown as JSON: `hooks install` explains the refusal.
    const word = (file) => shellWord(commandPath(file)) ?? JSON.stringify(file);
    const script = fileURLToPath(new URL('./corvane.mjs', import.meta.url));
    const own = path.resolve(this.paths.root) === path.resolve(defaultRoot());
    this.document.setup = {
      hooks: hooksSummary(path.join(claudeConfigDir(), 'settings.json'), this.paths.hookBinary),
      command: `node ${word(script)} hooks install${own ? '' : ` --root ${word(this.paths.root)}`}`,
    };
  }

  // Installs the Claude Code hooks for this install (the page's "Connect"); the document's
  // "connect" says how it went: {at, session, state "connected" or "failed", note}.
  connectClaudeCode(session) {
    const connect = { at: Date.now(), session, state: 'connected', note: '' };
    try {
      connect.note = `${installHooks(this.paths.root)}. Running Claude Code sessions report from their next step.`;
    } catch (error) {
      Object.assign(connect, { state: 'failed', note: `The hooks were not installed: ${error.message}` });
    }
    this.log(`connect: ${connect.state}: ${connect.note}`);
    this.document.connect = connect;
    this.refreshSetup();
  }

  heartbeat() {
    touchLock(this.paths.lockFile);
    this.refreshSetup();
    this.postState();
  }

  call(method, target, body, timeoutMs) {
    return request(this.serverPort, this.token, method, target, body, timeoutMs);
  }

  // ---- the document ----
  saveKept(serverPid) {
    if (serverPid !== undefined) this.serverPid = serverPid;
    boundDocument(this.document);
    for (const id of Object.keys(this.runs)) {
      if (findDelivery(this.document, id)?.delivery.state !== 'queued') delete this.runs[id];
    }
    try {
      writeJsonAtomic(this.paths.controllerFile, {
        kept: keptParts(this.document),
        runs: this.runs,
        pid: this.quitting ? 0 : process.pid,
        port: this.serverPort,
        serverPid: this.serverPid || 0,
        updatedAt: Date.now(),
      });
    } catch (error) {
      this.log(`cannot write ${this.paths.controllerFile}: ${error.message}`);
    }
  }

  // Posts the document; called after every change and by the heartbeat. Posts run one at a time.
  postState() {
    if (!this.serverPort || !this.server) return this.posting;
    this.posting = this.posting.then(async () => {
      const { status } = await this.call('POST', routes.state, { state: this.document });
      if (status !== 204 && this.server) this.log(`posting the state answered ${status || 'nothing'}`);
    });
    return this.posting;
  }

  changed() {
    this.saveKept();
    return this.postState();
  }

  // The snapshot as the page sees it, to look up what the server knows about a chat.
  async readSnapshot() {
    if (!this.serverPort) return null;
    const { status, json } = await this.call('GET', routes.state, undefined, shortRequestMs);
    if (status !== 200 || !isObject(json)) return null;
    this.snapshot = json.state;
    return this.snapshot;
  }

  async watchSessions() {
    const snapshot = await this.readSnapshot();
    if (!isObject(snapshot) || !Array.isArray(snapshot.sessions)) return;
    const now = new Set(snapshot.sessions.filter(isObject).map((session) => session.id));
    const stopped = markStopped(this.document, this.live, now, Date.now());
    this.live = now;
    if (stopped) this.changed();
  }

  // ---- forwarded operations ----
  act(op, rev) {
    forwardedOperation(this, op, rev).catch((error) => this.log(`operation failed: ${error.stack || error}`));
  }

  // ---- the end ----
  async quit(reason, status = 0) {
    if (this.quitting) return;
    this.quitting = true;
    this.log(`stopping (${reason})`);
    for (const timer of this.timers) clearInterval(timer);
    const server = this.server;
    if (server) {
      const ended = new Promise((resolve) => server.once('exit', resolve));
      if (this.serverPort) await this.call('POST', routes.quit, undefined, quitRequestMs);
      const gone = await Promise.race([ended.then(() => true), delay(3000).then(() => false)]);
      if (!gone) {
        server.kill('SIGKILL');
        await Promise.race([ended, delay(2000)]);
      }
    }
    await Promise.all([...this.shells].map((shell) => closeShell(shell)));
    this.serverPort = 0;
    this.saveKept(0);
    releaseLock(this.paths.lockFile);
    this.log('stopped');
    this.finish(status);
  }
}
