// Clients that open connections and never finish a request, announce bodies they never send, or
// send bodies they have no right to: the server keeps answering others, drops the stragglers and
// keeps its memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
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
// Whether this build's server runs UBSan's vptr check. That check looks at an object's vtable
// through a pipe it opens; with every descriptor taken the pipe fails and the check reports a
// live object as one with an invalid vptr, which ends the server. Such a server is therefore
// not taken to its descriptor limit.
#if defined(__has_feature)
constexpr bool sanitizerNeedsDescriptors = __has_feature(undefined_behavior_sanitizer);
#else
constexpr bool sanitizerNeedsDescriptors = false;
#endif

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

// A loopback client that sends its request a piece at a time without ever blocking, and keeps
// what the server answers until the server closes the connection.
class PacedClient {
 public:
  PacedClient(std::uint16_t port, std::string request) : request_(std::move(request)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~PacedClient() { ::close(fd_); }
  PacedClient(const PacedClient&) = delete;
  PacedClient& operator=(const PacedClient&) = delete;

  // Offers the request's bytes up to `until` (from where the last call stopped) as far as the
  // connection takes them now, then reads what has arrived.
  void advance(std::size_t until) {
    until = std::min(until, request_.size());
    while (!closed_ && sent_ < until) {
      ssize_t n = ::send(fd_, request_.data() + sent_, until - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;  // full for now, or closed: the read below tells which
      sent_ += static_cast<std::size_t>(n);
    }
    char buffer[65536];
    while (!closed_) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed_ = true;
        closedAt_ = std::chrono::steady_clock::now();
      } else {
        break;
      }
    }
  }
  bool closed() const { return closed_; }
  std::chrono::steady_clock::time_point closedAt() const { return closedAt_; }
  std::size_t sent() const { return sent_; }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string request_;
  std::size_t sent_ = 0;
  std::string received_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point closedAt_;
};

