/*
 * Checks how the Gemini CLI's chat files become conversation items, from raw text up to the
 * agent's entry in the registry. The first tests hand text straight to geminiChatItems and compare
 * the result through shown(), while the later ones write files into a temporary home and reach the
 * same reading by way of the file lookup, completeConvo and readEarlierChatItems. Many start from
 * the recorded chat of realChat() and append records to it, so the ids, dates and texts in that
 * data file are part of what they expect. The counting reader and its global byte count show how
 * much of a file is read again, and the count has to be set to zero before each reading that is
 * measured.
 */
#include "agents/gemini_chat.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <random>
#include <string>

#include "agents/agent.h"
#include "agents/claude_lines.h"
#include "agents/convo.h"
#include "agents/gemini_chat_file.h"
#include "agents/gemini_program.h"
#include "agents/gemini_record.h"
#include "harness.h"
#include "registry/registry.h"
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
  // Dates are left out, so tests that care about them compare "at" themselves or use
  // shownWithDates. An empty list gives an empty string, which is how the cases below say that
  // nothing is shown.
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
  // value() throws when the optional is empty, so a mistyped date in a test fails it instead of
  // being compared as some default number.
  return isoTimeMillis(iso).value();
}

// The chat files' names end in the first eight characters of this id, "26f5ca94", while the whole
// id stands inside the file. The file tests depend on both, so a change here has to be made in
// their file names and in the recorded chat too.
const std::string sessionId = "26f5ca94-6598-4c00-9d47-8a996069849a";

// The file a run of the CLI starts with in a minute of its own, before a resume goes on in the
// chat's file (as the real CLI wrote it, shortened): the metadata and the session context alone.
std::string stubFile() {
  // Two records, each ended by a "\n" outside the raw strings. The \n inside the raw strings stays
  // a backslash and an n, which JSON reads as a line break within the text, so the second record
  // remains on one line.
  return R"({"sessionId":")" + sessionId +
         R"(","projectHash":"83d2","startTime":"2027-01-04T07:05:10.000Z","kind":"main"})"
         "\n"
         R"({"$set":{"messages":[{"id":"d049","timestamp":"2027-01-04T07:05:10.001Z",)"
         R"("type":"user","content":[{"text":"<session_context>\nThis is the Gemini CLI.)"
         R"(\n</session_context>"}]}]}})"
         "\n";
}

// A message record of the chat's format.
std::string record(const std::string& id, const std::string& type, const std::string& text,
                   const std::string& at = "2027-01-04T08:00:00.000Z") {
  // The content is a plain string here, where the recorded records may hold a list of parts; the
  // reader takes both forms. The closing newline matters, since a reader that follows a growing
  // file takes a record only once its line is finished.
  return dumpJson(Json{{"id", id}, {"timestamp", at}, {"type", type}, {"content", text}}) + "\n";
}

