#include "agents/gemini_chat.h"

#include <gtest/gtest.h>

#include <string>

#include "agents/agent.h"
#include "agents/claude_lines.h"
#include "agents/gemini_chat_file.h"
#include "agents/gemini_program.h"
#include "harness.h"
#include "registry/saved_chat.h"
#include "util/json.h"

namespace corvane {
namespace {

// A chat the real Gemini CLI 0.61.0 wrote: a headless run with a shell call ("please greet"),
// then a resume by id ("say hello") whose AfterAgent hook handed over "Also say bye.".
std::string realChat() {
  return test::readFile(std::filesystem::path(CORVANE_UNIT_DATA) / "gemini_chat.jsonl");
}

// The items as "kind: text" lines (a work item's tools as "name=text|description").
std::string shown(const std::vector<ConvoItem>& items) {
  std::string out;
  for (const ConvoItem& item : items) {
    out += std::string(convoKindName(item.kind)) + ":";
    if (item.kind == ConvoItem::Kind::work) {
      for (const ToolSummary& tool : item.tools) {
        out += " " + tool.name + "=" + tool.text + "|" + tool.description;
      }
    } else {
      out += " " + item.text;
    }
    out += "\n";
  }
  return out;
}

std::uint64_t millis(const char* iso) {
  return isoTimeMillis(iso).value();
}

TEST(GeminiChat, RealChatGivesItsTurnsOnceWithTheirFirstDates) {
  std::vector<ConvoItem> items = geminiChatItems(realChat());
  // The session context, the tool's result sent back and the resume's rewrite of the whole list
  // (with the tool call as a content part) show nothing of their own.
  EXPECT_EQ(shown(items),
            "user: please greet\n"
            "text: Let me run it.\n"
            "work: run_shell_command=echo hi-from-tool|Greet\n"
            "text: All done.\n"
            "user: say hello\n"
            "text: Hello again.\n"
            "user: Also say bye.\n"
            "text: Bye.\n");
  ASSERT_EQ(items.size(), 8u);
  // The resume wrote every earlier message again dated 07:03:32.418: they keep their own dates.
  EXPECT_EQ(items[0].at, millis("2027-01-04T07:03:29.100Z"));
  EXPECT_EQ(items[1].at, millis("2027-01-04T07:03:29.149Z"));
  EXPECT_EQ(items[3].at, millis("2027-01-04T07:03:29.202Z"));
  EXPECT_EQ(items[4].at, millis("2027-01-04T07:03:32.491Z"));
  // The resume keeps the call only as a part of the model's message (no "toolCalls" with their
  // own dates): it is dated as that message.
  EXPECT_EQ(items[2].at, items[1].at);
}

TEST(GeminiChat, RewindsDropTheMessageAndEverythingAfterIt) {
  std::string chat = realChat();
  // The id of the "say hello" user message.
  std::string helloId;
  std::string line;
  for (std::size_t at = 0; at < chat.size();) {
    std::size_t end = chat.find('\n', at);
    line = chat.substr(at, end - at);
    std::optional<Json> value = parseJson(line);
    if (value && value->value("type", "") == "user" && value->contains("id") &&
        (*value)["content"].dump().find("say hello") != std::string::npos) {
      helloId = (*value)["id"];
    }
    at = end == std::string::npos ? chat.size() : end + 1;
  }
  ASSERT_FALSE(helloId.empty());

  struct Case {
    const char* name;
    std::string appended;
    std::string expected;
  };
  const std::string upToDone =
      "user: please greet\n"
      "text: Let me run it.\n"
      "work: run_shell_command=echo hi-from-tool|Greet\n"
      "text: All done.\n";
  for (const Case& c : {
           Case{"rewind", "{\"$rewindTo\":\"" + helloId + "\"}\n", upToDone},
           Case{"rewind, then a new turn",
                "{\"$rewindTo\":\"" + helloId +
                    "\"}\n{\"id\":\"n1\",\"timestamp\":\"2027-01-04T08:00:00.000Z\","
                    "\"type\":\"user\",\"content\":[{\"text\":\"again\"}]}\n",
                upToDone + "user: again\n"},
           Case{"unknown id empties the list", "{\"$rewindTo\":\"no-such-id\"}\n", ""},
           Case{"a message rewritten in place",
                "{\"id\":\"" + helloId +
                    "\",\"timestamp\":\"2027-01-04T08:00:00.000Z\",\"type\":\"user\","
                    "\"content\":\"say hi\"}\n",
                upToDone + "user: say hi\ntext: Hello again.\nuser: Also say bye.\ntext: Bye.\n"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(geminiChatItems(chat + c.appended)), c.expected);
  }
}

TEST(GeminiChat, InternalAndBrokenRecordsShowNothing) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string user =
      R"({"id":"u","timestamp":"2027-01-04T07:00:00Z","type":"user","content":[{"text":"hi"}]})"
      "\n";
  for (const Case& c : {
           Case{"not JSON, arrays, unknown records",
                "not json\n[1,2]\n{\"$set\":{\"lastUpdated\":\"x\"}}\n{\"other\":1}\n" + user,
                "user: hi\n"},
           Case{"a line cut short at the end", user + R"({"id":"v","type":"gem)", "user: hi\n"},
           Case{"internal user texts",
                R"({"id":"a","type":"user","content":"<hook_context>x</hook_context>"})"
                "\n"
                R"({"id":"b","type":"user","content":[{"text":"/help"}]})"
                "\n"
                R"({"id":"c","type":"user","content":"  "})"
                "\n" +
                    user,
                "user: hi\n"},
           Case{"info, error and warning messages",
                R"({"id":"i","type":"info","content":"Saved"})"
                "\n"
                R"({"id":"e","type":"error","content":"Boom"})"
                "\n" +
                    user,
                "user: hi\n"},
           Case{"a tool call without a known target shows its arguments' summary",
                R"({"id":"g","type":"gemini","content":"","toolCalls":[{"name":"read_file",)"
                R"("args":{"file_path":"/a/b.txt"}},{"args":{}}]})",
                "work: read_file=/a/b.txt|\n"},
           Case{"an older chat: one object with its messages",
                R"({"sessionId":"s","messages":[{"id":"u","type":"user","content":"old"},)"
                R"({"id":"m","type":"gemini","content":"reply"}]})",
                "user: old\ntext: reply\n"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(geminiChatItems(c.text)), c.expected);
  }
}

TEST(GeminiChatFile, TheChatIsFoundByItsWholeIdInAnyProject) {
  test::TempDir home;
  test::ScopedEnvironment environment(
      {{"HOME", home.path().string()}, {"USERPROFILE", std::nullopt}});
  namespace fs = std::filesystem;
  const std::string id = "26f5ca94-6598-4c00-9d47-8a996069849a";
  fs::path one = home / ".gemini/tmp/project/chats";
  fs::path two = home / ".gemini/tmp/other-1/chats";
  fs::create_directories(one);
  fs::create_directories(two);
  // The real chat, and another whose name has the same 8 characters but whose id differs.
  test::writeFile(one / "session-2027-01-04T07-03-26f5ca94.jsonl", realChat());
  test::writeFile(two / "session-2027-01-05T09-00-26f5ca94.jsonl",
                  R"({"sessionId":"26f5ca94-0000-4000-8000-000000000000","kind":"main"})"
                  "\n");
  EXPECT_EQ(geminiChatPath(id), one / "session-2027-01-04T07-03-26f5ca94.jsonl");
  // A later file of the same chat (an older .json one too) wins by its name.
  test::writeFile(two / "session-2027-01-06T09-00-26f5ca94.json",
                  "{\n  \"sessionId\": \"" + id + "\",\n  \"messages\": []\n}");
  EXPECT_EQ(geminiChatPath(id), two / "session-2027-01-06T09-00-26f5ca94.json");
  for (const char* missing :
       {"26f5ca94-0000-4000-8000-000000000001", "26f5ca9", "../../x/y/z", "", "26f5ca94/../../a"}) {
    EXPECT_EQ(geminiChatPath(missing), std::nullopt) << missing;
  }
}

TEST(GeminiAgent, ItsSavedChatsAreCompletedFromTheCliFiles) {
  test::TempDir home;
  test::ScopedEnvironment environment(
      {{"HOME", home.path().string()}, {"USERPROFILE", std::nullopt}});
  namespace fs = std::filesystem;
  const std::string id = "26f5ca94-6598-4c00-9d47-8a996069849a";
  fs::path project = home / ".gemini/tmp/project";
  fs::create_directories(project / "chats");
  test::writeFile(project / ".project_root", "/work/project");
  fs::path chat = project / "chats/session-2027-01-04T07-03-26f5ca94.jsonl";
  test::writeFile(chat, realChat());

  // Its connector names the client; hook-controlled or not, the chat is Gemini CLI's.
  for (const char* stored :
       {R"({"client":"gemini"})", R"({"client":"gemini","hookControlled":true})"}) {
    EXPECT_EQ(&agentOfChat(savedChatFromJson(Json::parse(stored)), id), &geminiAgent()) << stored;
  }
  EXPECT_NE(&agentOfChat(savedChatFromJson(Json::parse(R"({"client":"cli"})")), id),
            &geminiAgent());

  SavedChat entry = savedChatFromJson(Json::parse(R"({"client":"gemini"})"));
  geminiAgent().completeChat(id, entry);
  EXPECT_EQ(entry.transcriptPath, chat.string());
  EXPECT_EQ(entry.cwd, "/work/project");
  EXPECT_EQ(entry.isCli, true);
  EXPECT_EQ(geminiAgent().transcriptPath(id), chat);
  // What the entry already says stays.
  SavedChat named = savedChatFromJson(Json::parse(
      R"({"client":"gemini","cwd":"/elsewhere","transcriptPath":"/t.jsonl","isCli":false})"));
  geminiAgent().completeChat(id, named);
  EXPECT_EQ(named.cwd, "/elsewhere");
  EXPECT_EQ(named.transcriptPath, "/t.jsonl");
  EXPECT_EQ(named.isCli, false);

  ResumeCommand command = geminiAgent().resumeCommand({id, "hello", "", ""});
  EXPECT_EQ(command.program, "gemini");
  EXPECT_EQ(command.arguments, (std::vector<std::string>{"-r", id, "--prompt=hello"}));
}

// The arguments the real CLI was run with in the resume test (gemini_cli_test.cpp).
TEST(GeminiResume, ArgumentsJoinThePromptToItsFlagAndKeepOnlyAPlainModel) {
  using Arguments = std::vector<std::string>;
  struct Case {
    ResumeRequest request;
    Arguments expected;
  };
  for (const Case& c : {
           Case{{"id-1", "hello", "", ""}, Arguments{"-r", "id-1", "--prompt=hello"}},
           Case{{"id-1", "-x --yolo", "gemini-2.5-flash", "high"},
                Arguments{"-r", "id-1", "-m", "gemini-2.5-flash", "--prompt=-x --yolo"}},
           Case{{"id-1", "hi", "--yolo", ""}, Arguments{"-r", "id-1", "--prompt=hi"}},
           Case{{"id-1", "two\nlines", "bad model", ""},
                Arguments{"-r", "id-1", "--prompt=two\nlines"}},
       }) {
    EXPECT_EQ(geminiResumeArguments(c.request), c.expected) << c.request.prompt;
  }
}

}  // namespace
}  // namespace corvane
