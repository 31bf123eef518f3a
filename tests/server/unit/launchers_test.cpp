// App detection, app links, the opener's refusals, terminals and the Antigravity prompt exchange.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "harness.h"
#include "launchers/antigravity_prompt.h"
#include "launchers/app_detect.h"
#include "launchers/app_links.h"
#include "launchers/terminal.h"
#include "platform/platform.h"

// Checks the launcher helpers at two levels: tables of inputs and expected results for functions
// that only compute, and real child processes, a fake opener on the PATH and a local one-request
// HTTP endpoint for the rest. ScopedVariable changes this process's own environment, which spawned
// programs inherit, so a script in a temporary folder is found before an installed one. Effects
// that show up in another process are polled for with a five second bound. The exchange tests
// compare what the endpoint received with what the request builder returns, so building and
// sending are held to the same bytes.
extern char** environ;

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Sets an environment variable for one scope and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals passed here
  // do.
  const char* name_;
  // Empty means the variable was not set at all, which is not the same as set to "": the first is
  // undone with unsetenv, the second with setenv.
  std::optional<std::string> old_;
};

// A copy of sleep running under the given file name until the scope ends.
class ImageProcess {
 public:
  // The copy is what gives the process its image name: the program file itself is called
  // imageName, so the name can be seen from outside without any special support in the program.
  ImageProcess(const TempDir& dir, const std::string& imageName) {
    std::filesystem::path image = dir / imageName;
    std::filesystem::copy_file("/bin/sleep", image);
    std::filesystem::permissions(image, std::filesystem::perms::owner_all);
    // argv takes pointers to writable characters, so both words live in named strings that last
    // until posix_spawn returns. Sixty seconds outlasts the five the test waits, so the process
    // does not end on its own meanwhile.
    std::string program = image.string(), seconds = "60";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    // posix_spawn reports failure through its return value and may leave the pid unspecified, so
    // it is set back to -1 for started() and the destructor.
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~ImageProcess() {
    // The check matters beyond tidiness: kill with -1 would signal every process this user may
    // signal, and with 0 the whole process group. After a real kill, waitpid reaps the child so
    // that no zombie stays behind.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Tells that the spawn succeeded, not that the process is still running.
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

struct ImageCase {
  std::string appKey;
  // The views point at string literals in the table, so they stay valid for the whole run.
  std::vector<std::string_view> imageNames;
};

class ImageNames : public testing::TestWithParam<ImageCase> {};

TEST_P(ImageNames, FollowTheTableInOrder) {
  auto names = imageNamesFor(GetParam().appKey);
  // Copied into a vector so that the comparison covers number, order and spelling of the names,
  // whatever container the function returns.
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), GetParam().imageNames);
}

// The last three rows show that a key must match exactly: an empty key, a capital letter or a
// trailing space all fall back to claude.exe.
INSTANTIATE_TEST_SUITE_P(
    Keys, ImageNames,
    testing::Values(ImageCase{"codex", {"Codex.exe"}},
                    ImageCase{"dsh", {"DeepSeek Harness.exe", "dsh.exe"}},
                    ImageCase{"opencode", {"OpenCode.exe", "opencode-desktop.exe"}},
                    ImageCase{"zcode", {"ZCode.exe"}}, ImageCase{"cursor", {"Cursor.exe"}},
                    ImageCase{"vscode", {"Code.exe"}}, ImageCase{"windsurf", {"Windsurf.exe"}},
                    ImageCase{"qoder", {"Qoder.exe"}}, ImageCase{"kiro", {"Kiro.exe"}},
                    ImageCase{"zed", {"Zed.exe"}}, ImageCase{"antigravity", {"Antigravity.exe"}},
                    ImageCase{"claude", {"claude.exe"}}, ImageCase{"", {"claude.exe"}},
                    ImageCase{"Cursor", {"claude.exe"}}, ImageCase{"cursor ", {"claude.exe"}}));

TEST(AppRunning, LaterImageNameInOtherLetterCaseCounts) {
  // Declared before the process and so destroyed after it: the child is already killed and reaped
  // when the folder object goes.
  TempDir dir;
  // Only the second image name of "dsh" runs, and in capitals.
  ImageProcess app(dir, "DSH.EXE");
  ASSERT_TRUE(app.started());
  EXPECT_TRUE(test::waitUntil([] { return isAppRunning("dsh"); }, 5s));
}

struct LinkCase {
  // Used as the generated test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string appKey, chatId, desktopSessionId, cwd;
  std::string link;
};

class AppLinks : public testing::TestWithParam<LinkCase> {};

TEST_P(AppLinks, Build) {
  const LinkCase& c = GetParam();
  EXPECT_EQ(appLink(c.appKey, c.chatId, c.desktopSessionId, c.cwd), c.link);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppLinks,
    testing::Values(
        LinkCase{"DshPrefixRemoved", "dsh", "deepseek:abc", "", "", "dsh://open?session=abc"},
        LinkCase{"DshWholeId", "dsh", "session-1", "", "", "dsh://open?session=session-1"},
        LinkCase{"DshPrefixAlone", "dsh", "deepseek:", "", "", "dsh://"},
        LinkCase{"Codex", "codex", "t1", "d", "C:\\w", "codex://threads/t1"},
        LinkCase{"CursorAgentWinsOverFolder", "cursor", "bc-42", "", "C:\\w",
                 "cursor://anysphere.cursor-deeplink/agent?id=bc-42"},
        LinkCase{"CursorFolder", "cursor", "c1", "", "/home/me/w", "cursor://file//home/me/w"},
        LinkCase{"CursorBare", "cursor", "c1", "", "", "cursor://"},
        LinkCase{"VscodeBackslashes", "vscode", "x", "", "C:\\Users\\me\\my proj",
                 "vscode://file/C:/Users/me/my proj"},
        LinkCase{"WindsurfBare", "windsurf", "x", "", "", "windsurf://"},
        LinkCase{"KiroFolder", "kiro", "x", "", "D:\\a", "kiro://file/D:/a"},
        LinkCase{"ZedFolder", "zed", "x", "", "/p", "zed://file//p"},
        LinkCase{"ZcodeBare", "zcode", "x", "", "", "zcode://"},
        LinkCase{"QoderFolder", "qoder", "x", "", "q", "qoder://file/q"},
        LinkCase{"OpenCodeIgnoresFolder", "opencode", "x", "", "C:\\w", "opencode://"},
        LinkCase{"Antigravity", "antigravity", "x", "", "C:\\w", "antigravity://"},
        LinkCase{"ClaudeWithoutDesktopId", "claude", "x", "", "C:\\w", "claude://"},
        LinkCase{"UnknownKeyIsClaude", "Cursor", "bc-1", "", "", "claude://"},
        LinkCase{"ClaudeDesktopSession", "claude", "x", "local_9f", "",
                 "claude://claude.ai/epitaxy/local_9f"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(OpenTarget, RefusesBeforeStartingAnything) {
  // A fake opener first on the PATH, so that a refusal that slipped through opens nothing real.
  TempDir dir;
  test::writeScript(dir / "xdg-open", "echo \"$@\" >> \"$(dirname \"$0\")/opened\"\n");
  // The old PATH stays behind the new folder because the script itself needs dirname from there.
  ScopedVariable path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  // The explicit length 5 keeps the zero byte and the x after it in the string; without it the
  // text would stop at "nul". The bytes C2 85 are valid UTF-8 for a control character, while FF
  // can never occur in UTF-8.
  for (std::string target :
       {std::string(), std::string("a\"b"), std::string("100%"), std::string("a\nb"),
        std::string("tab\there"), std::string("nul\0x", 5), std::string("del\x7f"),
        std::string("c1\xc2\x85"), std::string("bad\xff")}) {
    EXPECT_FALSE(isOpenableTarget(target)) << target;
    EXPECT_FALSE(openTarget(target)) << target;
  }
  // Guards against refusing too much: a space and a well-formed two-byte character are both
  // allowed.
  EXPECT_TRUE(isOpenableTarget("vscode://file/C:/my folder/\xc3\xa9"));
  EXPECT_FALSE(std::filesystem::exists(dir / "opened"));
}

TEST(OpenTarget, PassesTheTargetAsOneArgument) {
  TempDir dir;
  // The script prints the argument count and then each argument, with a bar after each, so a
  // target split at its space would start with 2 instead of 1. It writes to a temporary name and
  // renames it, so once "opened" exists its content is complete.
  test::writeScript(dir / "xdg-open",
                    "printf '%s|' \"$#\" \"$@\" > \"$(dirname \"$0\")/opened.tmp\"\n"
                    "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"\n");
  ScopedVariable path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  // The space, semicolon and ampersand would each change the meaning if the target passed through
  // a shell unquoted.
  EXPECT_TRUE(openTarget("zed://file/C:/a b/c;d&e"));
  ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(dir / "opened"); }, 5s));
  EXPECT_EQ(test::readFile(dir / "opened"), "1|zed://file/C:/a b/c;d&e|");
}

TEST(Terminal, TheFirstInstalledTerminalRunsThePlainCommand) {
  const std::vector<std::string> command = {"codex", "resume", "0123abcd-4567"};
  using Arguments = std::vector<std::string>;
  struct Case {
    const char* name;
    TerminalHost host;
    std::vector<std::string_view> installed;
    std::string program;  // empty: none
    Arguments arguments;
  };
  // The element is not const because each round fills in host.installed. The Windows row expects a
  // launch though nothing is listed as installed, and NoDisplay expects none though xterm is. The
  // empty word after "start" takes the place of the window title, which start would otherwise read
  // from a quoted first argument.
  for (Case& c : std::vector<Case>{
           {"Windows",
            {.windows = true},
            {},
            "cmd.exe",
            {"/c", "start", "", "cmd.exe", "/k", "codex", "resume", "0123abcd-4567"}},
           {"NoDisplay", {}, {"xterm"}, "", {}},
           {"PreferredFirst",
            {.display = true, .preferred = "kitty"},
            {"kitty", "xterm"},
            "kitty",
            {"-e", "codex", "resume", "0123abcd-4567"}},
           {"PreferredNotInstalled",
            {.display = true, .preferred = "kitty"},
            {"xterm"},
            "xterm",
            {"-e", "codex", "resume", "0123abcd-4567"}},
           {"DebianChoiceFirst",
            {.display = true},
            {"xterm", "x-terminal-emulator"},
            "x-terminal-emulator",
            {"-e", "codex", "resume", "0123abcd-4567"}},
           {"GnomeTakesTheRestAfterDashes",
            {.display = true},
            {"gnome-terminal", "xterm"},
            "gnome-terminal",
            {"--", "codex", "resume", "0123abcd-4567"}},
           {"XfceExecutesTheRest",
            {.display = true},
            {"xfce4-terminal"},
            "xfce4-terminal",
            {"-x", "codex", "resume", "0123abcd-4567"}},
           {"NoneInstalled", {.display = true}, {}, "", {}},
       }) {
    // Captures the row by reference, which is enough because the host is used only within this
    // round.
    c.host.installed = [&](std::string_view name) {
      return std::find(c.installed.begin(), c.installed.end(), name) != c.installed.end();
    };
    std::optional<TerminalLaunch> launch = terminalLaunch(command, c.host);
    if (c.program.empty()) {
      EXPECT_FALSE(launch) << c.name;
      continue;
    }
    ASSERT_TRUE(launch) << c.name;
    EXPECT_EQ(launch->program.string(), c.program) << c.name;
    EXPECT_EQ(launch->arguments, c.arguments) << c.name;
  }
  // A word a shell or cmd.exe would read otherwise is never handed over.
  TerminalHost windows{.windows = true};
  // The first element names its type so that the list's element type can be deduced; the bare
  // braces after it convert to that type. An empty command is refused just like a bad word.
  for (const std::vector<std::string>& unsafe : {std::vector<std::string>{},
                                                 {"claude", "--resume", "a&b"},
                                                 {"claude", "--resume", ""},
                                                 {"claude", "--resume", "a b"},
                                                 {"claude", "--resume", "\"a\""}}) {
    EXPECT_FALSE(terminalLaunch(unsafe, windows)) << testing::PrintToString(unsafe);
  }
}

TEST(Terminal, TheLineToTypeGoesToTheChatsFolderFirst) {
  const std::vector<std::string> command = {"claude", "--resume", "id-1"};
  // An empty folder adds no cd at all.
  EXPECT_EQ(commandLineToType(command, "", false), "claude --resume id-1");
  // Single quotes cannot hold a single quote, so it's becomes 'it'\''s': close, an escaped quote,
  // open again.
  EXPECT_EQ(commandLineToType(command, "/home/me/it's here", false),
            "cd '/home/me/it'\\''s here' && claude --resume id-1");
  // The last argument selects the cmd.exe form, where /d also changes the drive. In both forms &&
  // keeps the agent from starting if the folder cannot be entered.
  EXPECT_EQ(commandLineToType(command, "C:\\my work", true),
            "cd /d \"C:\\my work\" && claude --resume id-1");
}

TEST(AntigravityPrompt, CleansTheSessionId) {
  // Only ASCII letters, digits and hyphens remain here, with their case unchanged.
  EXPECT_EQ(cleanSessionId("ab_c.d e-F9/..\xc3\xa9"), "abcde-F9");
  EXPECT_EQ(cleanSessionId("_. /"), "");
}

TEST(AntigravityPrompt, RequestBytes) {
  // Content-Length counts bytes after JSON escaping: each quote in the prompt and the newline take
  // two, and so does the accented letter in UTF-8, which makes 43 with the rest of the body.
  EXPECT_EQ(antigravityPromptRequest("abc-1", "say \"hi\"\n\xc3\xa9", true),
            "POST /session/abc-1/prompt HTTP/1.1\r\nHost: 127.0.0.1:9334\r\n"
            "Content-Type: application/json\r\nContent-Length: 43\r\nConnection: close\r\n\r\n"
            "{\"prompt\":\"say \\\"hi\\\"\\n\xc3\xa9\",\"workflow\":true}");
  EXPECT_EQ(antigravityPromptRequest("x", "", false)
                .substr(antigravityPromptRequest("x", "", false).find("\r\n\r\n") + 4),
            "{\"prompt\":\"\",\"workflow\":false}");
}

struct AnswerCase {
  std::string answer;
  // True when the answer was stopped short, so that its last character may be incomplete.
  bool cut;
  int status;
};

class AnswerStatus : public testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerStatus, JudgedByTheStatusLine) {
  EXPECT_EQ(antigravityAnswerStatus(GetParam().answer, GetParam().cut), GetParam().status)
      << GetParam().answer;
}

// Just 200 and 409 pass through; other statuses, an unfinished status line and HTTP/2 become 503.
// The text must also be valid UTF-8. E2 82 begins a three-byte character, so it is forgiven at the
// end of a cut answer but not of a whole one, and an FF before it still spoils the answer.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerStatus,
    testing::Values(
        AnswerCase{"HTTP/1.1 200 OK\r\n\r\n", false, 200}, AnswerCase{"HTTP/1.0 200", false, 200},
        AnswerCase{"HTTP/1.1 409 Conflict\r\n\r\n{}", false, 409},
        AnswerCase{"HTTP/1.0 409", false, 409}, AnswerCase{"HTTP/1.1 201 Created", false, 503},
        AnswerCase{"HTTP/1.1 204", false, 503}, AnswerCase{"HTTP/1.1 500", false, 503},
        AnswerCase{"HTTP/2 200 OK", false, 503}, AnswerCase{"HTTP/1.1 20", false, 503},
        AnswerCase{"", false, 503}, AnswerCase{"HTTP/1.1 200 OK\r\n\r\n\xff", false, 503},
        AnswerCase{"HTTP/1.1 200 OK\r\n\r\n\xe2\x82", false, 503},
        AnswerCase{"HTTP/1.1 200 OK\r\n\r\n\xe2\x82", true, 200},
        AnswerCase{"HTTP/1.1 200 OK\r\n\r\n\xff\xe2\x82", true, 503}));

