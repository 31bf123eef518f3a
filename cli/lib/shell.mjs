// Starting and closing the desktop shell. It is started without --url: it finds the server through
// R/server/live.json by itself, and follows it when the server restarts on another port or token.
// A shell that fails at once (on Windows without the WebView2 runtime it stops with "webview") is
// told apart from one that handed the request to the window already open (status 0) and from one
// that runs; closing asks the window to close (so that it saves its position) before any force.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { delay } from './api.mjs';

// A shell that ends sooner than this after its start "ended at once".
export const shellStartMs = 1500;
// How long a window asked to close has before it is ended by force.
export const shellCloseMs = 5000;
const stderrKeptChars = 2000;

export const webviewRuntimeHint =
  'the window needs the Microsoft Edge WebView2 runtime: install the "Evergreen" WebView2 runtime from ' +
  'https://developer.microsoft.com/microsoft-edge/webview2/ and run open again';

// Whether a window can be shown: always on Windows and macOS, with an X or Wayland display
// elsewhere.
export function hasDisplay(env = process.env) {
  if (process.platform === 'win32' || process.platform === 'darwin') return true;
  return Boolean(env.DISPLAY || env.WAYLAND_DISPLAY);
}

export function shellEnvironment(extra = {}) {
  const env = { ...process.env, ...extra };
  // WebKit's sandbox refuses to start as root; an ordinary user keeps it.
  if (process.platform === 'linux' && process.getuid?.() === 0) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS ??= '1';
  return env;
}

// What to tell about a shell that ended at once with this status and standard error, or '' when it
// ended well (it handed the request to the window already open).
export function shellFailure(code, signal, stderr) {
  if (code === 0 && !signal) return '';
  const said = stderr.trim().split('\n').slice(-3).join(' / ');
  const how = signal ? `signal ${signal}` : `status ${code}`;
  const hint = /webview/i.test(stderr) ? `; ${webviewRuntimeHint}` : '';
  return `the window closed at once (${how})${said ? `: ${said}` : ''}${hint}`;
}

// Starts the shell when it can be shown; gives the child process, or null with the reason.
// onStarted(failure) is called once: with '' when the shell runs past shellStartMs or handed over
// to the open window, with what to tell when it ended at once.
export function startShell(shellBinary, { env, onStarted = () => {} } = {}) {
  const environment = shellEnvironment(env);
  if (!existsSync(shellBinary)) return { child: null, reason: `no desktop shell at ${shellBinary}` };
  if (!hasDisplay(environment)) return { child: null, reason: 'no display' };
  const child = spawn(shellBinary, [], { stdio: ['ignore', 'ignore', 'pipe'], env: environment, windowsHide: false });
  let stderr = '';
  let told = false;
  const tell = (failure) => told || ((told = true), onStarted(failure));
  child.stderr.on('data', (chunk) => (stderr = (stderr + chunk).slice(-stderrKeptChars)));
  child.on('error', (error) => tell(`the window could not be started: ${error.message}`));
  child.on('exit', (code, signal) => tell(shellFailure(code, signal, stderr)));
  setTimeout(() => tell(''), shellStartMs).unref();
  return { child, reason: '' };
}

function ended(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

// Asks the window to close (SIGTERM; on Windows a close message, `taskkill` without /F), waits up to
// shellCloseMs for it to save its place and end, then ends it by force.
export async function closeShell(child, waitMs = shellCloseMs) {
  if (ended(child)) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  if (process.platform === 'win32') {
    spawnSync('taskkill', ['/PID', String(child.pid)], { stdio: 'ignore', windowsHide: true, timeout: waitMs });
  } else {
    child.kill('SIGTERM');
  }
  if (await Promise.race([gone.then(() => true), delay(waitMs).then(() => false)])) return;
  child.kill('SIGKILL');
  await Promise.race([gone, delay(1000)]);
}