TEST(GeminiChat, RealChatGivesItsTurnsOnceWithTheirFirstDates) {
  // The expected list holds each turn once, although the file holds the earlier ones twice: as
  // they were first written, and again in the list the resume wrote.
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
  // The checks below index into the list, so a wrong count has to end the test here instead of
  // reading past the end.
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

// An interactive chat the real CLI wrote: two prompts, then /rewind to the second (which put its
// text back in the input, where the next prompt was added to it).
TEST(GeminiChat, ARealRewindDropsTheTurnsItWentBack) {
  std::string chat =
      test::readFile(std::filesystem::path(CORVANE_UNIT_DATA) / "gemini_rewind.jsonl");
  // Makes sure the data file really holds a rewind. Without one the test would no longer show what
  // a rewind does.
  ASSERT_NE(chat.find(R"({"$rewindTo":")"), std::string::npos);
  // "Reply 2." is missing because the rewind dropped the second prompt along with its answer. The
  // new prompt is one item whose text has a line break in it, not two items.
  EXPECT_EQ(shown(geminiChatItems(chat)),
            "user: first question\n"
            "text: Reply 1.\n"
            "user: second question\nafter the rewind\n"
            "text: Reply 3.\n");
}

TEST(GeminiChat, RewindsDropTheMessageAndEverythingAfterIt) {
  std::string chat = realChat();
  // The id of the "say hello" user message.
  std::string helloId;
  std::string line;
  // Goes through the file line by line. On a last line without a newline, find gives npos; substr
  // then stops at the end of the text, and the step below sets the position to chat.size(), which
  // ends the loop.
  for (std::size_t at = 0; at < chat.size();) {
    std::size_t end = chat.find('\n', at);
    line = chat.substr(at, end - at);
    std::optional<Json> value = parseJson(line);
    // Only a record with a type and an id at its top level can match. A {"$set":...} record has
    // neither there, so the resume's copy of the messages is passed over.
    if (value && value->value("type", "") == "user" && value->contains("id") &&
        (*value)["content"].dump().find("say hello") != std::string::npos) {
      helloId = (*value)["id"];
    }
    at = end == std::string::npos ? chat.size() : end + 1;
  }
  // With an empty id the rewind cases would test an unknown id instead of the "say hello" message,
  // so there is no point in going on.
  ASSERT_FALSE(helloId.empty());

  struct Case {
    const char* name;
    std::string appended;
    std::string expected;
  };
  // What is left after a rewind to "say hello": the message named goes too, not just those after
  // it.
  const std::string upToDone =
      "user: please greet\n"
      "text: Let me run it.\n"
      "work: run_shell_command=echo hi-from-tool|Greet\n"
      "text: All done.\n";
  // Each case is added to a fresh copy of the recorded chat, so the cases don't build on one
  // another. The last one reuses the id of "say hello": the message changes its text but keeps its
  // place, and the turns after it stay, unlike after a rewind.
  for (const Case& c : {
           Case{"rewind", "{\"$rewindTo\":\"" + helloId + "\"}\n", upToDone},
           Case{"rewind, then a new turn",
                "{\"$rewindTo\":\"" + helloId +
                    "\"}\n{\"id\":\"n1\",\"timestamp\":\"2027-01-04T08:00:00.000Z\","
                    "\"type\":\"user\",\"content\":[{\"text\":\"again\"}]}\n",
                upToDone + "user: again\n"},
           Case{"unknown id empties the list", "{\"$rewindTo\":\"no-such-id\"}\n", ""},
           Case{"a $set of the messages replaces them",
                R"({"$set":{"messages":[{"id":"z","type":"user","content":"only this"}]}})"
                "\n",
                "user: only this\n"},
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
  // A good record put after the bad ones in several cases: seeing "hi" shows that reading went on
  // past them instead of stopping at the first.
  const std::string user =
      R"({"id":"u","timestamp":"2027-01-04T07:00:00Z","type":"user","content":[{"text":"hi"}]})"
      "\n";
  // In the tool case the empty content gives no text item, and the second call, which has no name,
  // is left out, so one tool remains with an empty description after the "|". The older chat is a
  // single object without a closing newline, and it must still be read when the whole text is
  // given at once.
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

TEST(GeminiChat, AChatOfSeveralFilesIsTheLastThatShowsAnything) {
  const std::string chat = realChat();
  // The list for the chat by itself. A stub holds only the session context, which shows nothing,
  // so adding one before or after the chat must give exactly this.
  const std::string all = shown(geminiChatItems(chat));
  // An older chat, and the .jsonl file a resume copies it into before going on: the copy's
  // messages keep the older file's dates.
  std::string older = R"({"sessionId":")" + sessionId +
                      R"(","messages":[{"id":"u1","timestamp":"2026-12-01T10:00:00.000Z",)"
                      R"("type":"user","content":"old question"},{"id":"g1","timestamp":)"
                      R"("2026-12-01T10:00:01.000Z","type":"gemini","content":"old answer"}]})";
  // The copy dates u1 and g1 at 09:00 on 2027-01-04, later than both the older file's dates and
  // the 08:00 that record() gives u2 and g2. That way the date checks at the end can tell which
  // file a date came from.
  std::string copied = R"({"sessionId":")" + sessionId +
                       R"(","projectHash":"83d2"})"
                       "\n" +
                       record("u1", "user", "old question", "2027-01-04T09:00:00.000Z") +
                       record("g1", "gemini", "old answer", "2027-01-04T09:00:00.000Z") +
                       record("u2", "user", "new question") + record("g2", "gemini", "new answer");
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string expected;
  };
  for (const Case& c : {
           Case{"a resume's stub after the chat", {chat, stubFile()}, all},
           Case{"a stub before the chat", {stubFile(), chat}, all},
           Case{"a stub alone", {stubFile()}, ""},
           Case{"an older chat and its copy",
                {older, copied},
                "user: old question\ntext: old answer\nuser: new question\ntext: new answer\n"},
           Case{"an older chat alone", {older}, "user: old question\ntext: old answer\n"},
       }) {
    SCOPED_TRACE(c.name);
    // The views point into the strings of c.files without copying them, so those strings have to
    // live until the items are made.
    std::vector<std::string_view> texts(c.files.begin(), c.files.end());
    EXPECT_EQ(shown(geminiChatItems(texts)), c.expected);
  }
  std::vector<std::string_view> texts = {older, copied};
  std::vector<ConvoItem> items = geminiChatItems(texts);
  // Two items come from both files and two from the copy alone. The first keeps 2026-12-01T10:00
  // from the older file, though the copy says 2027-01-04T09:00; the third is only in the copy and
  // has the date written there.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].at, millis("2026-12-01T10:00:00.000Z"));
  EXPECT_EQ(items[2].at, millis("2027-01-04T08:00:00.000Z"));
}

TEST(GeminiChat, AFileReadOnAsItGrowsGivesWhatItWouldGiveReadWhole) {
  const std::string chat = realChat();
  // Split at every line's end and in the middle of lines.
  for (std::size_t at :
       {std::size_t{0}, chat.find('\n') + 1, chat.size() / 3, chat.size() / 2, chat.size() - 1}) {
    SCOPED_TRACE(at);
    std::unique_ptr<WholeChatReader> reader = newGeminiChatReader();
    // read() gives back how many bytes it took, which ends at the last finished line. The caller
    // has to give the rest again, together with what came later: split at chat.size() - 1, the
    // last line lacks its newline and is handed over a second time as a whole.
    std::optional<std::size_t> taken = reader->read(0, std::string_view(chat).substr(0, at));
    ASSERT_TRUE(taken);
    reader->items();  // built once before the rest arrives
    // Nothing taken is right when the first part holds no finished line, as with the split at 0.
    // Otherwise the last byte taken must be a newline.
    EXPECT_TRUE(*taken == 0 || chat[*taken - 1] == '\n');
    EXPECT_EQ(reader->read(0, std::string_view(chat).substr(*taken)), chat.size() - *taken);
    // The list was already built before the second part came, so a reader that keeps it has to
    // bring it up to date here.
    EXPECT_EQ(shown(reader->items()), shown(geminiChatItems(chat)));
  }
}

// The items with their dates, for comparing two readings.
std::string shownWithDates(const std::vector<ConvoItem>& items) {
  // The dates follow after all the lines, in the items' order, so two readings with equal texts
  // but one differing date still compare as different.
  std::string out = shown(items);
  for (const ConvoItem& item : items) out += std::to_string(item.at) + " ";
  return out;
}

// The scanner's reading of the records and the plain parser's give the same items.
std::string bothReadings(const std::string& text) {
  // Both readings go through the same building of items and differ only in the function that turns
  // a line into JSON. When they agree the items come back; when not, a text starting with
  // "scanned:" that holds both, which is the prefix the callers look for.
  std::vector<std::string_view> files = {text};
  std::string scanned = shownWithDates(geminiChatItems(files, geminiRecord));
  std::string plain = shownWithDates(geminiChatItems(files, parseJson));
  return scanned == plain ? scanned : "scanned:\n" + scanned + "\nplain:\n" + plain;
}

TEST(GeminiChat, RecordsReadOnlyForWhatTheItemsUseGiveWhatTheParserGives) {
  const std::string tricky[] = {
      R"({"\u0069d":"k1","type":"user","content":"an escaped key"})",
      R"({"id":"k2","type":"user","content":"first","content":"the last of a repeated key"})",
      R"({"id":"k3","type":"gemini","content":[{"text":"calls as parts"},{"functionCall":)"
      R"({"name":"run_shell_command","args":{"command":"ls"}}}],"toolCalls":{"not":"a list"}})",
      R"({"id":"k4","type":"user","content":[1,"s",{"text":"a"},null,{"text":"b","x":[]}]})",
      R"({"id":"k5","type":"gemini","content":"","toolCalls":[7,{"name":5,"args":"x"},)"
      R"({"name":"read_file","args":{"file_path":"/a"},"timestamp":"2027-01-04T09:00:00Z",)"
      R"("result":[{"functionResponse":{"response":{"output":"\u0000 big"}}}]}]})",
      R"({"$rewindTo":5,"id":"k6","type":"user","content":"a rewind that is not a string"})",
      R"({"id":"k7","timestamp":5,"type":"user","content":"caf\u00e9 \ud83d\ude00 \"q\""})",
      "  {\"id\":\"k8\",\"type\":\"user\",\"content\":\"spaces around\"}  \r",
      "{\"id\":\"k9\",\"type\":\"user\",\"content\":\"not UTF-8 \xff\"}",
      "{\"id\":\"k10\",\"type\":\"user\",\"content\":\"a control \x01 character\"}",
      R"({"id":"k11","type":"user","content":"deep","x":)" + std::string(600, '[') +
          std::string(600, ']') + "}",
      R"({"$set":{"messages":[1,{"id":"s1","type":"user","content":"set"},{"id":2}]}})",
      R"({"$set":{"messages":{"not":"a list"}}})",
      R"({"$set":"not an object","id":"k12","type":"user","content":"after"})",
      R"({"messages":[{"id":"m1","type":"gemini","content":[{"text":"listed"}]}]})",
      R"({"id":"k13","type":"user","content":"last"})",
  };
  std::string chat;
  for (const std::string& line : tricky) {
    chat += line + "\n";
    SCOPED_TRACE(line);
    // Each line is tried alone first, so a difference is traced to its record. The joined chat
    // afterwards covers what the records do to each other, such as a $set that replaces the
    // messages before it.
    std::string read = bothReadings(line + "\n");
    EXPECT_FALSE(read.starts_with("scanned:")) << read;
  }
  std::string read = bothReadings(chat);
  EXPECT_FALSE(read.starts_with("scanned:")) << read;
  EXPECT_FALSE(bothReadings(realChat()).starts_with("scanned:"));
  // With random damage.
  std::mt19937 random(7);
  // The seed is fixed and the C++ standard lays down the numbers mt19937 gives, so a failing round
  // can be repeated by its number.
  for (int round = 0; round < 300; ++round) {
    std::string damaged = realChat() + chat;
    for (int i = 0; i < 3; ++i) {
      std::size_t at = random() % damaged.size();
      switch (random() % 3) {
        case 0:
          damaged[at] = static_cast<char>(random() % 256);
          break;
        case 1:
          // erase() stops at the end of the string when fewer characters are left than asked for,
          // so a position near the end needs no check.
          damaged.erase(at, 1 + random() % 8);
          break;
        default:
          // The literal has nine characters of JSON's own syntax, so index 9 picks its closing
          // NUL, which makes a tenth kind of damage.
          damaged.insert(at, 1, "{}[]\",:\\\n"[random() % 10]);
      }
    }
    std::string both = bothReadings(damaged);
    // Ends at the first round that differs, since the message holds both readings in full.
    ASSERT_FALSE(both.starts_with("scanned:")) << round << "\n" << both;
  }
}