std::string hostHeader(std::uint16_t port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

TEST(ConnectionLimits, IdleAndTricklingConnectionsDoNotKeepHealthWaiting) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "sets a resource limit of the server process (Linux)";
  raiseDescriptorLimit();
  StartedServer server = startServer();
  if (sanitizerNeedsDescriptors) {
    std::printf("the server keeps descriptors for all connections: its sanitizer needs some\n");
  } else {
    rlimit limit{serverDescriptorLimit, serverDescriptorLimit};
    ASSERT_EQ(prlimit(server.process->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  }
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

// The head of a request whose body the server then awaits, holding a thread, as it has the token.
std::string stateHeadAwaitingBody(const StartedServer& server) {
  return "POST /api/state HTTP/1.1\r\n" + hostHeader(server.port) +
         "X-Corvane-Token: " + server.token + "\r\nContent-Length: 12\r\n\r\n";
}

TEST(ConnectionLimits, ThreadsThatCannotStartCloseTheirConnectionOnly) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "limits the server's tasks with a Linux cgroup";
  std::optional<PidsGroup> group;
  StartedServer server = startServer();
  group.emplace(server.process->pid(), 30);
  if (!group->problem().empty()) GTEST_SKIP() << group->problem();
  std::vector<RawConnection> waiting;
  for (int i = 0; i < 120; ++i) {
    waiting.emplace_back(server.port);
    waiting.back().send(stateHeadAwaitingBody(server));
  }
  // Connections beyond the task limit are closed at once; the server goes on.
  bool someClosed = waitUntil(
      [&] {
        for (RawConnection& connection : waiting) {
          if (connection.closedWithin(0ms)) return true;
        }
        return false;
      },
      5s, 50ms);
  EXPECT_TRUE(someClosed) << "every connection got a thread: the limit did not apply";
  EXPECT_TRUE(server.process->running());
  // Once the readers have waited long enough, one is shut to make room for a new client.
  std::this_thread::sleep_for(readerPatience);
  EXPECT_TRUE(timeHealth(server.port)) << "health unanswered under the task limit";
  EXPECT_TRUE(server.process->running());
}

TEST(ConnectionLimits, ThreadsOfABurstServeItAndEndAfterAQuietSpell) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "reads /proc of the server process (Linux only)";
  StartedServer server = startServer();
  const pid_t pid = server.process->pid();
  auto threads = [&] { return procStatus(pid, "Threads").value_or(0); };
  const long before = threads();
  constexpr long burst = 64;
  {
    // Each connection holds a thread while its body is awaited.
    std::vector<RawConnection> held;
    for (long i = 0; i < burst; ++i) {
      held.emplace_back(server.port);
      held.back().send(stateHeadAwaitingBody(server));
    }
    EXPECT_TRUE(waitUntil([&] { return threads() >= before + burst; }, 10s, 20ms))
        << threads() << " threads for " << burst << " held connections";
    for (RawConnection& connection : held) connection.send(R"({"state":{}})");
    for (RawConnection& connection : held) EXPECT_TRUE(connection.closedWithin(5s));
  }
  // With no more connections coming, all but a few spare threads end within seconds (16 wait
  // for connections; the margin is for threads of a sanitizer's runtime).
  EXPECT_TRUE(waitUntil([&] { return threads() <= before + 24; }, 20s, 100ms))
      << threads() << " threads left, " << before << " before the burst";
  EXPECT_TRUE(timeHealth(server.port));
}

TEST(ConnectionLimits, UnfinishedHeadsHoldNoThread) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "reads /proc of the server process (Linux only)";
  StartedServer server = startServer();
  const pid_t pid = server.process->pid();
  auto threads = [&] { return procStatus(pid, "Threads").value_or(0); };
  ASSERT_TRUE(timeHealth(server.port));
  const long before = threads();
  std::vector<RawConnection> unfinished;
  for (int i = 0; i < 200; ++i) {
    unfinished.emplace_back(server.port);
    if (i % 2 == 0) unfinished.back().send("GET /api/health HTTP/1.1\r\n");
  }
  // Health is answered after every one of them has been accepted. Threads started to accept
  // them end after a quiet spell (all but the spare ones, as above), well before the heads'
  // deadline, while every connection stays open.
  ASSERT_TRUE(timeHealth(server.port));
  EXPECT_TRUE(waitUntil([&] { return threads() <= before + 24; }, 12s, 100ms))
      << threads() << " threads for 200 unfinished heads, " << before << " before them";
  for (RawConnection& connection : unfinished) ASSERT_FALSE(connection.closedWithin(0ms));
  // Their heads, once finished, are answered as usual.
  for (RawConnection& connection : unfinished) {
    connection.send("GET /api/health HTTP/1.1\r\n" + hostHeader(server.port) + "\r\n");
  }
  for (RawConnection& connection : unfinished) EXPECT_TRUE(connection.closedWithin(5s));
}

// Descriptors for `count` connections of this process and of the server it starts, which
// inherits the limit; false when the limit cannot be raised that far.
bool raiseDescriptorLimitTo(rlim_t count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  if (limit.rlim_max < count) return false;
  limit.rlim_cur = count;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(ConnectionLimits, ThousandsOfSlowHeadsKeepNoOneWaiting) {
  constexpr int slowClients = 5000;
  constexpr auto answerBound = 100ms;
  if (!raiseDescriptorLimitTo(slowClients + 500)) {
    GTEST_SKIP() << "the descriptor limit cannot be raised to " << slowClients + 500;
  }
  StartedServer server = startServer();
  // Half send nothing at all, half trickle their heads a byte at a time.
  std::vector<RawConnection> silent;
  std::vector<RawConnection> trickling;
  const std::string head = "GET /api/health HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
  std::size_t sent = 0;
  auto trickle = [&] {
    for (RawConnection& connection : trickling) connection.send(head.substr(sent, 1));
    ++sent;
  };
  for (int i = 0; i < slowClients; ++i) {
    if (i % 2 == 0) {
      silent.emplace_back(server.port);
    } else {
      trickling.emplace_back(server.port);
    }
  }
  trickle();
  // Health and a hello, a few times each between trickled bytes: each is answered at once,
  // waiting behind none of the slow ones.
  std::vector<std::chrono::milliseconds> health;
  std::vector<std::chrono::milliseconds> hello;
  for (int round = 0; round < 5; ++round) {
    trickle();
    std::optional<std::chrono::milliseconds> took = timeHealth(server.port);
    ASSERT_TRUE(took) << "health unanswered beside " << slowClients << " slow heads";
    health.push_back(*took);
    auto start = std::chrono::steady_clock::now();
    Response answered =
        post(server, "/api/hello", R"({"id":"beside-slow-heads","claimed":1,"client":"codex"})");
    ASSERT_EQ(answered.status, 200) << answered.body;
    hello.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start));
  }
  // The median, as a shared machine may stall any single request.
  std::sort(health.begin(), health.end());
  std::sort(hello.begin(), hello.end());
  std::printf("beside %d slow heads: health %lld ms, hello %lld ms (medians of 5)\n", slowClients,
              static_cast<long long>(health[2].count()), static_cast<long long>(hello[2].count()));
  EXPECT_LT(health[2], answerBound);
  EXPECT_LT(hello[2], answerBound);
  EXPECT_TRUE(server.process->running());
}

