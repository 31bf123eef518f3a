#!/usr/bin/env node
// The page under load, in headless Chromium, against the real controller and server: this
// worktree's ui/editor.html side by side with a reference page (by default the one on the main
// branch, `git show main:ui/editor.html`) in the same run. For each number of saved chats: 50 live
// sessions sending what the Claude Code connector sends (a hello and a progress report per event,
// 20 events a second in all); then, over a measured window, the page's main-thread busy share, its
// long tasks, the bytes pushed to it on the event stream, the server's CPU, and the time to type 20
// characters into the message box under load against the same before the load.
//
//   node bench/page.mjs [--sizes 100,1000,3000,10000] [--seconds 10] [--reference FILE|REV]
//
// Needs tests/e2e's playwright-core (`npm ci` in tests/e2e), Debian's chromium and a built server
// (CORVANE_SERVER_BINARY, else build/server/corvane_server).
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { launchBrowser, makeWorld, repoRoot, startStack } from '../tests/e2e/support.mjs';

const options = { sizes: [100, 1000, 3000, 10000], seconds: 10, reference: 'main' };
for (let i = 2; i < process.argv.length; i++) {
  const [name, value] = [process.argv[i], process.argv[i + 1]];
  if (name === '--sizes') options.sizes = value.split(',').map(Number);
  else if (name === '--seconds') options.seconds = Number(value);
  else if (name === '--reference') options.reference = value;
  else {
    console.error('usage: node bench/page.mjs [--sizes 100,1000,3000,10000] [--seconds 10] [--reference FILE|REV]');
    process.exit(2);
  }
  i++;
}
const sessions = 50;
const eventsPerSecond = 20;
const typed = 'make the parser fast'; // 20 characters
const warmupMs = 2000;

const pages = {
  page: readFileSync(path.join(repoRoot, 'ui', 'editor.html'), 'utf8'),
  reference: existsSync(options.reference)
    ? readFileSync(options.reference, 'utf8')
    : execFileSync('git', ['show', `${options.reference}:ui/editor.html`], { cwd: repoRoot, encoding: 'utf8' }),
};

// Saved chats shaped like those the server completes from Claude Code's files.
function savedChats(count) {
  const table = {};
  for (let i = 0; i < count; i++) {
    const id = `${String(i).padStart(8, '0')}-9a4d-4e7b-b6c5-2d1e0f9a8b7c`;
    table[id] = {
      id,
      label: `Chat ${i}: look into the request parser and the event stream`,
      model: 'claude-opus-4',
      cwd: `/home/user/projects/project-${i % 40}`,
      transcriptPath: `/home/user/.claude/projects/-home-user-projects-project-${i % 40}/${id}.jsonl`,
      client: i % 5 ? 'cli' : 'sdk-cli',
      hookControlled: true,
      isCli: i % 5 !== 0,
      claimed: 1,
    };
  }
  return table;
}

// Keep-alive requests from the agents, as fast as the server takes them.
const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
function post(port, token, target, body) {
  return new Promise((resolve) => {
    const data = JSON.stringify(body);
    const request = http.request({ host: '127.0.0.1', port, method: 'POST', path: target, agent,
      headers: { 'x-corvane-token': token, 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } },
    (response) => { response.resume(); response.on('end', resolve); });
    request.on('error', resolve);
    request.end(data);
  });
}

// One event a 1/20 s: the next session's hello and its progress report.
function startLoad(port, token) {
  let n = 0;
  const timer = setInterval(() => {
    const i = n % sessions;
    const id = `live-${String(i).padStart(2, '0')}-4f6a-9e85-1d2c3b4a5f60`;
    n++;
    post(port, token, '/api/hello', {
      id, label: `Live session ${i}`, model: 'claude-opus-4', cwd: `/home/user/projects/live-${i}`,
      transcriptPath: '', client: 'cli', isCli: true, hookControlled: true, active: 1, claimed: 1, peek: true,
    }).then(() => post(port, token, '/api/progress', { from: id, status: 'working', step: 'Bash', note: `Bash: npm test -- case ${n}` }));
  }, 1000 / eventsPerSecond);
  return () => clearInterval(timer);
}

