// The model list for the picker: Claude Code's aliases and, on request, the API's models.
import { mkdirSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { writeJsonAtomic } from './files.mjs';

// The aliases Claude Code's --model takes besides full model names.
export const claudeAliases = [
  { id: 'opus', label: 'Opus (latest)' },
  { id: 'sonnet', label: 'Sonnet (latest)' },
  { id: 'haiku', label: 'Haiku (latest)' },
  { id: 'opusplan', label: 'Opus to plan, Sonnet to work' },
  { id: 'sonnet[1m]', label: 'Sonnet, 1M context' },
];
// The whole refresh; CORVANE_MODELS_TIMEOUT_MS shortens it (tests).
const totalTimeMs = Math.min(Number(process.env.CORVANE_MODELS_TIMEOUT_MS) || 8000, 8000);
const pagesAtMost = 5;
const answerBytesAtMost = 4 << 20;

function getJson(url, headers, deadline) {
  return new Promise((resolve) => {
    const left = deadline - Date.now();
    if (left <= 0) return resolve(null);
    let done = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve(value);
    };
    const client = url.protocol === 'http:' ? http : https;
    const call = client.get(url, { headers }, (response) => {
      const chunks = [];
      let size = 0;
      response.on('data', (chunk) => {
        size += chunk.length;
        if (size > answerBytesAtMost) {
          call.destroy();
          finish(null);
        } else {
          chunks.push(chunk);
        }
      });
      response.on('error', () => finish(null));
      response.on('end', () => {
        if (response.statusCode !== 200) return finish(null);
        try {
          finish(JSON.parse(Buffer.concat(chunks).toString('utf8')));
        } catch {
          finish(null);
        }
      });
    });
    const timer = setTimeout(() => {
      call.destroy();
      finish(null);
    }, left);
    call.on('error', () => finish(null));
  });
}

// The API's model list, or null when it cannot be had.
export async function apiModels(env, deadline) {
  const key = env.ANTHROPIC_API_KEY || '';
  const bearer = env.ANTHROPIC_AUTH_TOKEN || '';
  if (!key && !bearer) return null;
  let base;
  try {
    base = new URL(env.ANTHROPIC_BASE_URL || 'https://api.anthropic.com');
  } catch {
    return null;
  }
  const headers = { 'anthropic-version': '2023-06-01', accept: 'application/json' };
  if (key) headers['x-api-key'] = key;
  if (bearer) headers.authorization = `Bearer ${bearer}`;
  const models = [];
  let after = '';
  for (let page = 0; page < pagesAtMost; page++) {
    const url = new URL(base.pathname.replace(/\/+$/, '') + '/v1/models', base);
    url.searchParams.set('limit', '1000');
    if (after) url.searchParams.set('after_id', after);
    const answer = await getJson(url, headers, deadline);
    if (!answer || !Array.isArray(answer.data)) return models.length ? models : null;
    for (const model of answer.data) {
      if (model && typeof model.id === 'string' && model.id) {
        const label = typeof model.display_name === 'string' && model.display_name ? model.display_name : model.id;
        models.push({ id: model.id, label });
      }
    }
    if (answer.has_more !== true || typeof answer.last_id !== 'string' || !answer.last_id) break;
    after = answer.last_id;
  }
  return models;
}

export async function listModels(refresh, env = process.env) {
  const list = [...claudeAliases];
  if (!refresh) return { list, fromApi: false };
  const fromApi = await apiModels(env, Date.now() + totalTimeMs);
  if (!fromApi) return { list, fromApi: false };
  const seen = new Set(list.map((model) => model.id));
  for (const model of fromApi) if (!seen.has(model.id)) seen.add(model.id) && list.push(model);
  return { list, fromApi: true };
}

export function keepInCache(list, env) {
  const home = env.USERPROFILE || env.HOME || os.homedir();
  if (!home) return;
  try {
    const dir = path.join(home, '.corvane');
    mkdirSync(dir, { recursive: true });
    writeJsonAtomic(path.join(dir, 'models-cache.json'), list);
  } catch {
    // The cache only saves a later run; the list is printed anyway.
  }
}

