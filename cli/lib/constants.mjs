// The facts the controller shares with the server, the page, the shell and the connector: file
// names, the server's address and routes, and the limits both sides apply. Each is written here
// once for the whole controller.

// Where the server listens, the port it tries first, and how every request carries the token.
export const loopbackHost = '127.0.0.1';
export const defaultPort = 4747;
export const tokenHeader = 'x-corvane-token';
// The tokens the server accepts: 16 to 200 letters or digits.
export const tokenPattern = /^[A-Za-z0-9]{16,200}$/;

// Time limits of the controller's requests that the server answers at once, and of the request to
// quit, which a server on its way out may not answer.
export const shortRequestMs = 5000;
export const quitRequestMs = 2000;

// The server's routes the controller calls.
export const routes = {
  agy: '/api/agy',
  deliver: '/api/deliver',
  hello: '/api/hello',
  op: '/api/op',
  proof: '/api/proof',
  quit: '/api/quit',
  state: '/api/state',
};

// Files of the server directory R/server, and the per-user folder below the home folder.
export const liveFileName = 'live.json';
export const userFolderName = '.corvane';
export const modelsCacheFileName = 'models-cache.json';

// Program files carry this suffix on Windows.
export const executableSuffix = process.platform === 'win32' ? '.exe' : '';

// The variables that say where a window is shown; `open` hands them to a running controller.
export const displayVariables = ['DISPLAY', 'WAYLAND_DISPLAY', 'XAUTHORITY'];

// A message's attachments: at most this many, listed after the text in this block.
export const attachedFilesAtMost = 20;
export const attachmentBlockTitle = 'Attached files (open each with the Read tool, which shows images too):';
// A "say" addressed to an agent by one of these names (or none) goes to the chat's main agent.
export const mainAgentNames = ['Claude', 'Main agent'];
export const agentNameChars = 80;

// The note of a chat whose messages the server cannot read on this machine.
export const noteNotOnComputer = "This chat's messages aren't on this computer.";
