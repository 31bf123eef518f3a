// UI operations: forwarding to the controller, outside messages, and direct delivery to idle
// Claude chats through a fake `claude` program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;

// Posts operations to /api/op and checks which way each one goes: out as a JSON line of the server
// process, which stands for the controller's input, into the chat log inside the state document,
// or to a `claude` program run for an idle chat. The direct delivery tests first post a state
// document that saves this chat, then send the operation, then poll the log until the user's
// message and the tool's reply are both there. The fake tool leaves its arguments, folder and
// environment in files, which are read after that wait.
constexpr const char* chatId = "0123abcd-4567-89ab-cdef-0123456789AB";

json snapshot(const StartedServer& server) {
  return json::parse(get(server, "/api/state").body)["state"];
}

TEST(Ops, ForwardedLinesCopyOpAndRev) {
  auto server = startServer();
  EXPECT_EQ(post(server, "/api/op", R"({"op":"say"})").status, 204);
  // The expected text has its keys in sorted order, and a rev that was not sent is written as
  // null.
  EXPECT_TRUE(server.process->waitForLine(R"({"op":"say","rev":null,"type":"op"})"));
  // Only a wait of true holds the reply back: the string "yes" still gets 204 with no state. The
  // operation itself is passed on whole, with members the server need not know.
  EXPECT_EQ(post(server, "/api/op", R"({"op":{"op":"other","z":1,"a":"é"},"rev":7,"wait":"yes"})")
                .status,
            204);
  EXPECT_TRUE(server.process->waitForLine(R"({"op":{"a":"é","op":"other","z":1},"rev":7,"type":"op"})"));
  // A body that is no object is still forwarded, with a null operation.
  EXPECT_EQ(post(server, "/api/op", "[]").status, 204);
  EXPECT_TRUE(server.process->waitForLine(R"({"op":null,"rev":null,"type":"op"})"));
}

TEST(Ops, WaitEndsWithTheControllersNextStateOrAfter600Ms) {
  auto server = startServer();
  post(server, "/api/state", R"({"state":{"v":1}})");
  auto started = std::chrono::steady_clock::now();
  Response unanswered = post(server, "/api/op", R"({"op":{"op":"x"},"wait":true})");
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(unanswered.status, 200);
  EXPECT_EQ(json::parse(unanswered.body)["state"]["v"], 1);
  // The bound sits 50 ms under the nominal 600 ms to allow for timer differences.
  EXPECT_GE(waited, 550ms);

  // The controller answers the forwarded line with a new state document.
  std::thread controller([&] {
    // Runs on its own thread because the post below blocks until a new state arrives. This thread
    // sees the forwarded line and posts v 2, which releases that wait.
    if (server.process->waitForLine(R"("op":"y")", 5s)) post(server, "/api/state", R"({"state":{"v":2}})");
  });
  Response answered = post(server, "/api/op", R"({"op":{"op":"y"},"wait":true})");
  controller.join();
  // The posted document held only v, so savedChats and sessions are filled in by the server.
  EXPECT_EQ(json::parse(answered.body), json::parse(R"({"ok":true,"state":{"savedChats":{},"sessions":[],"v":2}})"));
}

TEST(Ops, OutsideMessagesAreRecordedNotForwarded) {
  auto server = startServer();
  // The convo starts without items, so whatever is counted below came from the ext-msg operations.
  post(server, "/api/state", R"({"state":{"convo":{"chat":"c1","note":"This chat's messages aren't on this computer."}}})");
  post(server, "/api/op", R"({"op":{"op":"ext-msg","session":"c1","role":"user","text":"  hi  "}})");
  post(server, "/api/op", R"({"op":{"op":"ext-msg","session":"c1","role":"assistant","text":"yo"}})");
  post(server, "/api/op", R"({"op":{"op":"ext-msg","session":"c1","role":"user","text":"   "}})");
  json convo = snapshot(server)["convo"];
  // Three messages were sent, but the one made of spaces is dropped.
  ASSERT_EQ(convo["items"].size(), 2u) << convo;
  EXPECT_EQ(convo["items"][0]["kind"], "user");
  EXPECT_EQ(convo["items"][0]["text"], "hi");
  EXPECT_EQ(convo["items"][0]["images"], 0);
  EXPECT_EQ(convo["items"][1]["kind"], "text");
  // The images count belongs to user items; an assistant's item has no such member.
  EXPECT_FALSE(convo["items"][1].contains("images"));
  for (const auto& line : server.process->lines()) EXPECT_EQ(line.find("ext-msg"), std::string::npos);
}

