#!/usr/bin/env node
// The model script: `node run-local.mjs --models --json [--refresh]` prints one JSON array of
// models for the page's picker, each {"id","label"}: the model aliases that `claude --model`
// accepts, and with --refresh and ANTHROPIC_API_KEY (or ANTHROPIC_AUTH_TOKEN) the models the API
// lists at GET /v1/models of ANTHROPIC_BASE_URL (default https://api.anthropic.com). A refreshed
// list is also kept in ~/.corvane/models-cache.json, which the server answers from until the next
// refresh. The whole run is bounded in time; when it cannot tell, it prints [].
import { keepInCache, listModels } from './lib/models.mjs';

async function main(argv) {
  if (!argv.includes('--models')) {
    console.error('usage: node run-local.mjs --models --json [--refresh]');
    return 2;
  }
  let list = [];
  try {
    const result = await listModels(argv.includes('--refresh'));
    list = result.list;
    if (result.fromApi) keepInCache(list, process.env);
  } catch {
    list = [];
  }
  process.stdout.write(`${JSON.stringify(list)}\n`);
  return 0;
}

process.exitCode = await main(process.argv.slice(2));