TEST(ConnectionLimits, HeadTrickledByteByByteIsDroppedAtTheDeadline) {
  // On a server clock twenty times as fast where libfaketime is there (the deadline itself is
  // tested on a fake clock in the unit tests), else in real time (a Windows build under Wine).
  auto fastClock = fastClockEnvironment(20);
  const int speed = fastClock ? 20 : 1;
  StartedServer server = fastClock ? startServer({.environment = *fastClock}) : startServer();
  auto start = std::chrono::steady_clock::now();
  std::vector<RawConnection> trickling;
  for (int i = 0; i < 20; ++i) trickling.emplace_back(server.port);
  // One byte a second of the server's clock: each read well within its own timeout, the whole
  // head never ends.
  std::string head = "GET /api/health HTTP/1.1\r\nX-Slow: " + std::string(60, 'a');
  std::size_t sent = 0;
  bool allClosed = false;
  while (!allClosed && std::chrono::steady_clock::now() - start < 25s / speed) {
    for (RawConnection& connection : trickling) connection.send(head.substr(sent % head.size(), 1));
    ++sent;
    allClosed = true;
    for (RawConnection& connection : trickling)
      allClosed = connection.closedWithin(0ms) && allClosed;
    if (!allClosed) std::this_thread::sleep_for(1000ms / speed);
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(allClosed) << "trickling connections still held after 25 s of the server's clock";
  EXPECT_GE(took, 14s / speed) << "dropped before the deadline";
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
    // With the token: the body of a request the guard admits is awaited.
    uploads.back().send(
        "POST /api/upload?name=a HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
        "\r\nX-Corvane-Token: " + server.token + "\r\nContent-Length: 25000000\r\n\r\nabc");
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

TEST(ConnectionLimits, RefusedRequestsAreAnsweredOnTheirHeadAlone) {
  StartedServer server = startServer();
  std::string host = hostHeader(server.port);
  std::string token = "X-Corvane-Token: " + server.token + "\r\n";
  struct Case {
    std::string name;
    std::string head;  // up to and including the blank line
    std::string body;  // sent after the head; short of the announced length where it is cut
    int status;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"no token, upload announced",
       "POST /api/upload?name=a HTTP/1.1\r\n" + host + "Content-Length: 25000000\r\n\r\n", "abc",
       401, "bad token"},
      {"wrong token",
       "POST /api/hello HTTP/1.1\r\n" + host +
           "X-Corvane-Token: wrong\r\nContent-Length: 1000000\r\n\r\n",
       "", 401, "bad token"},
      {"token in the query of a header-token route",
       "POST /api/upload?name=a&t=" + server.token + " HTTP/1.1\r\n" + host +
           "Content-Length: 25000000\r\n\r\n",
       "", 401, "bad token"},
      {"page of another site",
       "POST /api/upload?name=a HTTP/1.1\r\n" + host +
           "Origin: http://evil.example\r\nContent-Length: 25000000\r\n\r\n",
       "x", 403, "bad origin"},
      {"another host (rebinding)",
       "POST /api/state HTTP/1.1\r\nHost: evil.example:" + std::to_string(server.port) + "\r\n" +
           token + "Content-Length: 1000000\r\n\r\n",
       "", 403, "bad host"},
      {"no route", "POST /api/nothing HTTP/1.1\r\n" + host + token + "Content-Length: 1000\r\n\r\n",
       "", 404, "not found"},
      {"event stream without the query token",
       "GET /api/events HTTP/1.1\r\n" + host + token + "Content-Length: 10\r\n\r\n", "", 401,
       "bad token"},
      // The order a client sees when the body is sent whole is kept: the token before the body.
      {"wrong token and a bad body",
       "POST /api/hello HTTP/1.1\r\n" + host +
           "X-Corvane-Token: wrong\r\nContent-Length: 5\r\n\r\n",
       "{nope", 401, "bad token"},
      {"bad body", "POST /api/hello HTTP/1.1\r\n" + host + token + "Content-Length: 5\r\n\r\n",
       "{nope", 400, "bad body"},
  };
  for (const Case& c : cases) {
    // The body is never completed, so only an answer given on the head can arrive.
    PacedClient client(server.port, c.head + c.body);
    bool closed = waitUntil(
        [&] {
          client.advance(SIZE_MAX);
          return client.closed();
        },
        5s);
    std::optional<Response> answer = parseResponse(client.received());
    ASSERT_TRUE(answer) << c.name << ": no answer (" << (closed ? "closed" : "still open") << ")";
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body, c.answer) << c.name;
    EXPECT_TRUE(closed) << c.name << ": the connection stayed open after the refusal";
  }

  // A refused client that sends its whole body at once still reads the refusal.
  std::string whole = "POST /api/upload?name=a HTTP/1.1\r\n" + host +
                      "X-Corvane-Token: wrong\r\nContent-Length: 25000000\r\n\r\n" +
                      std::string(25'000'000, 'u');
  std::optional<Response> refused = parseResponse(test::exchange(server.port, whole));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "bad token");
  // And the admitted requests are answered as before.
  EXPECT_EQ(post(server, "/api/hello", R"({"id":"after","claimed":1,"client":"codex"})").status,
            200);
  EXPECT_TRUE(server.process->running());
}