// Chat files in a temporary home's project folder.
class GeminiChatFiles : public testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    std::filesystem::path path = chats_ / name;
    test::writeFile(path, text);
    return path;
  }
  void append(const std::filesystem::path& path, const std::string& text) {
    // Binary mode keeps "\n" as one byte on Windows, which the byte counts rely on. The stream is
    // a temporary, closed at the end of the statement, so the text is in the file before the next
    // reading.
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  }

  // Has to be declared before the two members below, because members are set up in the order of
  // declaration and both use its path.
  test::TempDir home_;
  test::ScopedEnvironment environment_{
      {{"HOME", home_.path().string()}, {"USERPROFILE", std::nullopt}}};
  // Creates the folder while the fixture is being built, so write() and the tests can put files
  // there at once.
  std::filesystem::path chats_ = [this] {
    std::filesystem::path folder = home_ / ".gemini/tmp/project/chats";
    std::filesystem::create_directories(folder);
    return folder;
  }();
};

TEST_F(GeminiChatFiles, TheFilesOfASessionAreThoseBesideItNamingIt) {
  namespace fs = std::filesystem;
  // The three names sort by the date in them, older (01-02), first (07-03) and stub (07-05), and
  // that is the order expected below whichever of the three is asked about.
  fs::path first = write("session-2027-01-04T07-03-26f5ca94.jsonl", realChat());
  fs::path stub = write("session-2027-01-04T07-05-26f5ca94.jsonl", stubFile());
  // Spread over several lines, so the id is not on the first line as it is in the .jsonl files,
  // and the file must still be known as the session's.
  fs::path older = write("session-2027-01-02T10-00-26f5ca94.json",
                         "{\n  \"sessionId\": \"" + sessionId + "\",\n  \"messages\": []\n}");
  // The same eight characters, another session; and another chat.
  write("session-2027-01-04T07-04-26f5ca94.jsonl",
        R"({"sessionId":"26f5ca94-0000-4000-8000-000000000000","kind":"main"})"
        "\n");
  write("session-2027-01-04T07-04-11111111.jsonl",
        R"({"sessionId":"11111111-0000-4000-8000-000000000000","kind":"main"})"
        "\n");
  for (const fs::path& any : {first, stub, older}) {
    EXPECT_EQ(geminiChatFiles(any), (std::vector<fs::path>{older, first, stub})) << any;
  }
  fs::path loose = write("notes.jsonl", "not a chat\n");
  // A file that names no session has no others to go with it and gives itself alone.
  EXPECT_EQ(geminiChatFiles(loose), std::vector<fs::path>{loose});
}

