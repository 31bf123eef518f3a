// A heavy user's history under live agents: 50 sessions sending what the connector sends (a hello
// and a progress report per event, 20 events a second in all), the controller's document posted
// after each report as the controller does, with 100, 1,000, 3,000 and 10,000 saved chats seeded
// in saved-chats.json. One subscriber asks for changes (changes=1), one takes whole snapshots.
// Prints the bytes pushed per second to each and the server's CPU time, for this build and, with
// --reference PATH, for another server binary in the same run (one that ignores changes=1 sends
// that subscriber whole snapshots).
// With --changes-only the whole-snapshot subscriber is left out (a page alone).
//   corvane_bench_changes [--reference PATH] [--seconds N] [--changes-only]   (default 6 s each)
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "load.h"

using namespace corvane::bench;
using namespace corvane::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr int sessionCount = 50;
constexpr auto eventPeriod = 50ms;  // 20 events a second
constexpr int chatCounts[] = {100, 1'000, 3'000, 10'000};
constexpr auto warmUp = 1s;

std::string chatId(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-1111-4000-8000-%012d", n, n);
  return id;
}

// A saved chat of the size real ones have (about 300 bytes).
json savedChat(int n) {
  std::string id = chatId(n);
  return {{"id", id},
          {"label", "fix the flaky upload test in module " + std::to_string(n % 97)},
          {"model", "claude-opus-4"},
          {"cwd", "/home/user/projects/project-" + std::to_string(n % 40)},
          {"transcriptPath", "/home/user/.claude/projects/-home-user-projects/" + id + ".jsonl"},
          {"client", "cli"},
          {"claimed", 1.0},
          {"hookControlled", true},
          {"isCli", true}};
}

std::string sessionId(int n) {
  return chatId(1'000'000 + n);
}

// What the connector sends for one event of a session.
std::string helloOf(int session, bool active) {
  std::string id = sessionId(session);
  return json{{"id", id},
              {"label", "live session " + std::to_string(session)},
              {"model", "claude-sonnet-4"},
              {"cwd", "/home/user/projects/live-" + std::to_string(session)},
              {"transcriptPath", "/home/user/.claude/projects/live/" + id + ".jsonl"},
              {"client", "cli"},
              {"isCli", true},
              {"hookControlled", true},
              {"active", active ? 1 : 0},
              {"claimed", 1},
              {"peek", true}}
      .dump();
}

// CPU seconds the process has used (user and system), from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Figures {
  double snapshotBytes = 0;
  double changesPerSecond = 0;  // bytes a second to the changes subscriber
  double wholePerSecond = 0;    // and to the whole-snapshot one
  double cpuShare = 0;          // server CPU time over wall time
  double eventsPerSecond = 0;
};

