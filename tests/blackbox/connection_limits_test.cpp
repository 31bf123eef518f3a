// Clients that open connections and never finish a request, or announce bodies they never send:
// the server keeps answering others, drops the stragglers and keeps its memory.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness.h"

namespace corvane::test {
namespace {

// More connections than the server serves at once (256), and fewer than that plus its listen
// backlog (128), so that every connect completes.
constexpr int manyConnections = 340;
// A descriptor limit that those connections would exceed if each were taken in.
constexpr rlim_t serverDescriptorLimit = 320;
// How long a reader may wait before the server may shut it to make room, plus a margin.
constexpr auto readerPatience = 2500ms;

// Enough descriptors for the many connections of one test.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string healthRequest(std::uint16_t port) {
  return "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// The time one health request takes, when it is answered within `limit`.
std::optional<std::chrono::milliseconds> timeHealth(std::uint16_t port,
                                                    std::chrono::milliseconds limit = 10s) {
  auto start = std::chrono::steady_clock::now();
  std::optional<Response> answer = parseResponse(exchange(port, healthRequest(port), limit));
  if (!answer || answer->status != 200) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// A field of /proc/PID/status in kB ("VmRSS", "Threads"), or nothing.
std::optional<long> procStatus(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

TEST(ConnectionLimits, IdleAndTricklingConnectionsDoNotKeepHealthWaiting) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "sets a resource limit of the server process (Linux)";
  raiseDescriptorLimit();
  StartedServer server = startServer();
  rlimit limit{serverDescriptorLimit, serverDescriptorLimit};
  ASSERT_EQ(prlimit(server.process->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<RawConnection> idle;
  std::vector<RawConnection> trickling;
  for (int i = 0; i < manyConnections; ++i) {
    if (i % 4 == 0) {
      trickling.emplace_back(server.port);
      trickling.back().send("G");
    } else {
      idle.emplace_back(server.port);
    }
  }
  // The connections must have been waiting longer than a reader may before the server shuts the
  // longest-waiting ones to make room for new clients.
  std::this_thread::sleep_for(readerPatience);
  for (RawConnection& connection : trickling) connection.send("E");
  std::optional<std::chrono::milliseconds> took = timeHealth(server.port);
  ASSERT_TRUE(took) << "health unanswered with " << idle.size() + trickling.size()
                    << " connections held open";
  // Without room made, the answer would wait for a reader's 15 s timeout.
  EXPECT_LT(*took, 3s);
  std::printf("health answered in %lld ms beside %zu held connections\n",
              static_cast<long long>(took->count()), idle.size() + trickling.size());
  EXPECT_TRUE(server.process->running());
}

// The server moved into a pids control group of its own whose limit lies far below the number
// of connections; removed again after the server has ended.
class PidsGroup {
 public:
  explicit PidsGroup(pid_t pid, long extraTasks) {
    std::filesystem::path root = "/sys/fs/cgroup/pids";
    std::error_code error;
    if (!std::filesystem::exists(root / "cgroup.procs", error)) {
      problem_ = "no cgroup v1 pids hierarchy at " + root.string();
      return;
    }
    path_ = root / ("corvane-test-" + std::to_string(getpid()) + "-" + std::to_string(pid));
    if (!std::filesystem::create_directory(path_, error)) {
      problem_ = "cannot create a pids control group: " + error.message();
      path_.clear();
      return;
    }
    long tasks = procStatus(pid, "Threads").value_or(0);
    if (!writeTo("pids.max", std::to_string(tasks + extraTasks)) ||
        !writeTo("cgroup.procs", std::to_string(pid))) {
      problem_ = "cannot limit the server's tasks through " + path_.string();
    }
  }
  ~PidsGroup() {
    if (path_.empty()) return;
    // The group can only be removed once its processes have gone.
    waitUntil([&] { return ::rmdir(path_.c_str()) == 0; }, 10s, 50ms);
  }
  const std::string& problem() const { return problem_; }

 private:
  bool writeTo(const char* file, const std::string& value) {
    std::ofstream out(path_ / file);
    out << value;
    out.close();
    return !out.fail();
  }
  std::filesystem::path path_;
  std::string problem_;
};

TEST(ConnectionLimits, ThreadsThatCannotStartCloseTheirConnectionOnly) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "limits the server's tasks with a Linux cgroup";
  std::optional<PidsGroup> group;
  StartedServer server = startServer();
  group.emplace(server.process->pid(), 30);
  if (!group->problem().empty()) GTEST_SKIP() << group->problem();
  std::vector<RawConnection> idle;
  for (int i = 0; i < 120; ++i) idle.emplace_back(server.port);
  // Connections beyond the task limit are closed at once; the server goes on.
  bool someClosed = waitUntil(
      [&] {
        for (RawConnection& connection : idle) {
          if (connection.closedWithin(0ms)) return true;
        }
        return false;
      },
      5s, 50ms);
  EXPECT_TRUE(someClosed) << "every connection got a thread: the limit did not apply";
  EXPECT_TRUE(server.process->running());
  // Once the idle readers have waited long enough, one is shut to make room for a new client.
  std::this_thread::sleep_for(readerPatience);
  EXPECT_TRUE(timeHealth(server.port)) << "health unanswered under the task limit";
  EXPECT_TRUE(server.process->running());
}

TEST(ConnectionLimits, HeadTrickledByteByByteIsDroppedAtTheDeadline) {
  StartedServer server = startServer();
  auto start = std::chrono::steady_clock::now();
  std::vector<RawConnection> trickling;
  for (int i = 0; i < 20; ++i) trickling.emplace_back(server.port);
  // One byte a second: each read is well within its own timeout, the whole head never ends.
  std::string head = "GET /api/health HTTP/1.1\r\nX-Slow: " + std::string(60, 'a');
  std::size_t sent = 0;
  bool allClosed = false;
  while (!allClosed && std::chrono::steady_clock::now() - start < 25s) {
    for (RawConnection& connection : trickling) connection.send(head.substr(sent % head.size(), 1));
    ++sent;
    allClosed = true;
    for (RawConnection& connection : trickling)
      allClosed = connection.closedWithin(0ms) && allClosed;
    if (!allClosed) std::this_thread::sleep_for(1s);
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(allClosed) << "trickling connections still held after 25 s";
  EXPECT_GE(took, 14s) << "dropped before the deadline";
  // Meanwhile the server answers as usual.
  EXPECT_TRUE(timeHealth(server.port));
}

TEST(ConnectionLimits, AnnouncedButUnsentUploadsCostNoMemory) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "reads /proc of the server process (Linux only)";
  StartedServer server = startServer();
  std::optional<long> before = procStatus(server.process->pid(), "VmRSS");
  ASSERT_TRUE(before);
  std::vector<RawConnection> uploads;
  for (int i = 0; i < 40; ++i) {
    uploads.emplace_back(server.port);
    uploads.back().send("POST /api/upload?name=a HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(server.port) + "\r\nContent-Length: 25000000\r\n\r\nabc");
  }
  // Connections are served in order: once a later request is answered, the forty heads have
  // been read and their bodies are being awaited.
  ASSERT_TRUE(timeHealth(server.port));
  long peak = 0;
  for (int sample = 0; sample < 10; ++sample) {
    peak = std::max(peak, procStatus(server.process->pid(), "VmRSS").value_or(0));
    std::this_thread::sleep_for(20ms);
  }
  long grown = peak - *before;
  std::printf("resident memory %ld kB before, %ld kB with 40 silent 25 MB uploads\n", *before,
              peak);
  // Reserving the announced bodies would take about 1 GB; a few MB a connection leaves room for
  // the thread stacks and a sanitizer's bookkeeping.
  EXPECT_LT(grown, 40 * 4 * 1024) << "kB for 40 connections";
}

}  // namespace
}  // namespace corvane::test
