// Times building the state snapshot while the open chat shows a 2,000,000-byte Antigravity
// transcript, against the floor of only reading the same tail and splitting it into lines, in
// the same run: for a transcript unchanged since the last snapshot, for one grown by a step,
// and for one not read before. Also times the plain way (every line parsed whole).
//
// Usage: corvane_bench_snapshot [rounds [copy-of-transcript]]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agents/antigravity.h"
#include "agents/convo.h"
#include "core/json.h"
#include "registry/registry.h"
#include "registry/snapshot.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t transcriptBytes = 2'000'000;
const std::string chatId = "0b6c3f4e-bench-4c1d-9a7e-5f2d8c6b1a90";

class Generator {
 public:
  // Text like agents' messages, code and command output: ASCII words and punctuation, a line
  // break every few words, quotes now and then, and rare non-ASCII characters.
  std::string words(std::size_t count) {
    static const char* vocabulary[] = {
        "the",   "file",   "function", "return", "value", "test",   "build",  "error",
        "const", "import", "config",   "server", "path",  "string", "line",   "json",
        "if",    "else",   "cache",    "index",  "query", "async",  "await",  "module",
        "type",  "=",      "{",        "}",      "(x);",  "->",     "\"ok\"", "src/a.ts:42"};
    static const char* rare[] = {"é", "→", "✓", "—", "😀", "\t"};
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out += (random_() % 9 == 0) ? "\n" : " ";
      out += random_() % 60 == 0 ? rare[random_() % std::size(rare)]
                                 : vocabulary[random_() % std::size(vocabulary)];
    }
    return out;
  }
  std::size_t between(std::size_t low, std::size_t high) {
    return low + random_() % (high - low + 1);
  }
  bool chance(unsigned percent) { return random_() % 100 < percent; }

 private:
  std::mt19937_64 random_{20240611};
};

Json step(const char* type, std::size_t index) {
  Json value = Json::object();
  value["type"] = type;
  value["step_index"] = index;
  value["status"] = "DONE";
  value["created_at"] = "2025-06-11T09:14:22.512Z";
  return value;
}

Json toolCall(Generator& g) {
  Json call = Json::object();
  Json args = Json::object();
  switch (g.between(0, 3)) {
    case 0:
      call["name"] = "run_command";
      args["CommandLine"] = "npm run test -- --filter " + g.words(3);
      args["Cwd"] = "/home/dev/project";
      args["toolSummary"] = "\"" + g.words(4) + "\"";
      break;
    case 1:
      call["name"] = "write_to_file";
      args["TargetFile"] =
          "/home/dev/project/src/module_" + std::to_string(g.between(1, 99)) + ".ts";
      args["CodeContent"] = g.words(g.between(80, 500));
      args["description"] = g.words(6);
      break;
    case 2:
      call["name"] = "view_file";
      args["AbsolutePath"] = "/home/dev/project/README.md";
      args["StartLine"] = g.between(1, 400);
      args["EndLine"] = g.between(400, 800);
      break;
    default:
      call["name"] = "grep_search";
      args["Query"] = g.words(2);
      args["SearchPath"] = "/home/dev/project";
      args["MatchPerLine"] = true;
  }
  call["args"] = std::move(args);
  return call;
}

// Turns of a conversation: a user request, tool-using agent steps each followed by the tool's
// output, and a closing answer; now and then a step of another kind.
std::string makeTranscript(std::size_t bytes) {
  Generator g;
  std::string text;
  std::size_t index = 0;
  auto add = [&](const Json& value) { text += dumpJson(value) + "\n"; };
  while (text.size() < bytes) {
    Json user = step("USER_INPUT", ++index);
    user["content"] = "<USER_REQUEST>\n" + g.words(g.between(10, 120)) +
                      "\n</USER_REQUEST>\n<ADDITIONAL_METADATA>\nThe current local time is " +
                      "2025-06-11T11:14:22+02:00.\nActive document: /home/dev/project/src/a.ts\n" +
                      "</ADDITIONAL_METADATA>";
    add(user);
    for (std::size_t i = g.between(2, 8); i > 0; --i) {
      Json planner = step("PLANNER_RESPONSE", ++index);
      Json calls = Json::array();
      for (std::size_t c = g.between(1, 2); c > 0; --c) calls.push_back(toolCall(g));
      planner["tool_calls"] = std::move(calls);
      if (g.chance(25)) planner["content"] = g.words(g.between(10, 60));
      planner["thinking"] = g.words(g.between(20, 120));
      add(planner);
      static const char* outputs[] = {"RUN_COMMAND", "VIEW_FILE", "CODE_ACTION", "GREP_SEARCH"};
      Json output = step(outputs[g.between(0, 3)], ++index);
      output["output"] = g.words(g.between(100, 900));
      output["metadata"] = {{"exitCode", 0}, {"durationMs", g.between(10, 9000)}};
      add(output);
      if (g.chance(10)) add(step("EPHEMERAL_MESSAGE", ++index));
    }
    Json answer = step("PLANNER_RESPONSE", ++index);
    answer["content"] = g.words(g.between(40, 300));
    add(answer);
    if (g.chance(20)) add(step("CHECKPOINT", ++index));
  }
  // Cut back to whole lines, then one padding step brings the file to the exact size.
  text.resize(text.rfind('\n', bytes - 64) + 1);
  Json pad = step("CHECKPOINT", ++index);
  pad["pad"] = "";
  std::size_t fixed = dumpJson(pad).size() + 1;
  pad["pad"] = std::string(bytes - text.size() - fixed, 'x');
  add(pad);
  return text;
}