// A fake Claude Code tool that records how it was run and answers with what the test asks for.
class DirectDelivery : public testing::Test {
 protected:
  void SetUp() override {
    if (serverIsWindowsBuild()) GTEST_SKIP() << "the fake claude is a shell script";
  }

  StartedServer startWithFakeClaude(std::string_view reply) {
    auto bin = fakes_ / "bin";
    // The three record files are written before the reply part runs, so they exist while a slow
    // reply is still pending. Arguments are written one per line, and an argument with line breaks
    // in it spans several lines. Each run overwrites the files of the run before.
    writeScript(bin / "claude",
                "record=\"" + (fakes_ / "record").string() + "\"\n"
                "pwd > \"$record.cwd\"\n"
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$record.args\"\n"
                "env > \"$record.env\"\n" + std::string(reply));
    // The two CLAUDE variables are planted in the server's own environment so that a test can see
    // whether they are passed on to the tool.
    return startServer({.environment = {{"PATH", bin.string() + ":" + std::getenv("PATH")},
                                        {"CLAUDECODE", "1"},
                                        {"CLAUDE_CODE_ENTRYPOINT", "cli"}}});
  }

  // Saves the chat as a Claude chat through a hello, then lets the session expire is not needed:
  // a chat saved by the controller's document has no live session.
  static void saveClaudeChat(const StartedServer& server, std::string_view cwd = "") {
    // The mixed-case client name must be recognised as Claude regardless of case. The convo names
    // the same chat, which makes its log visible in the state. The folder is pasted into the JSON
    // as it is, so it must not need escaping.
    post(server, "/api/state",
         R"({"state":{"savedChats":{")" + std::string(chatId) + R"(":{"client":"Claude-VSCode","cwd":")" +
             std::string(cwd) + R"("}},"convo":{"chat":")" + chatId + R"("}}})");
  }

  std::vector<std::string> items(const StartedServer& server) {
    std::vector<std::string> texts;
    json state = snapshot(server);
    // A convo without items yields null here, which loops zero times, so polling may begin before
    // the first message is logged.
    for (const json& item : state["convo"]["items"]) texts.push_back(item["kind"].get<std::string>() + ":" + item["text"].get<std::string>());
    return texts;
  }

  TempDir fakes_;
};

TEST_F(DirectDelivery, ReplyOfTheToolLandsInTheChatLog) {
  auto server = startWithFakeClaude("printf '  hello \\n'\n");
  TempDir work;
  saveClaudeChat(server, work.path().string());
  // The text looks like an option, and the files list mixes two usable paths with an empty string
  // and a number, which are to be dropped.
  EXPECT_EQ(post(server, "/api/op", R"({"op":{"op":"say","session":")" + std::string(chatId) +
                                        R"(","text":"--help","files":["/a.png","",3,"/b.txt"]}})")
                .status,
            204);
  ASSERT_TRUE(waitUntil([&] { return items(server).size() == 2; }, 10s));
  std::string shownUser = "user:--help";
  EXPECT_EQ(items(server), (std::vector<std::string>{shownUser, "text:hello"}));
  // Counts both files that were kept, the .txt one included, not just pictures.
  EXPECT_EQ(snapshot(server)["convo"]["items"][0]["images"], 2);
  // The "--" keeps the tool from reading "--help" as an option. Text and file list form a single
  // argument, although it fills several lines of the record.
  EXPECT_EQ(readFile(fakes_ / "record.args"),
            std::string("--resume\n") + chatId + "\n-p\n--\n--help\n\nAttached files (open each with "
            "the Read tool, which shows images too):\n- /a.png\n- /b.txt\n");
  EXPECT_EQ(readFile(fakes_ / "record.cwd"), work.path().string() + "\n");
  std::string env = readFile(fakes_ / "record.env");
  EXPECT_EQ(env.find("CLAUDECODE="), std::string::npos);
  EXPECT_EQ(env.find("CLAUDE_CODE_ENTRYPOINT="), std::string::npos);
  // The temporary output and error files are gone.
  for (const auto& entry : std::filesystem::directory_iterator(server.dir->path() / "tmp")) {
    // Checked as soon as the reply is visible, so the files have to be removed no later than the
    // reply is logged.
    EXPECT_EQ(entry.path().filename().string().find("corvane-claude-"), std::string::npos);
  }
}

