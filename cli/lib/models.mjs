// The model list for the picker: Claude Code's aliases and, on request, the API's models.
import { mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { modelsCacheFileName, userFolderName } from './constants.mjs';
import { writeJsonAtomic } from './files.mjs';
import { boundedRequest, parsedJson } from './request.mjs';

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

async function getJson(url, headers, deadline) {
  const left = deadline - Date.now();
  if (left <= 0) return null;
  const answer = await boundedRequest(url, { headers, timeoutMs: left, maxBytes: answerBytesAtMost });
  return answer.status === 200 ? (parsedJson(answer.body) ?? null) : null;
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
    const dir = path.join(home, userFolderName);
    mkdirSync(dir, { recursive: true });
    writeJsonAtomic(path.join(dir, modelsCacheFileName), list);
  } catch {
    // The cache only saves a later run; the list is printed anyway.
  }
}