TEST(ConnectionLimits, UploadsWithoutTheTokenOrFromAnotherSiteCostNoMemory) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "reads /proc of the server process (Linux only)";
  StartedServer server = startServer();
  std::optional<long> before = procStatus(server.process->pid(), "VmRSS");
  ASSERT_TRUE(before);
  // Forty uploads of the whole allowance, half without a token, half from a page of another
  // site, each sending 64 KiB every 20 ms (3.2 MB a second) for as long as it is let.
  constexpr std::size_t clients = 40;
  constexpr std::size_t piece = 64 * 1024;
  std::string body(25'000'000, 'u');
  std::vector<std::unique_ptr<PacedClient>> uploads;
  for (std::size_t i = 0; i < clients; ++i) {
    std::string extra = i % 2 == 0 ? "" : "Origin: http://evil.example\r\n";
    uploads.push_back(std::make_unique<PacedClient>(
        server.port, "POST /api/upload?name=a HTTP/1.1\r\n" + hostHeader(server.port) + extra +
                         "Content-Length: 25000000\r\n\r\n" + body));
  }
  auto start = std::chrono::steady_clock::now();
  long peak = *before;
  std::size_t rounds = 0;
  bool allClosed = false;
  while (!allClosed && std::chrono::steady_clock::now() - start < 3s) {
    ++rounds;
    allClosed = true;
    for (auto& upload : uploads) {
      upload->advance(upload->sent() + piece);
      allClosed = upload->closed() && allClosed;
    }
    peak = std::max(peak, procStatus(server.process->pid(), "VmRSS").value_or(0));
    std::this_thread::sleep_for(20ms);
  }
  auto took = std::chrono::steady_clock::now() - start;
  std::size_t sent = 0;
  for (auto& upload : uploads) sent += upload->sent();
  std::printf(
      "resident memory %ld kB before, at most %ld kB while 40 refused uploads sent %zu "
      "bytes; all closed: %s, after %lld ms\n",
      *before, peak, sent, allClosed ? "yes" : "no",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Reading those bodies would hold megabytes per connection and grow; refused on the head,
  // they cost the threads' stacks and a little more.
  EXPECT_LT(peak - *before, 40 * 1024) << "kB for 40 refused connections";
  EXPECT_TRUE(allClosed) << "refused uploads still open after 3 s";
  for (std::size_t i = 0; i < clients; ++i) {
    std::optional<Response> answer = parseResponse(uploads[i]->received());
    EXPECT_TRUE(answer && answer->body == (i % 2 == 0 ? "bad token" : "bad origin"))
        << "upload " << i << " got " << uploads[i]->received().substr(0, 200);
  }
  EXPECT_TRUE(timeHealth(server.port));
}