TEST_F(DirectDelivery, ErrorOutputNoReplyAndMissingTool) {
  struct Case {
    std::string script;
    std::string reply;
  };
  // With nothing on standard output, the error output becomes the reply, even though this script
  // ends with status 0. With neither, a fixed text stands in, so the chat still gets an answer.
  for (const Case& c : {Case{"echo 'it broke' >&2\n", "it broke"}, Case{"exit 3\n", "(no reply)"}}) {
    auto server = startWithFakeClaude(c.script);
    saveClaudeChat(server);
    // A run carries its text in "task" and its chat in "targets", where a say uses "text" and
    // "session"; both end in the same delivery. The spaces around the task are trimmed.
    post(server, "/api/op", R"({"op":{"op":"run","task":" do it ","targets":[{"id":")" +
                                std::string(chatId) + R"("}]}})");
    ASSERT_TRUE(waitUntil([&] { return items(server).size() == 2; }, 10s)) << c.script;
    EXPECT_EQ(items(server)[1], "text:" + c.reply);
    EXPECT_EQ(items(server)[0], "user:do it");
  }
  // PATH names just a folder that was not created, so no claude can be found. The failure is then
  // logged in the chat as the reply.
  auto server = startServer({.environment = {{"PATH", (fakes_ / "empty").string()}}});
  saveClaudeChat(server);
  post(server, "/api/op", R"({"op":{"op":"say","session":")" + std::string(chatId) + R"(","text":"x"}})");
  ASSERT_TRUE(waitUntil([&] { return items(server).size() == 2; }, 10s));
  EXPECT_TRUE(items(server)[1].starts_with("text:Couldn't run claude --resume: ")) << items(server)[1];
  EXPECT_NE(items(server)[1].find("(os error "), std::string::npos);
}

TEST_F(DirectDelivery, TheRunsModelAndEffortReachTheResumedAgent) {
  struct Case {
    std::string extra;  // members added to the "run" operation
    std::string flags;  // the arguments between "-p" and "--", one a line
  };
  const std::vector<Case> cases = {
      {R"(,"model":"haiku")", "--model\nhaiku\n"},
      {R"(,"model":"claude-sonnet-4-5[1m]","effort":"high")",
       "--model\nclaude-sonnet-4-5[1m]\n--effort\nhigh\n"},
      {R"(,"effort":"max")", "--effort\nmax\n"},
      {R"(,"model":"","effort":"")", ""},
      // What could not be one plain argument, or is no effort level, is left out.
      {R"(,"model":"--dangerously-skip-permissions","effort":"extreme")", ""},
      {R"(,"model":"a b","effort":7)", ""},
  };
  for (const Case& c : cases) {
    // A new server for each case starts with an empty log, so two items mean that this case's run
    // has finished and the record is its own.
    auto server = startWithFakeClaude("echo ok\n");
    saveClaudeChat(server);
    // The extra members are spliced in after the targets array, which is why each of them starts
    // with a comma.
    post(server, "/api/op",
         R"({"op":{"op":"run","task":"go","targets":[{"id":")" + std::string(chatId) + R"("}])" +
             c.extra + "}}");
    ASSERT_TRUE(waitUntil([&] { return items(server).size() == 2; }, 10s)) << c.extra;
    EXPECT_EQ(readFile(fakes_ / "record.args"),
              std::string("--resume\n") + chatId + "\n-p\n" + c.flags + "--\ngo\n")
        << c.extra;
  }
}

