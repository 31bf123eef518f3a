// A small HTTP client for the server on loopback, and the lookup of a running server through its
// discovery file. Every request has a time limit and never throws: failures come back as status 0.
import { loopbackHost, routes, tokenHeader, tokenPattern } from './constants.mjs';
import { isObject, readJson } from './files.mjs';
import { pageAddress } from './layout.mjs';
import { boundedRequest, parsedJson } from './request.mjs';

export async function request(port, token, method, target, body, timeoutMs = 10_000) {
  const data = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  const headers = { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) };
  if (token) headers[tokenHeader] = token;
  const answer = await boundedRequest(
    { host: loopbackHost, port, path: target },
    { method, headers, body: data, timeoutMs },
  );
  return { ...answer, json: answer.status ? parsedJson(answer.body) : undefined };
}

// What live.json names, when it names something usable.
export function readLive(liveFile) {
  const live = readJson(liveFile);
  if (!isObject(live)) return null;
  const { port, token, pid } = live;
  if (!Number.isInteger(port) || port < 1 || port > 65535) return null;
  if (typeof token !== 'string' || !tokenPattern.test(token)) return null;
  return { port, token, pid: Number.isInteger(pid) ? pid : 0, url: pageAddress(port, token) };
}

// The server live.json names, when it answers with that token; null otherwise.
export async function liveServer(liveFile, timeoutMs = 1500) {
  const live = readLive(liveFile);
  if (!live) return null;
  const answer = await request(live.port, live.token, 'GET', routes.state, undefined, timeoutMs);
  return answer.status === 200 ? { ...live, state: isObject(answer.json) ? answer.json.state : null } : null;
}

// Whether a process with this id exists (signal 0 only checks).
export function processAlive(pid) {
  if (!Number.isInteger(pid) || pid <= 0) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

export const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls a condition until it gives a truthy value or the time is up (then gives null).
export async function waitFor(condition, timeoutMs, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() >= end) return null;
    await delay(stepMs);
  }
}