// A reader that counts the bytes it is given, around the Gemini CLI's.
std::size_t bytesGiven = 0;
// The reader is made inside the code under test, through countingFormat, so a test can't ask it
// for its count. That is why the count is a global.
class CountingReader final : public WholeChatReader {
 public:
  std::optional<std::size_t> read(std::size_t file, std::string_view text) override {
    // Counts what is handed over, not what is taken, so an unfinished line given twice counts
    // twice.
    bytesGiven += text.size();
    return reader_->read(file, text);
  }
  const std::vector<ConvoItem>& items() override { return reader_->items(); }

 private:
  std::unique_ptr<WholeChatReader> reader_ = newGeminiChatReader();
};
// Finds files just as the real format does and differs only in the reader it makes. It lives as
// long as the program, so the TranscriptPaths that point to it can't outlive it.
const WholeChatFormat countingFormat{
    geminiChatFiles,
    [] { return std::unique_ptr<WholeChatReader>(std::make_unique<CountingReader>()); }};

// The conversation the snapshot shows for the chat, as "kind: text" lines, with "earlier".
std::string convoOf(const TranscriptPaths& paths, TranscriptView& view) {
  std::string text;
  // The view carries what was read from one call to the next. With the same view only new bytes
  // should be read, with a fresh one the whole files.
  appendFilledConvo(text, completeConvo(Json::parse(R"({"chat":")" + sessionId + R"("})"),
                                        {std::nullopt, paths}, view, 0));
  Json convo = Json::parse(text);
  // A missing "earlier" is printed as null, which the tests expect when the whole chat fits.
  std::string out = "earlier " + dumpJson(convo.value("earlier", Json())) +
                    (convo.contains("earlierMore") ? " more" : "") + "\n";
  for (const Json& item : convo.value("items", Json::array())) {
    out += std::string(stringText(member(item, "kind"))) + ": " +
           std::string(stringText(member(item, "text"))) + "\n";
  }
  return out;
}