TEST_F(DirectDelivery, RelayFormForANamedAgent) {
  auto server = startWithFakeClaude("echo ok\n");
  saveClaudeChat(server);
  post(server, "/api/op", R"({"op":{"op":"say","session":")" + std::string(chatId) +
                              R"(","text":"check this","to":{"name":"Reviewer"}}})");
  ASSERT_TRUE(waitUntil([&] { return items(server).size() == 2; }, 10s));
  // The log shows the short form only; the instruction to relay the message goes to the tool and
  // is not shown.
  EXPECT_EQ(items(server)[0], "user:@Reviewer: check this");
  EXPECT_EQ(readFile(fakes_ / "record.args"),
            std::string("--resume\n") + chatId +
                "\n-p\n--\n@Reviewer: check this\n\n(corvane: pass this message to Reviewer word for "
                "word, then show me its reply.)\n");
}

TEST_F(DirectDelivery, QualificationDecidesBetweenHandlingAndForwarding) {
  struct Case {
    std::string name;
    std::string op;          // the operation object
    std::string savedChats;  // the document's savedChats
    bool live;               // the target said hello
    bool handled;
  };
  std::string id = chatId;
  std::string saved = R"({")" + id + R"(":{"client":"claude-vscode"}})";
  // Most rows change one condition of the first, which is handled. In "hyphen off by one" the id
  // keeps its 36 characters, but the first hyphen is at index 7 instead of 8. In the last row the
  // first target has no id, and the valid id of the second does not make up for it.
  std::vector<Case> cases{
      {"idle claude chat", R"({"op":"say","session":")" + id + R"(","text":"x"})", saved, false, true},
      {"live session", R"({"op":"say","session":")" + id + R"(","text":"x"})", saved, true, false},
      {"not hex", R"({"op":"say","session":"0123abcg-4567-89ab-cdef-0123456789ab","text":"x"})", saved, false, false},
      {"hyphen off by one", R"({"op":"say","session":"0123abc-d4567-89ab-cdef-0123456789ab","text":"x"})", saved, false, false},
      {"blank text", R"({"op":"say","session":")" + id + R"(","text":"  "})", saved, false, false},
      {"cursor client", R"({"op":"say","session":")" + id + R"(","text":"x"})", R"({")" + id + R"(":{"client":"cursor"}})", false, false},
      {"sdk client", R"({"op":"say","session":")" + id + R"(","text":"x"})", R"({")" + id + R"(":{"client":"sdk-ts"}})", false, true},
      {"unknown chat", R"({"op":"say","session":")" + id + R"(","text":"x"})", "{}", false, false},
      {"run without target id", R"({"op":"run","task":"x","targets":[{"name":"n"},{"id":")" + id + R"("}]})", saved, false, false},
  };
  for (const Case& c : cases) {
    auto server = startWithFakeClaude("echo ok\n");
    post(server, "/api/state", R"({"state":{"savedChats":)" + c.savedChats + "}}");
    if (c.live) post(server, "/api/hello", R"({"id":")" + id + R"("})");
    // The status is 204 either way, so only the server's output can tell the two outcomes apart.
    EXPECT_EQ(post(server, "/api/op", R"({"op":)" + c.op + "}").status, 204) << c.name;
    // A handled case has to wait out the full 500 ms, since the absence of a line can only be
    // shown by time passing.
    bool forwarded = server.process->waitForLine(R"("type":"op")", 500ms).has_value();
    EXPECT_EQ(forwarded, !c.handled) << c.name;
  }
}

TEST_F(DirectDelivery, ControllersOwnChatIsForwarded) {
  auto bin = fakes_ / "bin";
  writeScript(bin / "claude", "echo ok\n");
  // The chat is saved just like one that is delivered directly; being named as the host's chat is
  // what sends it to the controller instead.
  auto server = startServer({.extraConfig = R"("host":{"chat":")" + std::string(chatId) + R"("})",
                             .environment = {{"PATH", bin.string() + ":" + std::getenv("PATH")}}});
  saveClaudeChat(server);
  post(server, "/api/op", R"({"op":{"op":"say","session":")" + std::string(chatId) + R"(","text":"x"}})");
  EXPECT_TRUE(server.process->waitForLine(R"("type":"op")", 2s));
}

