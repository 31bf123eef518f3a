// Codex CLI's trust in Corvane's entries, as `hooks install` and `uninstall` handle it: install
// has Codex's app server record it (lib/codex-trust.mjs), keeping config.toml's previous text as
// config.toml.corvane-backup the first time; uninstall gives those bytes back when nothing else
// changed the file since, else has the app server take out just those keys. `where` is one
// Codex home as cli/hooks.mjs describes it: { config, settingsFile, command, recordFile, agent }.
import { rmSync } from 'node:fs';
import path from 'node:path';
import { forgetTrust, trustHooks, trustKeys, trustState } from './codex-trust.mjs';
import { changeRecord, hashOf, readRecord } from './hooks-record.mjs';
import { isObject } from './files.mjs';
import { backupOf, checkBackupPath, readText, writeBackup, writeText } from './settings-file.mjs';

// The sentence a Codex user needs when install could not record the trust itself.
// <CODEX_HOME>/config.toml, named as faults name it.
export const configToml = (where) => ({ file: path.join(where.config, 'config.toml'), label: 'the Codex CLI configuration' });

export const codexAsks =
  "the first time Codex starts it shows 'Hooks need review' for them: choose 'Trust all and continue' (or review them first)";

// Codex's trust in the entries just installed, recorded by Codex's app server; config.toml's
// previous text is kept as config.toml.corvane-backup the first time, so uninstall can give it
// back. Gives the sentence to add to install's.
export async function trustCodex(where) {
  const before = readText(configToml(where));
  const trust = await trustHooks({ home: where.config, hooksFile: where.settingsFile, command: where.command });
  const entryCount = where.agent.description.events.length;
  if (trust.error || trust.trusted < entryCount) {
    const why =
      trust.error ??
      (trust.listed < entryCount ? `Codex lists ${trust.listed} of the ${entryCount} (are its hooks turned off?)` : 'Codex kept some untrusted');
    return `; Codex's trust could not be recorded (${why}): ${codexAsks}`;
  }
  const after = readText(configToml(where));
  if (after.text !== before.text) {
    const file = configToml(where).file;
    changeRecord(where, (record) => {
      const trusts = isObject(record.codexTrust) ? { ...record.codexTrust } : {};
      const earlier = trusts[file];
      if (!earlier) {
        // The user's text before Corvane's first trust step, for uninstall.
        if (before.text !== null) writeBackup(before);
        trusts[file] = { after: hashOf(after.text), created: before.text === null };
      } else if (earlier.after === hashOf(before.text)) {
        trusts[file] = { ...earlier, after: hashOf(after.text) };
      } else {
        delete trusts[file];
      }
      return { ...record, codexTrust: trusts };
    });
  }
  return `; Codex trusts them (recorded in ${configToml(where).file}, as its hook review does)`;
}

// How config.toml is undone: null when install recorded no trust there; { now, text } to write
// `text` over it (null: remove the file install created) when nothing changed it since; else
// { now, stale }.
function codexUndo(where) {
  const file = configToml(where).file;
  const trust = readRecord(where).codexTrust?.[file];
  if (!isObject(trust)) return null;
  const now = readText(configToml(where));
  if (hashOf(now.text) !== trust.after) return { stale: true, now };
  if (trust.created) return { now, text: null };
  const backup = readText({ ...configToml(where), file: backupOf(configToml(where)) });
  return backup.text === null ? { stale: true, now } : { now, text: backup.text };
}

// Removes Corvane's trust records from config.toml, as codexUninstallPlan found them: its earlier
// bytes back when nothing else changed it, else Codex's app server takes out those keys. Gives
// what it did, or nothing.
export async function codexUninstall(where, { undo, keys }) {
  const file = configToml(where).file;
  const forget = () => changeRecord(where, (record) => {
    const trusts = isObject(record.codexTrust) ? { ...record.codexTrust } : {};
    delete trusts[file];
    return { ...record, codexTrust: trusts };
  });
  if (undo && !undo.stale) {
    checkBackupPath(undo.now);
    if (undo.text === null) rmSync(undo.now.target, { force: true });
    else writeText(undo.now, undo.text);
    forget();
    return [`Codex's trust in them from ${file}`];
  }
  forget();
  if (!keys?.length) return [];
  const result = await forgetTrust({ home: where.config, keys });
  if (result.error) {
    console.error(`warning: Codex's trust records for the removed hooks stay in ${file} (${result.error}); they name no hook now`);
    return [];
  }
  return result.forgotten ? [`Codex's trust in them from ${file}`] : [];
}

// What uninstall needs from Codex before Corvane's entries leave hooks.json: how config.toml is
// undone, and Codex's keys for the entries when it cannot be given back as it was.
export async function codexUninstallPlan(where, removedCount) {
  const undo = codexUndo(where);
  const keys =
    removedCount > 0 && (!undo || undo.stale)
      ? ((await trustKeys({ home: where.config, hooksFile: where.settingsFile, command: where.command })).keys ?? [])
      : [];
  return { undo, keys };
}

// The status line's word for Codex's trust in the installed entries.
export async function codexTrustWord(where) {
  const count = where.agent.description.events.length;
  const trust = await trustState({ home: where.config, hooksFile: where.settingsFile, command: where.command });
  if (trust.error) return `unknown (${trust.error})`;
  return trust.trusted === count ? 'trusted' : `${trust.trusted} of the ${count} entries trusted: ${codexAsks}`;
}
