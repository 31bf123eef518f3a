/*
 * Gives a conversation's tool calls a line telling what the subagent each one started has done.
 * foldClaudeSubagents gathers the call ids, matches them to the meta files in the session's
 * subagents folder, reads the end of each matching transcript and words its tool calls as the
 * line. What it found stays in the caller's SubagentLines, so the next fold first compares times
 * and sizes and reads again only what differs. The parsing and wording functions work on text
 * alone and touch no file.
 */
#include "agents/claude_subagents.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>

#include "util/file_read.h"
#include "util/json.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view agentFilePrefix = "agent-";
constexpr std::string_view metaFileSuffix = ".meta.json";

// The last `limit` bytes of the file, and whether the read started inside it; nothing when it
// cannot be read.
std::optional<std::pair<std::string, bool>> readTail(const fs::path& path, std::size_t limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  file.seekg(0, std::ios::end);
  std::streamoff size = file.tellg();
  if (!file || size < 0) return std::nullopt;
  std::size_t length = static_cast<std::size_t>(size);
  // With a limit of 262144, a file of 300000 bytes is read from 37856; one no longer than the
  // limit is read from 0 and counts as whole.
  std::size_t start = length > limit ? length - limit : 0;
  file.seekg(static_cast<std::streamoff>(start));
  std::string bytes(length - start, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (file.bad()) return std::nullopt;
  // A file that shrank since its size was taken ends the read early without setting bad(), so the
  // unfilled zero bytes are cut off here.
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return std::pair{std::move(bytes), start > 0};
}

// The call ids of the items' tool calls that may have started a subagent.
std::vector<std::string> wantedCalls(const std::vector<ConvoItem>& items) {
  // The tool's name is not looked at: a call with an id counts whatever its tool. The items' order
  // is kept, as the caller drops ids from the front.
  std::vector<std::string> ids;
  for (const ConvoItem& item : items) {
    for (const ToolSummary& tool : item.tools) {
      if (!tool.callId.empty()) ids.push_back(tool.callId);
    }
  }
  return ids;
}

// The meta files of the folder by the call that started each subagent: its meta and the path of
// its transcript. Only calls in `wanted` are kept; the look stops once all of them are found.
std::map<std::string, std::pair<SubagentMeta, fs::path>, std::less<>> subagentsOf(
    const fs::path& folder, const std::vector<std::string>& wanted) {
  std::map<std::string, std::pair<SubagentMeta, fs::path>, std::less<>> found;
  std::error_code error;
  // A folder that cannot be opened sets `error`, so the loop does not run and the result is empty.
  fs::directory_iterator entries(folder, error);
  std::size_t seen = 0;
  // Skipped entries count towards the cap too, since `continue` still runs the increment. An id
  // repeated in `wanted` keeps `found` the smaller, so the look then goes on to the folder's end
  // or the cap.
  for (; !error && entries != fs::directory_iterator() && seen < maxSubagentFolderEntries &&
         found.size() < wanted.size();
       entries.increment(error), ++seen) {
    std::string name = entries->path().filename().string();
    if (!name.starts_with(agentFilePrefix) || !name.ends_with(metaFileSuffix)) continue;
    std::optional<std::string> text = readFileUpTo(entries->path(), maxSubagentMetaBytes);
    if (!text) continue;
    std::optional<SubagentMeta> meta = parseSubagentMeta(*text);
    if (!meta || std::find(wanted.begin(), wanted.end(), meta->toolUseId) == wanted.end()) {
      continue;
    }
    // "agent-7f.meta.json" gives "agent-7f.jsonl" in the same folder. Whether that file exists is
    // found out only when the fold asks for its size.
    fs::path transcript = folder / (name.substr(0, name.size() - metaFileSuffix.size()) + ".jsonl");
    // Copied before the meta is moved into the pair. When two meta files name the same call,
    // emplace keeps the first one met.
    std::string id = meta->toolUseId;
    found.emplace(std::move(id), std::pair{std::move(*meta), std::move(transcript)});
  }
  return found;
}

}  // namespace

bool isClaudeSubagentTool(std::string_view tool) {
  return tool == "Agent" || tool == "Task";
}

std::optional<SubagentMeta> parseSubagentMeta(std::string_view text) {
  std::optional<Json> meta = parseJson(text);
  if (!meta || !meta->is_object()) return std::nullopt;
  SubagentMeta parsed{std::string(stringText(member(*meta, "toolUseId"))),
                      std::string(stringText(member(*meta, "agentType")))};
  // An empty id could match no call, while an empty kind is accepted because subagentWorkLine has
  // a word for it.
  if (parsed.toolUseId.empty()) return std::nullopt;
  return parsed;
}

