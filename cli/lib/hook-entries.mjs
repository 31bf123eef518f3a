// Corvane's entries in an agent's hooks object, as pure functions. Claude Code, Codex CLI and
// Gemini CLI keep hooks in one shape: {"hooks": {<event>: [{matcher?, hooks: [{type, command,
// ...}]}]}}. An agent is described by { events, groups(event, command) }: the events Corvane
// follows and Corvane's groups for one of them. addHooks puts exactly those groups after the
// user's own, removeHooks takes out every corvane_hook entry and nothing else, hooksStatus tells
// per event whether this install's entries are there. Nothing here touches a file.
import { isObject } from './files.mjs';

// A hook entry that runs a corvane_hook, from this install or another one.
export function isCorvaneHook(hook) {
  return (
    isObject(hook) &&
    typeof hook.command === 'string' &&
    /(^|[\\/"'\s])corvane_hook(\.exe)?["']?(\s|$)/.test(hook.command)
  );
}

// Whether the event's Corvane hooks are exactly the ones this install writes.
function sameHooks(ours, expected) {
  const wanted = expected.flatMap((group) => group.hooks);
  return ours.length === wanted.length && ours.every((hook, i) => JSON.stringify(hook) === JSON.stringify(wanted[i]));
}

function checkedHooks(settings) {
  if (!isObject(settings)) throw new Error('it does not hold a JSON object');
  if (settings.hooks === undefined) return {};
  if (!isObject(settings.hooks)) throw new Error('its "hooks" is not an object');
  for (const [event, groups] of Object.entries(settings.hooks)) {
    if (!Array.isArray(groups)) throw new Error(`its "hooks"."${event}" is not a list`);
  }
  return settings.hooks;
}

// The event's groups without Corvane's hooks; groups left empty by that go too.
function withoutOurs(groups) {
  let removed = 0;
  const kept = [];
  for (const group of groups) {
    if (!isObject(group) || !Array.isArray(group.hooks)) {
      kept.push(group);
      continue;
    }
    const others = group.hooks.filter((hook) => !isCorvaneHook(hook));
    removed += group.hooks.length - others.length;
    if (others.length === group.hooks.length) kept.push(group);
    else if (others.length > 0) kept.push({ ...group, hooks: others });
  }
  return { kept, removed };
}

function ourHooks(groups) {
  return groups.flatMap((group) =>
    isObject(group) && Array.isArray(group.hooks) ? group.hooks.filter(isCorvaneHook) : [],
  );
}

// The settings with Corvane's entries for every event of the agent, and whether anything
// changed. An event that already has exactly Corvane's entries keeps them where they are; older
// entries (another path, another shape) are replaced. Throws on settings whose "hooks" has a
// shape the agent would not read.
export function addHooks(settings, agent, command) {
  const hooks = checkedHooks(settings);
  const next = structuredClone(hooks);
  let changed = false;
  for (const event of agent.events) {
    const groups = next[event] ?? [];
    const expected = agent.groups(event, command);
    if (sameHooks(ourHooks(groups), expected)) continue;
    next[event] = [...withoutOurs(groups).kept, ...expected];
    changed = true;
  }
  return { settings: changed ? { ...settings, hooks: next } : settings, changed };
}

// The settings without any of Corvane's entries, and how many were removed. Lists and the "hooks"
// object that only Corvane's entries filled go too; everything else stays as it was.
export function removeHooks(settings) {
  const hooks = checkedHooks(settings);
  const next = {};
  let removed = 0;
  for (const [event, groups] of Object.entries(hooks)) {
    const result = withoutOurs(groups);
    removed += result.removed;
    if (result.removed === 0 || result.kept.length > 0) next[event] = result.kept;
  }
  if (removed === 0) return { settings, removed };
  const rest = { ...settings, hooks: next };
  if (Object.keys(next).length === 0) delete rest.hooks;
  return { settings: rest, removed };
}

// Per event: "installed" (this install's entries, exactly), "other" (a corvane_hook of another
// path) or "missing" (none, or this install's of an older shape: install brings it up to date).
export function hooksStatus(settings, agent, command) {
  const hooks = checkedHooks(settings);
  const status = {};
  for (const event of agent.events) {
    const ours = ourHooks(hooks[event] ?? []);
    const mine = (hook) => hook.command === command || hook.command.startsWith(`${command} `);
    status[event] = sameHooks(ours, agent.groups(event, command))
      ? 'installed'
      : ours.length && !ours.some(mine)
        ? 'other'
        : 'missing';
  }
  return status;
}

// "installed", "not installed" or "partly installed" from hooksStatus's verdicts.
export function summary(perEvent) {
  const states = Object.values(perEvent);
  const installed = states.filter((state) => state === 'installed').length;
  return installed === states.length ? 'installed' : installed === 0 ? 'not installed' : 'partly installed';
}

// Groups of one entry per event: a tool-name matcher "*" on the tool events, the waiting events'
// longer bound (or an event's own, in `timeouts`), and any fields of the agent's own (`fields`)
// on each entry.
export function oneEntryPerEvent({ toolEvents, waitingEvents, timeout, waitingTimeout, timeouts = {}, fields = {} }) {
  return (event, command) => {
    const bound = timeouts[event] ?? (waitingEvents.has(event) ? waitingTimeout : timeout);
    const hook = { type: 'command', command, ...fields, timeout: bound };
    return [toolEvents.has(event) ? { matcher: '*', hooks: [hook] } : { hooks: [hook] }];
  };
}