function cpuTicks(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(fields[11]) + Number(fields[12]);
  } catch {
    return NaN;
  }
}
const ticksPerSecond = 100;

async function typeTime(page) {
  await page.locator('#message').fill('');
  await page.locator('#message').focus();
  const started = performance.now();
  await page.keyboard.type(typed);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
  const ms = performance.now() - started;
  await page.locator('#message').fill('');
  return ms;
}

async function measure(browser, html, count) {
  const world = makeWorld();
  writeFileSync(path.join(world.serverDir, 'editor.html'), html);
  writeFileSync(path.join(world.serverDir, 'saved-chats.json'), JSON.stringify(savedChats(count)));
  const stack = await startStack(world);
  const live = JSON.parse(readFileSync(path.join(world.serverDir, 'live.json'), 'utf8'));
  const page = await browser.context.newPage();
  let stop = () => {};
  try {
    await page.addInitScript(() => {
      window.__long = [];
      new PerformanceObserver((list) => { for (const entry of list.getEntries()) window.__long.push(entry.duration); })
        .observe({ type: 'longtask', buffered: true });
    });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
    let pushed = 0;
    let counting = false;
    cdp.on('Network.eventSourceMessageReceived', (event) => {
      if (counting) pushed += Buffer.byteLength(event.data) + event.eventName.length;
    });
    await page.goto(stack.url);
    await page.locator('#conn[data-state="live"]').waitFor({ timeout: 30_000 });
    await page.waitForFunction(() => document.querySelectorAll('.row').length > 0, null, { timeout: 60_000 });
    const idle = await typeTime(page);

    stop = startLoad(stack.port, world.token);
    await page.waitForTimeout(warmupMs);
    const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    await page.evaluate(() => { window.__long.length = 0; });
    const before = await metric();
    const ticks = cpuTicks(live.pid);
    counting = true;
    const started = performance.now();
    await page.waitForTimeout(options.seconds * 1000);
    const seconds = (performance.now() - started) / 1000;
    counting = false;
    const afterMetrics = await metric();
    const serverCpu = (cpuTicks(live.pid) - ticks) / ticksPerSecond / seconds;
    const long = await page.evaluate(() => window.__long.slice());
    const loaded = await typeTime(page);
    const rows = await page.evaluate(() => document.getElementsByTagName('*').length);
    return {
      busy: (afterMetrics.TaskDuration - before.TaskDuration) / seconds,
      longTasks: long.filter((d) => d > 50).length,
      longest: long.length ? Math.max(...long) : 0,
      pushedPerSecond: pushed / seconds,
      serverCpu,
      idle,
      loaded,
      nodes: rows,
    };
  } finally {
    stop();
    await page.close();
    await stack.stop();
    world.remove();
  }
}

const percent = (x) => `${(x * 100).toFixed(1)} %`;
const bytes = (x) => (x >= 1e6 ? `${(x / 1e6).toFixed(2)} MB/s` : `${(x / 1e3).toFixed(1)} KB/s`);
const browser = await launchBrowser();
try {
  console.log(`${sessions} live sessions, ${eventsPerSecond} events a second, ${options.seconds} s measured; page = ui/editor.html, reference = ${options.reference}`);
  console.log('chats   page       busy  long>50ms longest  pushed      server CPU  typing 20 (idle)  DOM nodes  typing target');
  for (const count of options.sizes) {
    for (const [name, html] of Object.entries(pages)) {
      const r = await measure(browser, html, count);
      const target = r.loaded <= 1.5 * r.idle + 50 ? 'met' : 'missed';
      console.log(`${String(count).padEnd(7)} ${name.padEnd(10)} ${percent(r.busy).padStart(7)} ${String(r.longTasks).padStart(6)} ${`${r.longest.toFixed(0)} ms`.padStart(9)}  ` +
        `${bytes(r.pushedPerSecond).padEnd(11)} ${percent(r.serverCpu).padStart(8)}  ${`${r.loaded.toFixed(0)} ms (${r.idle.toFixed(0)})`.padEnd(17)} ${String(r.nodes).padStart(9)}  ${target}`);
    }
  }
} finally {
  await browser.close();
  agent.destroy();
}
