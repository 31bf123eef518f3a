// Makes a long Claude Code transcript with the real CLI (tests/claude), offline against the fake
// Messages API: a session of several turns, each a prompt answered with tool calls the CLI runs
// (Read, Edit and Bash with grep, find and wc on copies of this project's sources, so the outputs
// have real sizes) and a closing text, every turn after the first a `claude --resume <id> -p`. Then
// the session's transcript is grown to the wanted size with copies of its own turns, renumbered
// (grow_transcript.h), and written out; corvane_bench_snapshot --large=<file> times reading it.
//
// Usage: corvane_bench_real_transcript <output.jsonl> [megabytes (43)] [turns (10)]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "claude_cli.h"
#include "fake_messages_api.h"
#include "grow_transcript.h"

namespace {

using namespace corvane::test;
namespace fs = std::filesystem;

constexpr std::size_t megabyte = 1'000'000;
// Sources copied into the project: files of the sizes an agent reads whole.
constexpr std::uintmax_t smallestSource = 4'000;
constexpr std::uintmax_t largestSource = 40'000;
constexpr std::size_t quotedLines = 12;
// Sources read after the one a turn is about.
constexpr std::size_t neighbourReads = 2;

// The project the CLI works in: this project's server sources of a readable size.
std::vector<fs::path> copySources(const fs::path& project) {
  std::vector<fs::path> sources;
  for (const auto& entry :
       fs::recursive_directory_iterator(fs::path(CORVANE_SOURCE_DIR) / "server/src")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".cpp") continue;
    if (entry.file_size() < smallestSource || entry.file_size() > largestSource) continue;
    sources.push_back(entry.path());
  }
  std::sort(sources.begin(), sources.end());
  std::vector<fs::path> copies;
  fs::path src = project / "src";
  fs::create_directories(src);
  for (const fs::path& source : sources) {
    // One copy of each name: the first folder's.
    if (fs::copy_file(source, src / source.filename(), fs::copy_options::skip_existing)) {
      copies.push_back(src / source.filename());
    }
  }
  return copies;
}

// The first lines of a file, as a reply would quote them.
std::string opening(const fs::path& file) {
  std::string text = readFile(file), out;
  std::size_t lines = 0;
  for (char c : text) {
    out += c;
    if (c == '\n' && ++lines == quotedLines) break;
  }
  return out;
}

// One turn's script: read a source, search the project, read its neighbours, look at the folder,
// edit the file, then a closing explanation quoting what was read.
void scriptTurn(FakeMessagesApi& api, const fs::path& file, std::span<const fs::path> neighbours,
                std::size_t turn) {
  std::string name = file.filename().string();
  std::string stem = file.stem().string();
  std::string quoted = opening(file);
  std::string firstLine = quoted.substr(0, quoted.find('\n'));
  api.enqueue(FakeReply::toolCall("Read", {{"file_path", file.string()}},
                                  "Let me look at " + name + " first."));
  // This CLI offers no Grep or Glob tool in -p mode: it searches with grep and find in Bash.
  api.enqueue(FakeReply::toolCall(
      "Bash", {{"command", "grep -rn " + stem + " src"}, {"description", "Find uses"}},
      "Now where it is used."));
  api.enqueue(FakeReply::toolCall("Bash", {{"command", "grep -rn \"#include\" src | head -200"},
                                           {"description", "List includes"}}));
  for (const fs::path& neighbour : neighbours) {
    api.enqueue(FakeReply::toolCall("Read", {{"file_path", neighbour.string()}},
                                    "And " + neighbour.filename().string() + " next to it."));
  }
  if (turn % 2 == 0) {
    api.enqueue(FakeReply::toolCall(
        "Bash", {{"command", "find src -name '*.cpp'"}, {"description", "List sources"}}));
  }
  api.enqueue(FakeReply::toolCall(
      "Bash", {{"command", "wc -l src/*.cpp"}, {"description", "Count lines"}}));
  if (turn % 3 == 0) {
    api.enqueue(FakeReply::toolCall("Edit", {{"file_path", file.string()},
                                             {"old_string", firstLine},
                                             {"new_string", firstLine + "  // reviewed"}}));
  }
  api.enqueue(FakeReply::text(
      "Here is what " + name + " does.\n\nIt opens with:\n\n```cpp\n" + quoted +
      "```\n\nThe function names say what each part is for; the file is used from the places "
      "the search listed above, and nothing else in `src` depends on its internals. I counted "
      "the lines of every source so you can compare its size with its neighbours'.\n\n"
      "If you want, I can go on with the next file, or write a short summary of how these "
      "pieces fit together."));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output.jsonl> [megabytes] [turns]\n", argv[0]);
    return 2;
  }
  fs::path output = argv[1];
  std::size_t bytes = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 43) * megabyte;
  std::size_t turns = argc > 3 ? std::max(1ul, std::strtoul(argv[3], nullptr, 10)) : 10;
  if (!claudeCli()) {
    std::fprintf(stderr, "the Claude Code CLI is not installed: %s\n", claudeCliMissing().c_str());
    return 1;
  }
  FakeMessagesApi api;
  api.keepQueueForToolRequests();
  ClaudeSandbox claude(api);
  claude.allowTools({"Read", "Edit", "Bash(grep:*)", "Bash(find:*)", "Bash(wc:*)"});
  fs::path project = claude.folder("project");
  std::vector<fs::path> sources = copySources(project);
  if (sources.empty()) {
    std::fprintf(stderr, "no sources to copy under %s\n", CORVANE_SOURCE_DIR);
    return 1;
  }

  std::string sessionId;
  for (std::size_t turn = 0; turn < turns; ++turn) {
    std::size_t at = turn * 7 % sources.size();
    const fs::path& file = sources[at];
    std::span<const fs::path> rest = std::span(sources).subspan(at + 1);
    scriptTurn(api, file, rest.first(std::min(rest.size(), neighbourReads)), turn);
    std::vector<std::string> arguments{"-p", "--output-format", "json"};
    if (!sessionId.empty()) arguments.insert(arguments.end(), {"--resume", sessionId});
    arguments.insert(arguments.end(), {"--", "Explain " + file.filename().string() +
                                                 " to me: what it does, where it is used, and "
                                                 "how large it is next to the other sources."});
    ClaudeRun run = claude.run(arguments, project);
    if (run.exitStatus != 0 || run.sessionId().empty()) {
      std::fprintf(stderr, "turn %zu failed (%d): %s %s\n", turn + 1, run.exitStatus.value_or(-1),
                   run.output.c_str(), run.errors.c_str());
      return 1;
    }
    sessionId = run.sessionId();
  }
  std::string real = readFile(claude.transcript(project, sessionId));
  std::string grown = corvane::bench::growTranscript(real, bytes);
  std::ofstream(output, std::ios::binary)
      .write(grown.data(), static_cast<std::streamsize>(grown.size()));
  std::printf(
      "session %s: %zu turns by the real CLI, %zu bytes, %zu lines; grown to %zu bytes, "
      "%zu lines: %s\n",
      sessionId.c_str(), turns, real.size(),
      static_cast<std::size_t>(std::count(real.begin(), real.end(), '\n')), grown.size(),
      static_cast<std::size_t>(std::count(grown.begin(), grown.end(), '\n')), output.c_str());
  return 0;
}