// A prompt endpoint on an ephemeral port: takes one request, answers with fixed bytes, closes.
class FakeEndpoint {
 public:
  explicit FakeEndpoint(std::string answer) {
    // Port 0 lets the system choose a free port, which localPort then reads back. Both happen
    // before the thread starts, so port() is right as soon as the object exists.
    auto listening = platform::listenLoopback(0, 4);
    listener_ = std::move(*listening.socket);
    port_ = *platform::localPort(listener_);
    // The thread uses this object's members, so the object must stay in place until the thread is
    // joined.
    thread_ = std::thread([this, answer = std::move(answer)] {
      auto connection = platform::accept(listener_);
      if (!connection) return;
      // Keeps a client that sends only part of a request from holding up the join for good.
      connection->setReceiveTimeout(5s);
      std::string got;
      char buffer[4096];
      while (!complete(got)) {
        auto n = connection->receive(buffer);
        if (!n || *n == 0) break;
        got.append(buffer, *n);
      }
      request_ = got;
      // One send may take only part of the text, so the rest is sent until nothing is left or the
      // client has gone.
      for (std::string_view rest = answer; !rest.empty();) {
        auto n = connection->send(rest);
        if (!n || *n == 0) break;
        rest.remove_prefix(*n);
      }
    });
  }
  // The thread waits in accept until a client connects, so a test that makes an endpoint has to
  // connect to it once before the scope ends.
  ~FakeEndpoint() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // The request once the endpoint has answered.
  std::string request() {
    // Joining first makes request_ readable without a lock. A second call, or the destructor,
    // finds the thread no longer joinable and skips the join.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // Tells whether the headers and the whole body have arrived. With the blank line at 100 and a
  // length of 43, 100 + 4 + 43 = 147 bytes are needed. The offset 16 is the length of
  // "Content-Length: "; without that header the request ends at the blank line.
  static bool complete(const std::string& got) {
    auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto at = got.find("Content-Length: ");
    if (at == std::string::npos) return true;
    return got.size() >= end + 4 + std::stoul(got.substr(at + 16));
  }

  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(AntigravityPrompt, ExchangeWithTheEndpoint) {
  struct Case {
    std::string answer;
    int status;
  };
  // The headers come on top of a body that already fills the limit, so the answer is longer than
  // the limit and must still be judged by its status line.
  std::string large = "HTTP/1.1 200 OK\r\n\r\n" + std::string(antigravityAnswerLimit, 'x');
  for (const Case& c : {Case{"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", 200},
                        Case{"HTTP/1.0 409 Conflict\r\n\r\n", 409},
                        Case{"HTTP/1.1 500 Oops\r\n\r\n", 503}, Case{"", 503}, Case{large, 200}}) {
    FakeEndpoint endpoint(c.answer);
    EXPECT_EQ(deliverAntigravityPrompt("a_b.c", "hi", false, endpoint.port()), c.status)
        << c.answer.substr(0, 30);
    // The id "a_b.c" must arrive cleaned to "abc", at the port in use.
    EXPECT_EQ(endpoint.request(), antigravityPromptRequest("abc", "hi", false, endpoint.port()));
  }
}

TEST(AntigravityPrompt, NoEndpointAndEmptyId) {
  EXPECT_EQ(deliverAntigravityPrompt("abc", "hi", true, test::unusedPort()), 503);
  FakeEndpoint endpoint("HTTP/1.1 200 OK\r\n\r\n");
  // Cleaning leaves nothing of this id, which gives 400 rather than the 503 of an endpoint that
  // cannot be reached.
  EXPECT_EQ(deliverAntigravityPrompt("._ ", "hi", true, endpoint.port()), 400);
  // The endpoint was never reached: a real delivery afterwards is its first request.
  EXPECT_EQ(deliverAntigravityPrompt("abc", "hi", true, endpoint.port()), 200);
  EXPECT_EQ(endpoint.request(), antigravityPromptRequest("abc", "hi", true, endpoint.port()));
}

}  // namespace
}  // namespace corvane
