// A small HTTP client for the server on loopback, and the lookup of a running server through its
// discovery file. Every request has a time limit and never throws: failures come back as status 0.
// The token goes only to a listener that first proved it holds the token: it answers a fresh nonce
// with HMAC-SHA256(token, "corvane-proof:" + nonce), which a stranger on a stale port cannot.
import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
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

export function proofOf(token, nonce) {
  return createHmac('sha256', token).update(`corvane-proof:${nonce}`).digest();
}

// Whether the listener on the port answers the proof for this token. Sends no token.
export async function provesToken(port, token, timeoutMs) {
  const nonce = randomBytes(16).toString('hex');
  const answer = await request(port, '', 'GET', `${routes.proof}?n=${nonce}`, undefined, timeoutMs);
  const proof = answer.status === 200 && isObject(answer.json) ? answer.json.proof : undefined;
  if (typeof proof !== 'string' || !/^[0-9a-f]{64}$/.test(proof)) return false;
  return timingSafeEqual(Buffer.from(proof, 'hex'), proofOf(token, nonce));
}

// The server live.json names, when it proves it holds the token and then answers with it; null
// otherwise (a stale file, a stranger on the port, a server that does not answer).
export async function liveServer(liveFile, timeoutMs = 1500) {
  const live = readLive(liveFile);
  if (!live || !(await provesToken(live.port, live.token, timeoutMs))) return null;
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
