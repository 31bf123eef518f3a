// A path as one word of a command line that sh reads (Claude Code runs its hooks and the `!`
// lines of its commands through sh; on Windows through Git Bash). In double quotes when nothing
// in it is special there (the form older installs wrote, so their entries stay recognised), else
// in single quotes, where nothing is special but the single quote itself. Gives null for a path
// that no command line can carry: one with a control character (a newline ends the line).
export function shellWord(text) {
  if (/[\u0000-\u001f\u007f]/.test(text)) return null;
  if (!/["$`\\!]/.test(text)) return `"${text}"`;
  return `'${text.replaceAll("'", "'\\''")}'`;
}

// A file's path as the command lines of this system name it: forward slashes on Windows, which
// Git Bash, cmd and PowerShell all read.
export function commandPath(file) {
  return process.platform === 'win32' ? file.replaceAll('\\', '/') : file;
}
