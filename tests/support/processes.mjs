// Helpers of the Node tests: a free loopback port, and the output lines of a child process as
// they come (standard error prefixed "stderr: ") with a bounded wait for a line that matches.
import net from 'node:net';
import readline from 'node:readline';

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export function followLines(child, name = 'the process') {
  const lines = [];
  const waiters = new Set();
  let code = null;
  const wake = () => {
    for (const waiter of waiters) waiter();
  };
  readline.createInterface({ input: child.stdout }).on('line', (line) => lines.push(line) && wake());
  readline.createInterface({ input: child.stderr }).on('line', (line) => lines.push(`stderr: ${line}`) && wake());
  const exited = new Promise((resolve) =>
    child.on('exit', (status) => {
      code = status;
      wake();
      resolve(status);
    }),
  );
  // Gives the match of the first line matching the pattern.
  function waitForLine(pattern, timeoutMs = 10_000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(
        () => finish(new Error(`no line ${pattern} within ${timeoutMs} ms:\n${lines.join('\n')}`)),
        timeoutMs,
      );
      const check = () => {
        for (const line of lines) {
          const match = line.match(pattern);
          if (match) return finish(null, match);
        }
        if (code !== null) finish(new Error(`${name} ended (${code}) before printing ${pattern}:\n${lines.join('\n')}`));
      };
      function finish(error, match) {
        clearTimeout(timer);
        waiters.delete(check);
        if (error) reject(error);
        else resolve(match);
      }
      waiters.add(check);
      check();
    });
  }
  return { lines, exited, waitForLine, ended: () => code !== null };
}