std::vector<std::string> subagentToolCalls(std::string_view text, bool cut) {
  std::vector<std::string> calls;
  if (cut) {
    std::size_t firstEnd = text.find('\n');
    // A cut text without a line feed is one partial line, so nothing of it is left to read.
    text = firstEnd == std::string_view::npos ? std::string_view() : text.substr(firstEnd + 1);
  }
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // Without a line feed `end` is npos and substr takes the rest, so an unfinished last line is
    // tried as well.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Only an assistant line with a tool call is parsed; the long attachment lines are not.
    if (line.find("\"tool_use\"") == std::string_view::npos) continue;
    // The quoted word can also stand elsewhere in a line, so the types of the line and of each
    // block decide.
    std::optional<Json> parsed = parseJson(line);
    if (!parsed || stringText(member(*parsed, "type")) != "assistant") continue;
    const Json* message = member(*parsed, "message");
    const Json* content = message ? member(*message, "content") : nullptr;
    if (!content || !content->is_array()) continue;
    for (const Json& block : *content) {
      std::string_view name = stringText(member(block, "name"));
      if (stringText(member(block, "type")) == "tool_use" && !name.empty()) {
        calls.emplace_back(name);
      }
    }
  }
  return calls;
}

std::string subagentWorkLine(std::string_view agentType, const std::vector<std::string>& calls,
                             bool partial) {
  // The calls Bash, Read, Bash with no kind and `partial` set give "subagent: at least 3 tool
  // calls · Bash, Read": the count includes repeats, the names do not.
  std::string line(agentType.empty() ? std::string_view("subagent") : agentType);
  line += ": ";
  if (calls.empty()) return line + (partial ? "no tool calls seen" : "no tool calls");
  if (partial) line += "at least ";
  line += std::to_string(calls.size()) + (calls.size() == 1 ? " tool call" : " tool calls");
  std::vector<std::string_view> names;
  for (const std::string& call : calls) {
    if (std::find(names.begin(), names.end(), call) == names.end()) names.push_back(call);
  }
  for (std::size_t i = 0; i < names.size() && i < maxSubagentToolNames; ++i) {
    line += i == 0 ? " \u00b7 " : ", ";
    line += names[i];
  }
  if (names.size() > maxSubagentToolNames) line += "\u2026";
  return truncateWithEllipsis(line, maxToolSummaryChars);
}

void foldClaudeSubagents(const fs::path& transcript, std::vector<ConvoItem>& items,
                         SubagentLines& seen) {
  std::vector<std::string> wanted = wantedCalls(items);
  if (wanted.empty()) return;
  // The newest calls, when there are more than are looked up.
  if (wanted.size() > maxSubagentLookups) {
    // Of 11 ids the first 3 go and the last 8 stay.
    wanted.erase(wanted.begin(), wanted.end() - static_cast<std::ptrdiff_t>(maxSubagentLookups));
  }
  // For "/p/abc.jsonl" this is "/p/abc/subagents".
  fs::path folder = transcript.parent_path() / transcript.stem() / "subagents";
  std::error_code error;
  fs::file_time_type folderModified = fs::last_write_time(folder, error);
  // A session without the folder ends here, its items and `seen` left as they were.
  if (error) return;
  if (folder != seen.folder || folderModified != seen.folderModified || wanted != seen.wanted) {
    seen.subagents = subagentsOf(folder, wanted);
    seen.folder = folder;
    seen.folderModified = folderModified;
    seen.wanted = wanted;
  }
  std::map<std::string, SubagentLines::Line, std::less<>> lines;
  for (ConvoItem& item : items) {
    for (ToolSummary& tool : item.tools) {
      auto found = seen.subagents.find(tool.callId);
      if (tool.callId.empty() || found == seen.subagents.end()) continue;
      const auto& [meta, path] = found->second;
      // Size and time are taken before the text is read, so a transcript that grows in between
      // differs from them at the next fold and is read again.
      SubagentLines::Line line{path, fs::file_size(path, error), {}, {}};
      if (!error) line.modified = fs::last_write_time(path, error);
      if (error) continue;
      auto known = seen.lines.find(tool.callId);
      if (known != seen.lines.end() && known->second.transcript == path &&
          known->second.size == line.size && known->second.modified == line.modified) {
        line.text = known->second.text;
      } else {
        std::optional<std::pair<std::string, bool>> tail = readTail(path, subagentTailBytes);
        // No line is noted for a transcript that cannot be read, so the next fold tries it again.
        if (!tail) continue;
        line.text = subagentWorkLine(meta.agentType, subagentToolCalls(tail->first, tail->second),
                                     tail->second);
      }
      tool.subagent = line.text;
      lines.insert_or_assign(tool.callId, std::move(line));
    }
  }
  // Replacing the whole map drops the lines of calls that these items no longer hold.
  seen.lines = std::move(lines);
}

}  // namespace corvane