TEST(ConnectionLimits, BodyTrickledIsDroppedAtItsDeadlineASlowSteadyOneIsNot) {
  // Times below are of the server's clock, twenty times as fast where libfaketime is there (the
  // deadlines themselves are tested on a fake clock in the unit tests), else the system's.
  auto fastClock = fastClockEnvironment(20);
  const int speed = fastClock ? 20 : 1;
  StartedServer server = fastClock ? startServer({.environment = *fastClock}) : startServer();
  std::string token = "X-Corvane-Token: " + server.token + "\r\n";
  // Twenty token holders announce a small document and send one byte of it a second: every read
  // is well within its own timeout, the body would take 100 s.
  std::string state = R"({"state":{"pad":")" + std::string(80, 'p') + R"("}})";
  ASSERT_EQ(state.size(), 100u);
  std::string head = "POST /api/state HTTP/1.1\r\n" + hostHeader(server.port) + token +
                     "Content-Length: 100\r\n\r\n";
  std::vector<std::unique_ptr<PacedClient>> trickling;
  for (int i = 0; i < 20; ++i) {
    trickling.push_back(std::make_unique<PacedClient>(server.port, head + state));
  }
  // One upload of 1,000,000 bytes sent steadily at 50,000 bytes a second: 20 s, longer than the
  // base allowance, below what its length adds.
  constexpr std::size_t steadyLength = 1'000'000;
  constexpr std::size_t steadyRate = 50'000;
  std::string steadyHead = "POST /api/upload?name=slow.bin HTTP/1.1\r\n" + hostHeader(server.port) +
                           token + "Content-Length: " + std::to_string(steadyLength) + "\r\n\r\n";
  PacedClient steady(server.port, steadyHead + std::string(steadyLength, 's'));

  auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> health;
  auto done = [&] {
    for (auto& client : trickling) {
      if (!client->closed()) return false;
    }
    return steady.closed();
  };
  while (!done() && std::chrono::steady_clock::now() - start < 40s / speed) {
    auto elapsed = (std::chrono::steady_clock::now() - start) * speed;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    for (auto& client : trickling)
      client->advance(head.size() + static_cast<std::size_t>(seconds) + 1);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    steady.advance(steadyHead.size() + static_cast<std::size_t>(millis) * steadyRate / 1000);
    if (!health && elapsed > 5s) health = timeHealth(server.port, 3s);
    std::this_thread::sleep_for(50ms / speed);
  }

  ASSERT_TRUE(health) << "health unanswered beside the trickling bodies";
  EXPECT_LT(*health, 1s);
  for (auto& client : trickling) {
    ASSERT_TRUE(client->closed()) << "a trickled body still held after 40 s";
    auto held = (client->closedAt() - start) * speed;
    EXPECT_GE(held, 14s) << "dropped before the deadline";
    EXPECT_LT(held, 25s) << "dropped long after the deadline";
    EXPECT_EQ(client->received(), "") << "a cut-off body is dropped without an answer";
  }
  ASSERT_TRUE(steady.closed());
  std::optional<Response> stored = parseResponse(steady.received());
  ASSERT_TRUE(stored) << "the steady upload was cut";
  EXPECT_EQ(stored->status, 200) << stored->body;
  auto steadyTook = (steady.closedAt() - start) * speed;
  EXPECT_GE(steadyTook, 18s) << "the upload went faster than it was paced";
  std::printf(
      "trickled bodies dropped after %lld ms; health %lld ms; steady upload answered "
      "after %lld ms (of the server's clock, health of the system's)\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 (trickling.front()->closedAt() - start) * speed)
                                 .count()),
      static_cast<long long>(health->count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(steadyTook).count()));
}

}  // namespace
}  // namespace corvane::test
