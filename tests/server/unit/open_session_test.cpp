// The open-session operation: which app a chat belongs to, and what is opened and answered.
#include "endpoints/open_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "harness.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Checks first which app key a chat gets, from a table of operations, saved chats and ids, and
// then the whole open-session operation run in this process. The fixture points the home and PATH
// at a temporary folder whose fake opener and fake terminal append what they were given to record
// files. Tests save chats in the registry under its lock, run an operation, and compare the JSON
// answer and the record files. The fake programs write from processes of their own, so their
// records are waited for before they are compared.
struct AppKeyCase {
  const char* name;
  std::string operation;  // JSON
  std::string savedChat;  // JSON; "null" when the registry holds none
  std::string chatId;
  bool antigravityFolder;
  std::string appKey;
};

class AppKeyChoice : public testing::TestWithParam<AppKeyCase> {};

TEST_P(AppKeyChoice, FirstMatchWins) {
  const AppKeyCase& c = GetParam();
  int folderLookups = 0;
  // Stands in for the lookup of a chat's Antigravity folder: it gives the row's answer, checks
  // that the chat's own id is asked about, and counts the calls.
  auto folder = [&](const std::string& id) {
    ++folderLookups;
    EXPECT_EQ(id, c.chatId);
    return c.antigravityFolder;
  };
  EXPECT_EQ(chooseAppKey(Json::parse(c.operation), savedChatFromJson(Json::parse(c.savedChat)),
                         c.chatId, folder),
            c.appKey);
  // The lookup may be left out when an earlier rule decides, but must not be repeated.
  EXPECT_LE(folderLookups, 1);
}

// Some rows fix the order of the rules. The id "session-1" gives codex for a codex client but dsh
// for a cursor one, so the codex client is tested before the prefix and cursor after it. A found
// folder beats even the codex client. Types are strict: "true" and 1 do not count as
// hook-controlled, and a client in an array is ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, AppKeyChoice,
    testing::Values(
        AppKeyCase{"OperationHookControlled", R"({"hookControlled":true,"client":"codex"})", "null",
                   "c", false, "antigravity"},
        AppKeyCase{"OperationClientAntigravity", R"({"client":"antigravity"})", "null", "c", false,
                   "antigravity"},
        AppKeyCase{"SavedHookControlled", R"({"client":"codex"})", R"({"hookControlled":true})",
                   "c", false, "antigravity"},
        // Claude Code's connector marks its chats hook-controlled and names their client.
        AppKeyCase{"ConnectorChatInTheEditor", "{}",
                   R"({"hookControlled":true,"client":"claude-vscode"})", "c", false, "vscode"},
        AppKeyCase{"ConnectorChatOfTheOperation", R"({"hookControlled":true,"client":"Claude"})",
                   "null", "c", false, "claude"},
        AppKeyCase{"HookControlledMustBeTrue", R"({"hookControlled":"true"})",
                   R"({"hookControlled":1})", "c", false, "claude"},
        AppKeyCase{"SavedClientAntigravityIsNotEnough", "{}", R"({"client":"antigravity"})", "c",
                   false, "claude"},
        AppKeyCase{"FolderDecidesLast", R"({"client":"codex"})", "null", "c", true, "antigravity"},
        AppKeyCase{"Codex", R"({"client":"codex"})", "null", "session-1", false, "codex"},
        AppKeyCase{"DeepseekName", R"({"client":"deepseek"})", "null", "c", false, "dsh"},
        AppKeyCase{"DshName", "{}", R"({"client":"dsh"})", "c", false, "dsh"},
        AppKeyCase{"SessionPrefixBeatsCursor", R"({"client":"cursor"})", "null", "session-1", false,
                   "dsh"},
        AppKeyCase{"DeepseekPrefix", "{}", "null", "deepseek:9", false, "dsh"},
        AppKeyCase{"Cursor", R"({"client":"cursor"})", "null", "bc-1", false, "cursor"},
        AppKeyCase{"CapitalCursorIsClaude", R"({"client":"Cursor"})", "null", "c", false, "claude"},
        AppKeyCase{"OperationClientBeatsSaved", R"({"client":"zed"})", R"({"client":"kiro"})", "c",
                   false, "zed"},
        AppKeyCase{"EmptyOperationClientFallsBack", R"({"client":""})", R"({"client":"qoder"})",
                   "c", false, "qoder"},
        AppKeyCase{"SavedClientMustBeAString", "{}", R"({"client":["zed"]})", "c", false, "claude"},
        AppKeyCase{"OpenCode", R"({"client":"opencode"})", "null", "c", false, "opencode"},
        AppKeyCase{"Windsurf", R"({"client":"windsurf"})", "null", "c", false, "windsurf"},
        AppKeyCase{"Zcode", R"({"client":"zcode"})", "null", "c", false, "zcode"},
        AppKeyCase{"Kiro", R"({"client":"kiro"})", "null", "c", false, "kiro"},
        AppKeyCase{"Vscode", R"({"client":"vscode"})", "null", "c", false, "vscode"},
        AppKeyCase{"ClaudeVscode", "{}", R"({"client":"claude-vscode"})", "c", false, "vscode"},
        AppKeyCase{"NothingKnownIsClaude", "{}", "null", "c", false, "claude"},
        AppKeyCase{"SavedChatNotAnObject", "{}", "[1]", "c", false, "claude"}),
    [](const auto& test) { return std::string(test.param.name); });

