// A tiny MCP server for tests, over stdio (JSON-RPC 2.0, one message a line). It offers one
// tool, `ask_name`: calling it sends the client an `elicitation/create` request for a form with
// one required string, "name", and the tool's text result is the client's answer as JSON
// ({"action", "content"}), or the client's error. Each message it receives is appended as one
// JSON line to the file named by ELICIT_MCP_LOG (when set), so a test can see what the client
// advertised at initialize and exactly what it answered to the form.
//
//   node elicit_mcp_server.mjs        (started by the MCP client)
import { appendFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

export const formMessage = 'What name should the greeting use?';
export const formSchema = {
  type: 'object',
  properties: { name: { type: 'string', description: 'The name to greet' } },
  required: ['name'],
};

const log = process.env.ELICIT_MCP_LOG;
let nextRequest = 1;
// Our requests to the client that wait for its answer: id -> resolve.
const waiting = new Map();

function send(message) {
  process.stdout.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
}

function askClient(method, params) {
  const id = `form-${nextRequest++}`;
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    send({ id, method, params });
  });
}

async function callTool(params) {
  if (params?.name !== 'ask_name') {
    return { content: [{ type: 'text', text: `no tool ${params?.name}` }], isError: true };
  }
  const answer = await askClient('elicitation/create', {
    message: formMessage,
    requestedSchema: formSchema,
  });
  const text = answer.error
    ? `elicitation failed: ${JSON.stringify(answer.error)}`
    : `form answered: ${JSON.stringify(answer.result)}`;
  return { content: [{ type: 'text', text }], isError: Boolean(answer.error) };
}

async function handle(message) {
  const { id, method, params } = message;
  if (method === undefined) {
    // An answer to one of our requests.
    const resolve = waiting.get(id);
    waiting.delete(id);
    resolve?.(message);
    return;
  }
  if (id === undefined) return; // a notification: nothing to answer
  if (method === 'initialize') {
    send({
      id,
      result: {
        protocolVersion: params?.protocolVersion ?? '2025-06-18',
        capabilities: { tools: {} },
        serverInfo: { name: 'elicit-test', version: '1.0.0' },
      },
    });
  } else if (method === 'tools/list') {
    send({
      id,
      result: {
        tools: [
          {
            name: 'ask_name',
            description: 'Asks the user for a name through a form and returns it.',
            inputSchema: { type: 'object', properties: {} },
          },
        ],
      },
    });
  } else if (method === 'tools/call') {
    send({ id, result: await callTool(params) });
  } else if (method === 'ping') {
    send({ id, result: {} });
  } else {
    send({ id, error: { code: -32601, message: `no method ${method}` } });
  }
}

createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (log) appendFileSync(log, `${JSON.stringify(message)}\n`);
  handle(message);
});