TEST_F(GeminiChatFiles, TheConversationReadsEachFileOnceAndThenWhatItGrewBy) {
  namespace fs = std::filesystem;
  fs::path chat = write("session-2027-01-04T07-03-26f5ca94.jsonl", realChat());
  fs::path stub = write("session-2027-01-04T07-05-26f5ca94.jsonl", stubFile());
  // Written before the resume's lines (a file's time may not move within a few milliseconds).
  fs::last_write_time(stub, fs::last_write_time(chat) - std::chrono::seconds(10));
  // The live session names the stub, as the CLI's hooks do after a resume in a later minute.
  TranscriptPaths paths{stub.string(), "", &countingFormat};
  // Kept for the whole test, since the byte counts below depend on what it remembers from the call
  // before.
  TranscriptView view;
  const std::string before =
      "earlier null\n"
      "user: please greet\n"
      "text: Let me run it.\n"
      "work: \n"
      "text: All done.\n"
      "user: say hello\n"
      "text: Hello again.\n"
      "user: Also say bye.\n"
      "text: Bye.\n";
  bytesGiven = 0;
  EXPECT_EQ(convoOf(paths, view), before);
  EXPECT_EQ(bytesGiven, fs::file_size(chat) + fs::file_size(stub));

  // The steps add to the same file one after another, so each expects the result of those before
  // it and their order can't be changed.
  struct Step {
    const char* name;
    std::string appended;  // to the chat's file
    std::size_t given;     // bytes given to the reader
    std::string expected;
  };
  const std::string turn = record("n1", "user", "next") + record("n2", "gemini", "reply");
  const std::string partial = record("n3", "user", "more").substr(0, 20);
  const std::string rest = record("n3", "user", "more").substr(20);
  const std::string rewind = "{\"$rewindTo\":\"n1\"}\n";
  // The text and the command are given apart so that a record can have calls but no text: an empty
  // text shows no item of its own, which lets calls of neighbouring records share one work item.
  auto callRecord = [](const std::string& id, const std::string& text, const std::string& command) {
    return dumpJson(Json{{"id", id},
                         {"type", "gemini"},
                         {"content", text},
                         {"toolCalls", Json::array({{{"name", "run_shell_command"},
                                                     {"args", {{"command", command}}}}})}}) +
           "\n";
  };
  const std::string calls = callRecord("c1", "", "ls");
  const std::string moreCalls = callRecord("c2", "", "pwd");
  const std::string callsAgain = callRecord("c1", "now with text", "ls");
  // The unfinished line is handed over with its 20 bytes but not taken, so finishing it hands over
  // those 20 again plus the rest. The rewind to n1 then drops n1, n2 and n3, which leads back to
  // the first list. Writing c1 again with a text puts that text before the work item, while the
  // call of c2 still folds into it.
  for (const Step& step : {
           Step{"unchanged", "", 0, before},
           Step{"grown by a turn", turn, turn.size(), before + "user: next\ntext: reply\n"},
           Step{"an unfinished line", partial, partial.size(),
                before + "user: next\ntext: reply\n"},
           Step{"the line finished", rest, partial.size() + rest.size(),
                before + "user: next\ntext: reply\nuser: more\n"},
           Step{"a rewind", rewind, rewind.size(), before},
           Step{"calls that fold into the work item before them", calls + moreCalls,
                calls.size() + moreCalls.size(), before + "work: \n"},
           Step{"the first of them written again", callsAgain, callsAgain.size(),
                before + "text: now with text\nwork: \n"},
       }) {
    SCOPED_TRACE(step.name);
    // The unchanged step must not even open the file for writing, so that nothing about it can
    // look new.
    if (!step.appended.empty()) append(chat, step.appended);
    bytesGiven = 0;
    EXPECT_EQ(convoOf(paths, view), step.expected);
    EXPECT_EQ(bytesGiven, step.given);
    // A fresh view reads both files whole and has to reach the same list. This comes after the
    // count is checked, because it adds to the count as well.
    TranscriptView fresh;
    EXPECT_EQ(convoOf(paths, fresh), step.expected);
    // The watcher follows the file written last, the chat's.
    EXPECT_EQ(transcriptPathFor(paths, sessionId), chat);
  }
  // A file rewritten, not grown, is read anew.
  test::writeFile(chat, realChat());
  bytesGiven = 0;
  EXPECT_EQ(convoOf(paths, view), before);
  // The stub did not change but is given again too: after a rewrite the whole chat is read from
  // its start, not only the file that differs.
  EXPECT_EQ(bytesGiven, fs::file_size(chat) + fs::file_size(stub));
}

