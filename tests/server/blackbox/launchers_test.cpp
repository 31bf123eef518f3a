// The open-session operation end to end: a fake desktop opener records the links it is given,
// and a process running under an app's image name makes that app count as running.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "harness.h"

// Starts a server whose PATH finds a fake xdg-open first, posts open-session operations to it, and
// compares the lines that the fake appends to one file with the links expected. The JSON reply
// shows what the server decided, while the file shows what reached the opener. Chat details come
// from the operation or from a state document posted beforehand, and two tests pit these sources
// against each other.
extern char** environ;

namespace corvane::test {
namespace {

using nlohmann::json;

class OpenSession : public testing::Test {
 protected:
  void SetUp() override {
    if (serverIsWindowsBuild()) GTEST_SKIP() << "the fake opener is a shell script for xdg-open";
    std::filesystem::create_directories(fakes_ / "bin");
    // Each call appends the argument count and the first argument, so "1|" at the start of a line
    // proves that a link with a space in it arrived as one argument.
    writeScript(fakes_ / "bin" / "xdg-open",
                "printf '%s|%s\\n' \"$#\" \"$1\" >> \"" + opened().string() + "\"\n");
    // No display: no terminal of this machine is opened for a terminal chat.
    server_ = startServer(
        {.environment = {{"PATH", (fakes_ / "bin").string() + ":" + std::getenv("PATH")},
                         {"APPDATA", (fakes_ / "appdata").string()},
                         {"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt}}});
  }

  std::filesystem::path opened() const { return fakes_ / "opened"; }

  Response open(const json& operation) {
    json op = operation;
    op["op"] = "open-session";
    return post(server_, "/api/op", json{{"op", op}}.dump());
  }

  // The opener's record once it holds `count` lines.
  std::string openedLines(std::size_t count) {
    // Polls because the opener is a separate process that may write after the reply has come. On a
    // timeout the file is returned as it stands, so the caller's comparison shows what did arrive.
    waitUntil(
        [&] {
          return std::filesystem::exists(opened()) &&
                 std::ranges::count(readFile(opened()), '\n') >= static_cast<long>(count);
        },
        5s);
    return std::filesystem::exists(opened()) ? readFile(opened()) : "";
  }

  // Declared before server_ and so destroyed after it: the server goes while its opener and
  // APPDATA folder still exist.
  TempDir fakes_;
  StartedServer server_;
};

TEST_F(OpenSession, TerminalChatsOpenNoAppAndOthersOpenInTheirApp) {
  post(server_, "/api/state", R"({"state":{"savedChats":{
      "term1":{"isCli":true},
      "sess-x":{"client":"cursor","cwd":"C:\\saved dir"},
      "session-7":{"client":"cursor"}}}})");
  get(server_, "/api/state");

  EXPECT_EQ(open({{"isCli", true}}).body, R"({"launched":false,"ok":true,"skipped":true})");
  // Without a terminal to reopen it in, the page is told what to run.
  EXPECT_EQ(json::parse(open({{"session", "term1"}}).body)["error"],
            "no terminal could be opened here; to go on with this chat, run in a terminal: claude "
            "--resume term1");
  EXPECT_EQ(open({{"session", ""}}).body, R"({"launched":false,"ok":true})");
  // An opener that was merely slow would slip past this check, but its line would then break the
  // exact comparison with the first cursor link below.
  EXPECT_FALSE(std::filesystem::exists(opened()));

  Response cursor = open({{"session", "sess-x"}});
  EXPECT_EQ(cursor.status, 200);
  EXPECT_EQ(json::parse(cursor.body)["ok"], true);
  EXPECT_EQ(openedLines(1), "1|cursor://file/C:/saved dir\n");
  open({{"session", "session-7"}});
  EXPECT_EQ(openedLines(2), "1|cursor://file/C:/saved dir\n1|dsh://open?session=session-7\n");
  // Nothing went to the controller.
  for (const auto& line : server_.process->lines()) {
    EXPECT_EQ(line.find("open-session"), std::string::npos);
  }
}

TEST_F(OpenSession, LaunchedOnlyWhenTheAppWasNotRunning) {
  // Zed counts as running while a process runs under its image name.
  std::filesystem::path image = fakes_ / "Zed.exe";
  // A copy rather than a link, so the running process has Zed.exe as its executable file too, not
  // /bin/sleep.
  std::filesystem::copy_file("/bin/sleep", image);
  std::filesystem::permissions(image, std::filesystem::perms::owner_all);
  std::string program = image.string(), seconds = "60";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // Must be sent before the kill below, while the process can still be found.
  Response running = open({{"session", "z1"}, {"client", "zed"}, {"cwd", "/work/a b"}});
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(running.body, R"({"launched":false,"ok":true})");
  EXPECT_EQ(openedLines(1), "1|zed://file//work/a b\n");

  // No process of this test runs as "Windsurf.exe".
  EXPECT_EQ(open({{"session", "w1"}, {"client", "windsurf"}}).body,
            R"({"launched":true,"ok":true})");
  EXPECT_EQ(openedLines(2), "1|zed://file//work/a b\n1|windsurf://\n");
}

TEST_F(OpenSession, ClaudeChatsPreferTheDesktopSessionFoundOnDisk) {
  std::filesystem::path record = fakes_ / "appdata/Claude/claude-code-sessions/a/b/s.json";
  std::filesystem::create_directories(record.parent_path());
  writeFile(record, R"({"cliSessionId":"c-1","sessionId":"local_found","isArchived":true})");
  post(server_, "/api/state",
       R"({"state":{"savedChats":{"c-2":{"desktopSessionId":"local_saved"}}}})");
  get(server_, "/api/state");

  open({{"session", "c-1"}, {"desktopSessionId", "local_op"}});
  open({{"session", "c-2"}, {"desktopSessionId", "local_op"}});
  open({{"session", "c-2"}});
  // The three links fix the order of preference: the record on disk (local_found) beats the
  // operation's id, and the operation's id (local_op) beats the saved one (local_saved).
  EXPECT_EQ(openedLines(3),
            "1|claude://claude.ai/epitaxy/local_found\n1|claude://claude.ai/epitaxy/local_op\n"
            "1|claude://claude.ai/epitaxy/local_saved\n");
  // Opening the chat also rewrites its record on disk, which was archived before.
  EXPECT_EQ(json::parse(readFile(record))["isArchived"], false);
}

TEST_F(OpenSession, UnsafeLinksAreNotOpened) {
  for (std::string id : {"a\"b", "50%", "line\nbreak"}) {
    EXPECT_EQ(json::parse(open({{"session", id}, {"client", "codex"}}).body)["ok"], true) << id;
  }
  open({{"session", "ok-1"}, {"client", "codex"}});
  // The acceptable id is sent last, so a file holding just its line shows that none of the three
  // earlier ids reached the opener, although each was answered with ok.
  EXPECT_EQ(openedLines(1), "1|codex://threads/ok-1\n");
}

}  // namespace
}  // namespace corvane::test
