// Starting the desktop shell. It is started without --url: it finds the server through
// R/server/live.json by itself, and follows it when the server restarts on another port or token.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';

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

// Starts the shell when it can be shown; gives the child process, or null with the reason.
export function startShell(shellBinary, { detached = false, env } = {}) {
  const environment = shellEnvironment(env);
  if (!existsSync(shellBinary)) return { child: null, reason: `no desktop shell at ${shellBinary}` };
  if (!hasDisplay(environment)) return { child: null, reason: 'no display' };
  const child = spawn(shellBinary, [], { stdio: 'ignore', detached, env: environment, windowsHide: false });
  child.on('error', () => {});
  if (detached) child.unref();
  return { child, reason: '' };
}