// A resume that could not run as asked is refused before anything is shown or queued, with a
// reply that says why: on every system, whether or not Claude Code is installed.
TEST(DirectDeliveryRefusal, NulAMissingFolderAndACommandTooLongForTheSystem) {
  TempDir dir;
  std::string gone = (dir / "gone").string();
  std::string longText;
  // Each "é" is two bytes in UTF-8, so the text is 40,000 bytes, and the 20 paths below add
  // 100,050. Together they pass Linux's usual 131,072 bytes for one argument, which neither does
  // alone, and also the 32,767 characters of a Windows command line.
  for (int i = 0; i < 20000; ++i) longText += "é";
  json longFiles = json::array();
  for (int i = 0; i < 20; ++i)
    longFiles.push_back("/" + std::string(5000, 'f') + std::to_string(i));
  struct Case {
    std::string name;
    std::string cwd;
    json op;
    int status;
    std::string says;
  };
  // The explicit lengths 8 and 3 keep the strings from ending at their NUL, which then travels
  // through the JSON as an escape.
  std::vector<Case> cases{
      {"nul",
       "",
       {{"op", "say"}, {"session", chatId}, {"text", std::string("cut\0here", 8)}},
       400,
       "NUL"},
      {"nul in a task",
       "",
       {{"op", "run"}, {"targets", {{{"id", chatId}}}}, {"task", std::string("a\0b", 3)}},
       400,
       "NUL"},
      {"missing folder",
       gone,
       {{"op", "say"}, {"session", chatId}, {"text", "hi"}},
       409,
       "The chat's folder " + gone + " no longer exists"},
      {"too long",
       "",
       {{"op", "say"}, {"session", chatId}, {"text", longText}, {"files", longFiles}},
       413,
       "The message is too long to be passed to Claude Code: "},
  };
  for (const Case& c : cases) {
    // No claude can be found on this PATH, so the refusals cannot depend on the tool being there.
    auto server = startServer({.environment = {{"PATH", (dir / "empty").string()}}});
    post(server, "/api/state",
         json{{"state",
               {{"savedChats", {{chatId, {{"client", "claude"}, {"cwd", c.cwd}}}}},
                {"convo", {{"chat", chatId}}}}}}
             .dump());
    Response response = post(server, "/api/op", json{{"op", c.op}}.dump());
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_NE(response.body.find(c.says), std::string::npos) << c.name << ": " << response.body;
    // Nothing shown in the chat: an accepted message would be there at once.
    EXPECT_EQ(snapshot(server)["convo"]["items"].size(), 0u) << c.name;
    // A refused message is not handed to the controller as a fallback either.
    EXPECT_FALSE(server.process->waitForLine(R"("type":"op")", 300ms)) << c.name;
  }
}

TEST_F(DirectDelivery, AFolderRemovedAfterTheRunWasAcceptedIsNamedNotReplacedByTheServers) {
  // The first run holds the chat's turn while the folder is removed; the second then finds it gone.
  auto server = startWithFakeClaude("sleep 1; echo ran\n");
  TempDir work;
  // A folder inside the temporary one, so it can be removed while its parent stays for the
  // clean-up.
  std::string folder = (work / "project").string();
  std::filesystem::create_directories(folder);
  saveClaudeChat(server, folder);
  // Both messages are accepted while the folder still exists, so the refusal at posting time does
  // not apply to the second.
  for (const char* text : {"one", "two"}) {
    EXPECT_EQ(post(server, "/api/op",
                   R"({"op":{"op":"say","session":")" + std::string(chatId) + R"(","text":")" +
                       text + R"("}})")
                  .status,
              204);
  }
  // The record appears once the first run has started, and its one-second sleep leaves time to
  // remove the folder before the second run's turn.
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(fakes_ / "record.args"); }, 5s));
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(waitUntil([&] { return items(server).size() == 4; }, 10s)) << items(server).size();
  // Both user messages are logged when accepted, ahead of the first reply. The run already under
  // way still answers "ran"; the second reports the folder and does not run elsewhere.
  EXPECT_EQ(items(server),
            (std::vector<std::string>{
                "user:one", "user:two", "text:ran",
                "text:The chat's folder " + folder +
                    " no longer exists, so Claude Code cannot resume the chat there."}));
}

}  // namespace
}  // namespace corvane::test