// Sets or removes an environment variable for one scope and puts the old value back.
class ScopedVariable {
 public:
  // No value means the variable is removed for the scope, which is different from setting it to an
  // empty string.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // The saved value has the same form as the argument, so restoring uses the same function: an old
  // value is set again, and a variable that was absent is removed.
  ~ScopedVariable() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// The operation run in this process, with a fake home and a fake opener that records its
// targets, one a line.
class OpenSession : public testing::Test {
 protected:
  OpenSession()
      : home_("HOME", dir_.path().string()),
        profile_("USERPROFILE", dir_.path().string()),
        local_("LOCALAPPDATA", std::nullopt),
        roaming_("APPDATA", std::nullopt),
        config_("CLAUDE_CONFIG_DIR", std::nullopt),
        path_("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")),
        display_("DISPLAY", std::nullopt),
        wayland_("WAYLAND_DISPLAY", std::nullopt),
        terminal_("TERMINAL", std::nullopt) {
    // Must come before the scripts are written, since they go into this folder; PATH could already
    // name it because it is searched only when a program starts.
    std::filesystem::create_directories(dir_ / "bin");
    // The record's full path is written into the script, so it does not matter in which folder the
    // opener is started. Appending keeps the targets of earlier operations in the same test.
    test::writeScript(dir_ / "bin" / "xdg-open",
                      "printf '%s\\n' \"$1\" >> \"" + (dir_ / "opened").string() + "\"\n");
    // A terminal that records the folder it started in and what it was told to run.
    test::writeScript(
        dir_ / "bin" / "x-terminal-emulator",
        "printf '%s|%s\\n' \"$PWD\" \"$*\" >> \"" + terminalRecord().string() + "\"\n");
  }

  std::filesystem::path terminalRecord() const { return dir_ / "terminal"; }

  void save(const std::string& chatId, const std::string& entry) {
    // Held for this edit only and released on return, so a later run() does not start with the
    // lock taken.
    Lock hold(state_.registryLock);
    editSavedChats(state_.registry)[chatId] = savedChatFromJson(Json::parse(entry));
  }

  // The answer body of the operation.
  Json run(const std::string& operation) {
    Reply reply = openSession(state_, Json::parse(operation));
    // EXPECT rather than ASSERT, because the ASSERT macros cannot be used in a function that
    // returns a value. Refused, skipped and failed launches are also answered with 200; the body
    // tells them apart.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, applicationJson);
    return Json::parse(reply.body);
  }

  // The targets the opener was given, once there are `count` of them.
  std::string opened(std::size_t count = 1) {
    std::filesystem::path file = dir_ / "opened";
    test::waitUntil(
        [&] {
          // A target counts once its newline is there, so a line still being written is not taken
          // for a whole one. If the time runs out, the file is returned as it stands and the
          // caller's comparison shows what is missing.
          return std::filesystem::exists(file) &&
                 std::ranges::count(test::readFile(file), '\n') >= static_cast<long>(count);
        },
        5s);
    return std::filesystem::exists(file) ? test::readFile(file) : "";
  }
  // Looks at the present moment only; opened() is the one that waits.
  bool openedAnything() const { return std::filesystem::exists(dir_ / "opened"); }

  // Members are built in this order and destroyed in reverse. The folder must come first because
  // the variables after it use its path, the server state is created when the environment is
  // already replaced, and the old variables are back before the folder goes.
  test::TempDir dir_;
  ScopedVariable home_, profile_, local_, roaming_, config_, path_, display_, wayland_, terminal_;
  ServerState state_;
};

