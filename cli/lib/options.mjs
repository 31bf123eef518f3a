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
