#!/usr/bin/env node
// Corvane's controller. Each command lives in a module of its own beside this file.
//
//   node cli/corvane.mjs open     show the running server's page, starting it in the background first
//   node cli/corvane.mjs serve    run the controller and the server in the foreground (Ctrl-C stops)
//   node cli/corvane.mjs stop     stop the running controller and its server
//   node cli/corvane.mjs status   address, process id, live sessions and saved chats
//   node cli/corvane.mjs hooks install|uninstall|status [--agent claude|codex|gemini|all]
//                                  connect the coding agents to Corvane (Claude Code by default)
// Every command takes --root R (default: the folder above cli/).
const commands = {
  open: () => import('./open.mjs').then((m) => m.open),
  serve: () => import('./serve.mjs').then((m) => m.serve),
  stop: () => import('./stop.mjs').then((m) => m.stop),
  status: () => import('./status.mjs').then((m) => m.status),
  hooks: () => import('./hooks.mjs').then((m) => m.hooks),
};

const usage = `usage: node corvane.mjs <${Object.keys(commands).join('|')}> [--root R] [options]`;

const [name, ...rest] = process.argv.slice(2);
if (!name || name === '--help' || name === '-h' || name === 'help') {
  console.log(usage);
  process.exit(name ? 0 : 2);
}
if (!Object.hasOwn(commands, name)) {
  console.error(`corvane: unknown command ${name}\n${usage}`);
  process.exit(2);
}
try {
  const command = await commands[name]();
  process.exit((await command(rest)) ?? 0);
} catch (error) {
  console.error(`corvane ${name}: ${error.message}`);
  process.exit(2);
}