TEST_F(OpenSession, ATerminalChatIsReopenedWithItsAgentsCommandInItsFolder) {
  test::TempDir work;
  std::string folder = work.path().string();
  save("t1", R"({"isCli":true,"client":"codex","cwd":")" + folder + R"("})");
  save("t2", R"({"isCli":true,"client":"gemini"})");
  // The subfolder "gone" is never created. The chat names no client, so the command expected for
  // it is claude's.
  save("t3", R"({"isCli":true,"cwd":")" + folder + R"(/gone"})");
  {
    // The fixture removes DISPLAY, so a test that wants a terminal sets it. The inner scope ends
    // before the last part, which needs it absent again.
    ScopedVariable display("DISPLAY", ":77");
    EXPECT_EQ(run(R"({"session":"t1"})"),
              Json({{"launched", true},
                    {"ok", true},
                    {"terminal", "cd '" + folder + "' && codex resume t1"}}));
    // The shell creates the record before printf writes to it, so existence alone is not enough;
    // the next check waits for the whole line.
    ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(terminalRecord()); }, 5s));
    EXPECT_TRUE(test::waitUntil(
        [&] { return test::readFile(terminalRecord()) == folder + "|-e codex resume t1\n"; }, 5s))
        << test::readFile(terminalRecord());
    // The page's own values count too: a chat it knows as a terminal chat, of the agent it names.
    run(R"({"session":"t9","isCli":true,"client":"gemini"})");
    // This chat has no folder, so only the end of the line is compared and not where the terminal
    // started.
    EXPECT_TRUE(test::waitUntil(
        [&] { return test::readFile(terminalRecord()).ends_with("|-e gemini -r t9\n"); }, 5s))
        << test::readFile(terminalRecord());
    // A folder that has gone is said, with the line to type.
    Json gone = run(R"({"session":"t3"})");
    EXPECT_EQ(gone["opened"], false);
    EXPECT_EQ(gone["error"], "the chat's folder " + folder +
                                 "/gone no longer exists; to go on with this chat, run in a "
                                 "terminal: cd '" +
                                 folder + "/gone' && claude --resume t3");
  }
  // Without a display no terminal opens: the page is told what to run.
  EXPECT_EQ(run(R"({"session":"t2"})"),
            Json::parse(R"({"error":"no terminal could be opened here; to go on with this chat, )"
                        R"(run in a terminal: gemini -r t2","launched":false,"ok":true,)"
                        R"("opened":false})"));
  // Terminal chats do not go through the link opener, even when no terminal can be opened.
  EXPECT_FALSE(openedAnything());
}

TEST_F(OpenSession, ARunningTerminalSessionAndEmptyIdsOpenNothing) {
  // With a display set, a terminal could open, so an empty record comes from the rules under test
  // and not from a missing display.
  ScopedVariable display("DISPLAY", ":77");
  save("t1", R"({"isCli":true,"client":"codex"})");
  {
    // The inner scope gives the lock back before the operations run.
    Lock hold(state_.registryLock);
    SessionEntry session;
    session.id = "t1";
    // The registry holds pointers to const entries, so the session is filled in completely before
    // it is put there.
    state_.registry.sessions["t1"] = std::make_shared<const SessionEntry>(std::move(session));
  }
  // Three different reasons to open nothing: a terminal chat with an empty id is skipped, a chat
  // whose session is in the registry is skipped, and an empty id for an app gives a plain
  // "launched": false without the skipped mark.
  EXPECT_EQ(run(R"({"isCli":true,"session":""})"),
            Json::parse(R"({"launched":false,"ok":true,"skipped":true})"));
  EXPECT_EQ(run(R"({"session":"t1","client":"codex"})"),
            Json::parse(R"({"launched":false,"ok":true,"skipped":true})"));
  EXPECT_EQ(run(R"({"session":"","client":"codex"})"),
            Json::parse(R"({"launched":false,"ok":true})"));
  EXPECT_FALSE(openedAnything());
  EXPECT_FALSE(std::filesystem::exists(terminalRecord()));
}

TEST_F(OpenSession, OpensTheChatsLinkWithTheOperationsValuesFirst) {
  save("v1", R"({"client":"claude-vscode","cwd":"C:\\saved"})");
  save("v2", R"({"client":"claude-vscode","cwd":"C:\\saved\\two"})");
  Json answer = run(R"({"session":"v1","cwd":"D:\\op dir"})");
  EXPECT_EQ(answer["ok"], true);
  // Only the type is checked, so the test does not depend on which value it has.
  EXPECT_TRUE(answer["launched"].is_boolean());
  EXPECT_EQ(opened(1), "vscode://file/D:/op dir\n");
  // An empty folder in the operation counts as not given, so the saved one is used: C:\saved\two
  // becomes C:/saved/two in the link.
  run(R"({"session":"v2","cwd":""})");
  EXPECT_EQ(opened(2), "vscode://file/D:/op dir\nvscode://file/C:/saved/two\n");
}

TEST_F(OpenSession, ClaudeChatsUseTheFirstDesktopIdFound) {
  save("c1", R"({"desktopSessionId":"local_saved"})");
  // Both the operation and the saved chat have a desktop id here, and the operation's wins. The
  // next run leaves it out and gets the saved one.
  run(R"({"session":"c1","desktopSessionId":"local_op"})");
  EXPECT_EQ(opened(1), "claude://claude.ai/epitaxy/local_op\n");
  run(R"({"session":"c1"})");
  // Each opener runs on its own: the next is started once this one has written its line, so
  // that the lines come in the order of the operations.
  opened(2);
  run(R"({"session":"c2"})");
  EXPECT_EQ(opened(3),
            "claude://claude.ai/epitaxy/local_op\nclaude://claude.ai/epitaxy/local_saved\n"
            "claude://\n");
}

TEST_F(OpenSession, RefusedLinkStillAnswers) {
  // The quote makes the link unopenable; the answer does not tell.
  Json answer = run(R"({"session":"x\"y","client":"codex"})");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_FALSE(openedAnything());
}

}  // namespace
}  // namespace corvane
