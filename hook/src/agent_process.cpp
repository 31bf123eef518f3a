/*
 * Finds the process that stands behind the shells above the running one. The system's process
 * table is read link by link into a chain of ids and names, parent first, and the first name that
 * is not a known shell gives the answer. Reading the system and judging the names are separate
 * steps, so the judgement works on any chain handed to it.
 */
#include "agent_process.h"

#include <array>
#include <fstream>
#include <optional>

#include "util/text.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

namespace corvane::hook {

namespace {

// A process's parent and its executable's name.
struct Entry {
  std::uint64_t parent = 0;
  std::string name;
};

#ifdef _WIN32

std::string narrowName(const wchar_t* name) {
  std::string narrow;
  // Anything beyond ASCII becomes '?', one for each UTF-16 unit; the shell names are plain ASCII,
  // so such a name can't match one by accident.
  for (; *name; ++name) narrow += *name < 0x80 ? static_cast<char>(*name) : '?';
  return narrow;
}

// The parent and the image name of a process, from a snapshot of the process table.
std::optional<Entry> processEntry(HANDLE snapshot, std::uint64_t pid) {
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      return Entry{entry.th32ParentProcessID, narrowName(entry.szExeFile)};
    }
  }
  return std::nullopt;
}

#else

// From /proc/<pid>/stat: "pid (name) state ppid …"; the name may hold spaces and parentheses.
std::optional<Entry> processEntry(std::uint64_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!file || !std::getline(file, stat)) return std::nullopt;
  std::size_t open = stat.find('(');
  // The last parenthesis closes the name, since the name may contain some itself: "42 (a) b) S 17"
  // gives the name "a) b".
  std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Entry entry;
  entry.name = stat.substr(open + 1, close - open - 1);
  // close + 2 is the state letter, past the parenthesis and a space, so the space found is the one
  // before the parent's id (17 in that example).
  std::size_t ppid = stat.find(' ', close + 2);
  if (ppid == std::string::npos) return std::nullopt;
  entry.parent = std::strtoull(stat.c_str() + ppid + 1, nullptr, 10);
  return entry;
}

#endif

}  // namespace

bool isShellName(std::string_view name) {
  // Lowercasing comes before the suffix test, so "CMD.EXE" is reduced to "cmd". The view points
  // into this string, which must outlive it.
  std::string lower = asciiLower(name);
  std::string_view base = lower;
  if (base.ends_with(".exe")) base.remove_suffix(4);
  static constexpr std::array<std::string_view, 9> shells = {
      "sh", "bash", "dash", "zsh", "ksh", "fish", "cmd", "powershell", "pwsh"};
  for (std::string_view shell : shells) {
    if (base == shell) return true;
  }
  return false;
}

std::uint64_t agentOfChain(std::span<const ProcessLink> chain) {
  for (const ProcessLink& link : chain) {
    if (!isShellName(link.name)) return link.pid;
  }
  return 0;
}

std::vector<ProcessLink> ancestorChain() {
  std::vector<ProcessLink> chain;
#ifdef _WIN32
  // One snapshot serves every lookup, so all links describe the same moment. The loop leaves by
  // break, never by return, so that the handle is closed.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return chain;
  std::optional<Entry> self = processEntry(snapshot, GetCurrentProcessId());
  std::uint64_t pid = self ? self->parent : 0;
  while (pid != 0 && chain.size() < processChainLimit) {
    std::optional<Entry> entry = processEntry(snapshot, pid);
    if (!entry) break;
    chain.push_back({pid, entry->name});
    pid = entry->parent;
  }
  CloseHandle(snapshot);
#else
  std::uint64_t pid = static_cast<std::uint64_t>(getppid());
  // Stops before process 1, which is no agent. A process that exits between two reads just ends
  // the chain early, with the links found so far kept.
  while (pid > 1 && chain.size() < processChainLimit) {
    std::optional<Entry> entry = processEntry(pid);
    if (!entry) break;
    chain.push_back({pid, entry->name});
    pid = entry->parent;
  }
#endif
  return chain;
}

}  // namespace corvane::hook