Figures measure(const ServerChoice& choice, int chats, std::chrono::seconds length,
                bool changesOnly) {
  TempDir folder;
  std::filesystem::path serverDir = folder / "server";
  std::filesystem::create_directories(serverDir);
  {
    json table = json::object();
    for (int n = 0; n < chats; ++n) table[chatId(n)] = savedChat(n);
    std::ofstream(serverDir / "saved-chats.json") << table.dump();
  }
  if (choice.command.empty()) {
    ::unsetenv("CORVANE_SERVER_COMMAND");
  } else {
    ::setenv("CORVANE_SERVER_COMMAND", choice.command.c_str(), 1);
  }
  StartOptions options;
  options.serverDir = serverDir;
  StartedServer server = startServer(options);

  // The controller's document: the parts it keeps, a status per live chat.
  json document = {{"chats", json::object()},
                   {"savedChats", json::object()},
                   {"convo", {{"chat", ""}, {"items", json::array()}, {"note", ""}}},
                   {"status", json::object()},
                   {"deliveries", json::object()},
                   {"controller", {{"name", "corvane"}, {"version", 1}, {"startedAt", 1}}}};
  post(server, "/api/state", json{{"state", document}}.dump());
  for (int s = 0; s < sessionCount; ++s) post(server, "/api/hello", helloOf(s, false));

  Figures figures;
  figures.snapshotBytes = static_cast<double>(get(server, "/api/state").body.size());
  std::vector<int> streams = {openEventStream(server.port, server.token + "&changes=1")};
  if (!changesOnly) streams.push_back(openEventStream(server.port, server.token));
  std::atomic<bool> reading{true};
  std::atomic<std::size_t> received[2] = {0, 0};
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    readers.emplace_back([&, i] {
      readSubscribers({streams[i]}, reading,
                      [&](std::string_view bytes) { received[i] += bytes.size(); });
    });
  }

  // One event every 50 ms, round the sessions: a hello, a progress report, the controller's post.
  auto start = Clock::now();
  auto measuredFrom = start + warmUp;
  auto end = measuredFrom + length;
  std::size_t bytesAtStart[2] = {0, 0};
  double cpuAtStart = 0;
  bool measuring = false;
  int events = 0, measuredEvents = 0;
  for (auto next = start; next < end; next += eventPeriod) {
    std::this_thread::sleep_until(next);
    if (!measuring && Clock::now() >= measuredFrom) {
      measuring = true;
      cpuAtStart = cpuSeconds(server.process->pid());
      for (int i = 0; i < 2; ++i) bytesAtStart[i] = received[i];
      measuredFrom = Clock::now();
    }
    int session = events % sessionCount;
    bool working = (events / sessionCount) % 2 == 0;
    std::string id = sessionId(session);
    std::string tool = working ? "Bash" : "";
    post(server, "/api/hello", helloOf(session, working));
    post(server, "/api/progress",
         json{{"from", id},
              {"status", working ? "working" : "idle"},
              {"step", tool},
              {"note", "npm test"}}
             .dump());
    document["status"][id] = {{"at", events},
                              {"note", "npm test"},
                              {"since", events},
                              {"state", working ? "working" : "idle"},
                              {"status", working ? "working" : "idle"},
                              {"step", tool},
                              {"stopped", false}};
    post(server, "/api/state", json{{"state", document}}.dump());
    ++events;
    if (measuring) ++measuredEvents;
  }
  double wall = std::chrono::duration<double>(Clock::now() - measuredFrom).count();
  double cpu = cpuSeconds(server.process->pid()) - cpuAtStart;
  figures.changesPerSecond = static_cast<double>(received[0] - bytesAtStart[0]) / wall;
  figures.wholePerSecond = static_cast<double>(received[1] - bytesAtStart[1]) / wall;
  figures.cpuShare = cpu / wall;
  figures.eventsPerSecond = measuredEvents / wall;
  reading = false;
  for (std::thread& reader : readers) reader.join();
  for (int fd : streams) ::close(fd);
  return figures;
}

std::string kilobytes(double bytes) {
  char text[32];
  if (bytes >= 1e6) {
    std::snprintf(text, sizeof text, "%.2f MB", bytes / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.1f KB", bytes / 1e3);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds length = durationOption(argc, argv, 6s);
  bool changesOnly = false;
  for (int i = 1; i < argc; ++i)
    changesOnly = changesOnly || std::string_view(argv[i]) == "--changes-only";
  std::vector<ServerChoice> choices = serverChoices(argc, argv);
  std::printf("%d live sessions, %.0f events a second, one changes subscriber%s\n", sessionCount,
              1000.0 / eventPeriod.count(), changesOnly ? "" : " and one whole subscriber");
  std::printf("%-10s %-11s %10s %10s %14s %14s %9s\n", "chats", "server", "snapshot", "events/s",
              "to changes/s", "to whole/s", "CPU");
  std::vector<std::vector<Figures>> all(std::size(chatCounts));
  for (std::size_t c = 0; c < std::size(chatCounts); ++c) {
    for (const ServerChoice& choice : choices) {
      Figures f = measure(choice, chatCounts[c], length, changesOnly);
      all[c].push_back(f);
      std::printf("%-10d %-11s %10s %10.1f %14s %14s %8.1f%%\n", chatCounts[c], choice.name.c_str(),
                  kilobytes(f.snapshotBytes).c_str(), f.eventsPerSecond,
                  (kilobytes(f.changesPerSecond)).c_str(), kilobytes(f.wholePerSecond).c_str(),
                  f.cpuShare * 100);
      std::fflush(stdout);
    }
  }
  if (choices.size() == 2) {
    for (std::size_t c = 0; c < std::size(chatCounts); ++c) {
      const Figures& reference = all[c][0];
      const Figures& built = all[c][1];
      std::printf("%d chats: CPU %.2f of the reference's, changes subscriber %.3f of its bytes\n",
                  chatCounts[c], built.cpuShare / reference.cpuShare,
                  built.changesPerSecond / reference.changesPerSecond);
    }
  }
  const Figures& at3000 = all[2].back();
  std::printf("changes subscriber at 3,000 chats: %s/s (target at most 50 KB/s): %s\n",
              kilobytes(at3000.changesPerSecond).c_str(),
              at3000.changesPerSecond <= 50e3 ? "met" : "missed");
  if (choices.size() == 2) {
    double ratio = all[3][1].cpuShare / all[3][0].cpuShare;
    std::printf("server CPU at 10,000 chats: %.2f of the reference's (target at most 0.20): %s\n",
                ratio, ratio <= 0.2 ? "met" : "missed");
  }
  return 0;
}
