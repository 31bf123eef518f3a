// Command-line options of the controller's commands: "--name value" pairs and bare flags.
export function parseOptions(argv, { values = [], flags = [] }) {
  const options = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const name = arg.replace(/^--/, '');
    if (arg.startsWith('--') && values.includes(name)) {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      options[name] = argv[++i];
    } else if (arg.startsWith('--') && flags.includes(name)) {
      options[name] = true;
    } else {
      throw new Error(`unknown argument ${arg}`);
    }
  }
  return options;
}

// The port asked for: --port, else $CORVANE_PORT; undefined when neither is given.
export function askedPort(options, env = process.env) {
  const [text, from] = options.port !== undefined ? [options.port, '--port'] : [env.CORVANE_PORT, 'CORVANE_PORT'];
  if (text === undefined || text === '') return undefined;
  const port = Number(text);
  if (!/^\d+$/.test(String(text).trim()) || port < 1 || port > 65535) throw new Error(`bad ${from} ${text}: a port from 1 to 65535`);
  return port;
}