// One more agent step, as an agent appends them while it works.
std::string grownStepLine(Generator& g, std::size_t index) {
  Json planner = step("PLANNER_RESPONSE", index);
  planner["tool_calls"] = Json::array({toolCall(g)});
  planner["thinking"] = g.words(g.between(20, 120));
  if (g.chance(25)) planner["content"] = g.words(g.between(10, 60));
  return dumpJson(planner) + "\n";
}

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The floor: the same tail read into a buffer as fast as one read can, then split into lines.
std::size_t readAndSplit(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(0, std::ios::end);
  std::uint64_t size = static_cast<std::uint64_t>(file.tellg());
  std::uint64_t start = size > transcriptTailBytes ? size - transcriptTailBytes : 0;
  file.seekg(static_cast<std::streamoff>(start));
  // One byte more, so that the end of the file is met in the same read.
  std::size_t capacity = static_cast<std::size_t>(size - start) + 1;
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  file.read(buffer.get(), static_cast<std::streamsize>(capacity));
  std::string_view rest(buffer.get(), static_cast<std::size_t>(file.gcount()));
  std::vector<std::string_view> lines;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines.size();
}

// The plain way for comparison: every line parsed whole, then interpreted.
Json plainItems(const fs::path& path, std::uint64_t now) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(0, std::ios::end);
  std::uint64_t size = static_cast<std::uint64_t>(file.tellg());
  std::optional<std::string> bytes = readTranscriptTail(file, size);
  Json items = Json::array();
  std::string_view rest = *bytes;
  std::uint64_t n = 0;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::optional<Json> value = parseJson(line);
    if (!value || !value->is_object()) continue;
    const Json* type = member(*value, "type");
    if (!type || !type->is_string()) continue;
    stepToItems(*value, now - 10000 + ++n, items);
  }
  if (items.size() > maxConvoItems) {
    items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(maxConvoItems));
  }
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  std::string folderTemplate = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (!mkdtemp(folderTemplate.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path home = folderTemplate;
  setenv("HOME", home.c_str(), 1);
  setenv("USERPROFILE", home.c_str(), 1);
  fs::path transcript = *antigravityTranscriptPath(chatId);
  fs::create_directories(transcript.parent_path());
  {
    std::string text = makeTranscript(transcriptBytes);
    if (argc > 2) std::ofstream(argv[2], std::ios::binary) << text;
    std::ofstream(transcript, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  Registry registry;
  registry.stateDocument = std::make_shared<const Json>(Json::parse(
      R"({"chats":{},"convo":{"chat":")" + chatId + R"(","items":[],"note":""},"savedChats":{}})"));
  TranscriptView transcripts;
  const std::uint64_t now = 1'750'000'000'000;

  // Three kinds of snapshot, each followed by the floor on the file as it then is: of a
  // transcript unchanged since the last snapshot (the reader's cache holds all of it), of one an
  // agent has just appended a step to, and of one not read before (every line checked).
  enum Kind { unchanged, grown, cold, kinds };
  const char* names[kinds] = {"transcript unchanged since the last", "grown by one step since",
                              "not read before"};
  std::vector<double> snapshotTimes[kinds], floorTimes[kinds], plainTimes;
  Generator growth;
  std::size_t lines = 0;
  Json snapshot;
  for (int round = 0; round < rounds; ++round) {
    for (int kind = 0; kind < kinds; ++kind) {
      if (kind == grown) {
        std::ofstream(transcript, std::ios::binary | std::ios::app)
            << grownStepLine(growth, 1'000'000 + static_cast<std::size_t>(round));
      }
      if (kind == cold) {
        Lock hold(transcripts.lock);
        transcripts.cache = {};
      }
      auto start = Clock::now();
      // Taking the source is what a server does under its registry lock; rendering is not.
      snapshot = renderSnapshot(takeSnapshotSource(registry, now), transcripts);
      snapshotTimes[kind].push_back(millisSince(start));
      start = Clock::now();
      lines = readAndSplit(transcript);
      floorTimes[kind].push_back(millisSince(start));
      if (round < std::min(rounds, 3)) {
        start = Clock::now();
        Json plain = plainItems(transcript, now);
        plainTimes.push_back(millisSince(start));
        if (plain != snapshot["convo"]["items"]) {
          std::fprintf(stderr, "the snapshot's items differ from the plain reading\n");
          return 1;
        }
      }
    }
  }
  std::printf("transcript: %zu bytes at the end, %zu lines, %zu items shown; %d rounds (medians)\n",
              static_cast<std::size_t>(fs::file_size(transcript)), lines,
              snapshot["convo"]["items"].size(), rounds);
  double floorMs = median(floorTimes[unchanged]);
  std::printf("floor (read tail + split):                       %8.3f ms\n", floorMs);
  for (int kind = 0; kind < kinds; ++kind) {
    double snapshotMs = median(snapshotTimes[kind]);
    std::printf("snapshot, %-38s %8.3f ms  ratio to its floor %5.2f  (target <= 4)\n", names[kind],
                snapshotMs, snapshotMs / median(floorTimes[kind]));
  }
  std::printf("plain parse of every line:                       %8.3f ms  (%.2f x floor)\n",
              median(plainTimes), median(plainTimes) / floorMs);
  std::error_code error;
  fs::remove_all(home, error);
  return 0;
}