#ifndef _WIN32
TEST_F(GeminiChatFiles, APipeAmongTheFilesHoldsNothingUp) {
  // Opened for reading, a pipe without a writer would wait for one.
  std::filesystem::path pipe = chats_ / "session-2027-01-04T07-05-26f5ca94.jsonl";
  // The pipe has the session's eight characters in its name, so the lookup comes across it beside
  // the chat. Were it opened, the test would hang and not merely fail.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::filesystem::path chat = write("session-2027-01-04T07-03-26f5ca94.jsonl", realChat());
  TranscriptView view;
  EXPECT_NE(convoOf({chat.string(), "", geminiAgent().wholeChat}, view).find("user: please greet"),
            std::string::npos);
  // A pipe named as the transcript is no chat file.
  EXPECT_EQ(convoOf({pipe.string(), "", geminiAgent().wholeChat}, view), "earlier null\n");
}
#endif

TEST_F(GeminiChatFiles, ALongChatShowsItsNewestItemsAndPagesBackToItsStart) {
  std::string text = R"({"sessionId":")" + sessionId +
                     R"(","kind":"main"})"
                     "\n";
  // Gives 300 items, question and answer in turn, so "question n" is item 2n counted from zero.
  // The numbers below follow from that.
  for (int i = 0; i < 150; ++i) {
    text += record("u" + std::to_string(i), "user", "question " + std::to_string(i)) +
            record("g" + std::to_string(i), "gemini", "answer " + std::to_string(i));
  }
  write("session-2027-01-04T07-03-26f5ca94.jsonl", text);
  // The chat found by its id alone, by the Gemini CLI's row.
  TranscriptPaths paths{"", "", geminiAgent().wholeChat};
  TranscriptView view;
  std::string convo = convoOf(paths, view);
  // The newest 120 of the 300 items are shown, which leaves 180 earlier ones, and item 180 is
  // "question 90".
  EXPECT_TRUE(convo.starts_with("earlier 180\nuser: question 90\n")) << convo;
  EXPECT_TRUE(convo.ends_with("text: answer 149\n")) << convo;
  struct Case {
    std::size_t shown;
    std::size_t count;
    std::size_t earlier;
    std::string first;
  };
  // The first number is how many items are already shown. With 120 shown, 180 are left and the
  // page holds the newest 120 of them, items 60 to 179, so it starts at "question 30" with 60
  // still earlier. With 240 shown the last 60 come, and at 300 or beyond the page is empty.
  for (const Case& c : {Case{120, 120, 60, "question 30"}, Case{240, 60, 0, "question 0"},
                        Case{300, 0, 0, ""}, Case{5000, 0, 0, ""}}) {
    NewestItems page = readEarlierChatItems(paths, sessionId, c.shown, 0);
    EXPECT_EQ(page.items.size(), c.count) << c.shown;
    EXPECT_EQ(page.earlier, c.earlier) << c.shown;
    EXPECT_FALSE(page.more) << c.shown;
    // front() must not be called on an empty list, which is what the last two cases give.
    if (!page.items.empty()) {
      EXPECT_EQ(page.items.front().text, c.first) << c.shown;
    }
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
  // The other file has the later name and the same eight characters, so it would win if the id
  // inside the file were not compared.
  EXPECT_EQ(geminiChatPath(id), one / "session-2027-01-04T07-03-26f5ca94.jsonl");
  // A later file of the same chat (an older .json one too) wins by its name.
  test::writeFile(two / "session-2027-01-06T09-00-26f5ca94.json",
                  "{\n  \"sessionId\": \"" + id + "\",\n  \"messages\": []\n}");
  // The names are compared without their folders: 01-06 in the other project comes after 01-04 in
  // the first.
  EXPECT_EQ(geminiChatPath(id), two / "session-2027-01-06T09-00-26f5ca94.json");
  // An id that shares only the first eight characters, a shortened one, an empty one and ones with
  // path parts in them all find nothing.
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
  // Lies beside the chats folder and holds the project's own path, which is where the entry's cwd
  // below comes from.
  test::writeFile(project / ".project_root", "/work/project");
  fs::path chat = project / "chats/session-2027-01-04T07-03-26f5ca94.jsonl";
  test::writeFile(chat, realChat());

  // Its connector names the client; hook-controlled or not, the chat is Gemini CLI's.
  for (const char* stored :
       {R"({"client":"gemini"})", R"({"client":"gemini","hookControlled":true})"}) {
    // Compares addresses: agentOfChat gives a reference to the agent's one shared row, not a copy
    // of it.
    EXPECT_EQ(&agentOfChat(savedChatFromJson(Json::parse(stored)), id), &geminiAgent()) << stored;
  }
  EXPECT_NE(&agentOfChat(savedChatFromJson(Json::parse(R"({"client":"cli"})")), id),
            &geminiAgent());

  SavedChat entry = savedChatFromJson(Json::parse(R"({"client":"gemini"})"));
  // Fills in only what the entry lacks. The second entry further down sets all three fields, and
  // even its isCli of false stays, so a value that is set counts as said.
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

  // Its chats are read whole, known by a live session's client or a saved entry's.
  Registry registry;
  // The chat's file is on disk by now, yet the registry knows nothing of this id, so no format is
  // given.
  EXPECT_EQ(transcriptPathsOf(registry, id).wholeChat, nullptr);
  SessionEntry session;
  session.client = "gemini";
  registry.sessions[id] = std::make_shared<const SessionEntry>(session);
  EXPECT_EQ(transcriptPathsOf(registry, id).wholeChat, geminiAgent().wholeChat);
  // With the live session gone, only the saved entry can account for the answer below.
  registry.sessions.clear();
  editSavedChats(registry)[id].client = "gemini";
  EXPECT_EQ(transcriptPathsOf(registry, id).wholeChat, geminiAgent().wholeChat);
  EXPECT_NE(geminiAgent().wholeChat, nullptr);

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
  // The prompt is joined to its flag with "=", so one that starts with a dash, such as "-x
  // --yolo", stays a single argument and can't be taken for options. A model that looks like a
  // flag or has a space in it is left out along with its "-m", and the last field, "high", adds no
  // argument.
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
