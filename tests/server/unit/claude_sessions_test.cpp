/*
 * Builds small trees of Claude Code transcripts and desktop session records in a temporary folder,
 * then checks how a chat id is looked up in them and how a saved chat entry is completed from what
 * is found. The fixture redirects the environment variables before each test body runs, so the
 * searches see only the files a test wrote. Both sources are keyed by the same id: a transcript
 * carries it as its file name, a desktop record in "cliSessionId". Completion tries the desktop
 * records first and reads a transcript only for what is still blank.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "agents/claude_sessions.h"
#include "harness.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const std::string chatId = "3f2a9c1e-5b7d-4e8f-a6c2-1d0e9b8a7c6f";

// The completed entry as the file and the snapshot hold it, from a stored entry as they hold it.
Json completed(const std::string& id, const Json* stored, double claimed) {
  // The entry must outlive the call below, which gets a pointer to it. No stored JSON gives a null
  // pointer, which is different from stored JSON of the wrong shape: that is still converted and
  // passed on.
  std::optional<SavedChat> chat;
  if (stored) chat = savedChatFromJson(*stored);
  return savedChatJson(completeChatEntry(id, chat ? &*chat : nullptr, claimed));
}

// Points every folder the searches look at into one temporary folder, and puts the
// environment back afterwards.
class ClaudeFiles : public testing::Test {
 protected:
  fs::path home() const { return dir_ / "home"; }
  // `project` can be any folder name, since the search goes through the project folders and
  // matches the file name.
  fs::path cliTranscript(std::string_view project) const {
    return home() / ".claude/projects" / project / (chatId + ".jsonl");
  }
  fs::path desktopRoot() const { return dir_ / "roaming/Claude/claude-code-sessions"; }
  // Creates the missing parent folders, so a test can place a record at any depth in one call.
  void writeDesktop(const fs::path& file, const Json& record) {
    fs::create_directories(file.parent_path());
    test::writeFile(file, dumpJson(record));
  }
  // Holds all the keys the completion can use. Tests change or erase single keys to make a record
  // partly usable.
  static Json desktopRecord(bool archived = false) {
    return {{"cliSessionId", chatId},
            {"sessionId", "local_42"},
            {"title", "Fix the build"},
            {"cwd", "/work/desktop"},
            {"isArchived", archived}};
  }

  // Must stay declared before the environment, whose initialiser builds its values from this
  // folder. Members are destroyed in reverse order, so the variables are restored before the
  // folder object goes.
  test::TempDir dir_;
  test::ScopedEnvironment environment_{{{"USERPROFILE", home().string()},
                                        {"HOME", std::nullopt},
                                        {"CLAUDE_CONFIG_DIR", std::nullopt},
                                        {"LOCALAPPDATA", (dir_ / "local").string()},
                                        {"APPDATA", (dir_ / "roaming").string()}}};
};

// The two values come from different lines. Lines that are not JSON are passed over, the empty
// entrypoint does not count as found, and the later "CLI" is taken in lower case.
TEST_F(ClaudeFiles, CliTranscriptHeadGivesEntrypointAndCwd) {
  fs::create_directories(cliTranscript("a").parent_path());
  test::writeFile(
      cliTranscript("a"),
      "not json\n\n{\"entrypoint\":\"\",\"cwd\":\"/work/cli\"}\r\n{\"entrypoint\":\"CLI\"}\n");
  std::optional<CliSessionInfo> info = findClaudeCliSession(chatId);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->entrypoint, "cli");
  EXPECT_EQ(info->cwd, "/work/cli");
  EXPECT_EQ(info->transcriptPath, cliTranscript("a").string());

  Json entry = completed(chatId, nullptr, 0);
  EXPECT_EQ(entry["client"], "cli");
  EXPECT_EQ(entry["isCli"], true);
  EXPECT_EQ(entry["cwd"], "/work/cli");
  EXPECT_EQ(entry["transcriptPath"], cliTranscript("a").string());
}

TEST_F(ClaudeFiles, CliHeadIsReadUpToOneMebibyteWithoutItsQueueLines) {
  fs::create_directories(cliTranscript("p").parent_path());
  // A print-mode run's long first prompt: once in a queue line, then in the user line that holds
  // the keys, both past the first 16 KiB.
  std::string prompt(9000, 'p');
  // Two prompts of 9000 characters make 18,000, more than the 16,384 bytes of 16 KiB, so a reader
  // that stopped there would miss both keys.
  test::writeFile(cliTranscript("p"),
                  R"({"type":"queue-operation","operation":"enqueue","content":")" + prompt +
                      "\"}\n" + R"({"type":"user","message":{"role":"user","content":")" + prompt +
                      R"("},"entrypoint":"sdk-cli","cwd":"/work/print"})" + "\n");
  std::optional<CliSessionInfo> info = findClaudeCliSession(chatId);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->entrypoint, "sdk-cli");
  EXPECT_EQ(info->cwd, "/work/print");
  // A print-mode chat is a terminal chat.
  Json entry = completed(chatId, nullptr, 0);
  EXPECT_EQ(entry["client"], "sdk-cli");
  EXPECT_EQ(entry["isCli"], true);
  EXPECT_EQ(entry["cwd"], "/work/print");

  // A queue line is passed over even when it holds the keys; keys past the first MiB are not seen.
  test::writeFile(cliTranscript("p"), R"({"type":"queue-operation","cwd":"/queue"})"
                                      "\n{\"pad\":\"" +
                                          std::string(1024 * 1024, 'x') +
                                          "\",\"entrypoint\":\"cli\"}\n{\"cwd\":\"/late\"}\n");
  // The padding alone fills the mebibyte, so the entrypoint on the same line and the folder on the
  // next are both out of reach. The transcript still counts as found, with its path set and both
  // values empty.
  info = findClaudeCliSession(chatId);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->entrypoint, "");
  EXPECT_EQ(info->cwd, "");
  EXPECT_EQ(info->transcriptPath, cliTranscript("p").string());
}

TEST_F(ClaudeFiles, OnlyARegularFileIsATranscript) {
  fs::create_directories(cliTranscript("fifo").parent_path());
  // Opening a FIFO for reading normally waits for a writer, so a search that opened it before
  // checking its type would hang here.
  ASSERT_EQ(mkfifo(cliTranscript("fifo").c_str(), 0600), 0);
  // This makes a folder that bears the transcript's own file name, so a match by name alone would
  // wrongly accept it.
  fs::create_directories(cliTranscript("folder"));
  // Neither blocks nor counts; a regular file in a later folder still does.
  EXPECT_FALSE(findClaudeCliSession(chatId));
  fs::create_directories(cliTranscript("z").parent_path());
  test::writeFile(cliTranscript("z"), "{\"entrypoint\":\"cli\"}\n");
  ASSERT_TRUE(findClaudeCliSession(chatId));
  EXPECT_EQ(findClaudeCliSession(chatId)->transcriptPath, cliTranscript("z").string());
}

TEST_F(ClaudeFiles, ConfigFolderVariableReplacesTheHomeFolder) {
  fs::create_directories(cliTranscript("a").parent_path());
  test::writeFile(cliTranscript("a"), "{\"entrypoint\":\"claude-vscode\"}\n");
  // An editor's entrypoint is kept as the client but does not make the chat a terminal chat.
  EXPECT_EQ(completed(chatId, nullptr, 0)["client"], "claude-vscode");
  EXPECT_EQ(completed(chatId, nullptr, 0)["isCli"], false);
  // The transcript under the home folder still exists, so finding nothing shows that the variable
  // replaces that location rather than adding to it.
  setenv("CLAUDE_CONFIG_DIR", (dir_ / "config").c_str(), 1);
  EXPECT_FALSE(findClaudeCliSession(chatId));
  EXPECT_FALSE(findClaudeCliSession("../" + chatId));
}

TEST_F(ClaudeFiles, DesktopSessionsAreFoundAtMostFourFoldersDown) {
  // Five folders down is one too deep; the record written later in a/b/c/d is at the limit and is
  // found.
  writeDesktop(desktopRoot() / "a/b/c/d/e/deep.json", desktopRecord());
  // Mentions the chat id only in its title, so a search that just looked for the id in the file's
  // text would return the wrong session.
  writeDesktop(desktopRoot() / "title.json",
               {{"cliSessionId", "other"}, {"sessionId", "wrong"}, {"title", chatId}});
  // The extension is matched by case: this record has the right depth and content but is not
  // picked up.
  writeDesktop(desktopRoot() / "a/b/c/d/session.JSON", desktopRecord());
  EXPECT_FALSE(findDesktopSession(chatId));
  writeDesktop(desktopRoot() / "a/b/c/d/session.json", desktopRecord());
  std::optional<DesktopSessionInfo> found = findDesktopSession(chatId);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->sessionId, "local_42");
  EXPECT_EQ(found->title, "Fix the build");
  EXPECT_EQ(found->cwd, "/work/desktop");
}

// Both records match the chat and differ only in their session id, which shows which root was
// searched first.
TEST_F(ClaudeFiles, LocalRootsComeBeforeTheRoamingOne) {
  writeDesktop(desktopRoot() / "s.json", desktopRecord());
  Json local = desktopRecord();
  local["sessionId"] = "local_first";
  writeDesktop(dir_ / "local/Claude-Data/profile/claude-code-sessions/x/s.json", local);
  ASSERT_TRUE(findDesktopSession(chatId));
  EXPECT_EQ(findDesktopSession(chatId)->sessionId, "local_first");
}

TEST_F(ClaudeFiles, DesktopMatchFillsBlankKeysThenTheCliSearchRuns) {
  writeDesktop(desktopRoot() / "s.json", desktopRecord());
  fs::create_directories(cliTranscript("a").parent_path());
  test::writeFile(cliTranscript("a"), "{\"entrypoint\":\"cli\",\"cwd\":\"/work/cli\"}\n");

  Json entry = completed(chatId, nullptr, 0);
  // Comparing the dumped text also pins that "claimed" is written as 0.0, since JSON values 0 and
  // 0.0 compare equal. There is no "transcriptPath" although a transcript exists: the desktop
  // record filled everything, so the transcript was not needed.
  EXPECT_EQ(dumpJson(entry), dumpJson(Json{{"id", chatId},
                                           {"claimed", 0.0},
                                           {"desktopSessionId", "local_42"},
                                           {"label", "Fix the build"},
                                           {"cwd", "/work/desktop"},
                                           {"isCli", false},
                                           {"client", "claude-desktop"}}));

  // Known keys stay; an empty label still searches, and the match replaces the session id.
  Json stored = {{"desktopSessionId", "old"}, {"label", ""}, {"cwd", ""}, {"client", "x"}};
  entry = completed(chatId, &stored, 0);
  EXPECT_EQ(entry["desktopSessionId"], "local_42");
  EXPECT_EQ(entry["label"], "Fix the build");
  EXPECT_EQ(entry["client"], "x");
  EXPECT_FALSE(entry.contains("transcriptPath"));  // isCli, cwd and client are all known now

  // A desktop record without a folder leaves "cwd" blank, so the CLI transcript is read too.
  Json noFolder = desktopRecord();
  noFolder.erase("cwd");
  writeDesktop(desktopRoot() / "s.json", noFolder);
  entry = completed(chatId, nullptr, 0);
  // The transcript says "cli", but the desktop match had already set the client and "isCli", and
  // filled keys are not overwritten. Only the folder and the path come from the transcript.
  EXPECT_EQ(entry["client"], "claude-desktop");
  EXPECT_EQ(entry["isCli"], false);
  EXPECT_EQ(entry["cwd"], "/work/cli");
  EXPECT_EQ(entry["transcriptPath"], cliTranscript("a").string());

  // Nothing blank: no search at all.
  stored = {{"desktopSessionId", "keep"},
            {"label", "mine"},
            {"cwd", "/c"},
            {"client", "cli"},
            {"isCli", nullptr}};
  // A null "isCli" counts as known because the key is present, and it stays null. The matching
  // desktop record on disk would otherwise have replaced the session id.
  entry = completed(chatId, &stored, 0);
  EXPECT_EQ(entry["desktopSessionId"], "keep");
  EXPECT_FALSE(entry.contains("transcriptPath"));
  EXPECT_TRUE(entry["isCli"].is_null());
}

TEST_F(ClaudeFiles, AntigravityChatsSkipTheClaudeSearches) {
  writeDesktop(desktopRoot() / "s.json", desktopRecord());
  Json stored = {{"client", "antigravity"}, {"claimed", 5}};
  Json entry = completed(chatId, &stored, 3);
  // The desktop record matches this chat, yet neither its session id nor its label appears. The
  // stored claim of 5 wins over the smaller 3 passed in.
  EXPECT_EQ(dumpJson(entry), dumpJson(Json{{"id", chatId},
                                           {"claimed", 5.0},
                                           {"client", "antigravity"},
                                           {"hookControlled", true},
                                           {"isCli", false}}));
  // Now there is no stored entry, and the folder in Antigravity's brain directory is enough to
  // name the client.
  fs::create_directories(home() / ".gemini/antigravity/brain" / chatId);
  entry = completed(chatId, nullptr, 9);
  EXPECT_EQ(entry["claimed"], 9.0);
  EXPECT_EQ(entry["client"], "antigravity");
}

TEST_F(ClaudeFiles, NothingFoundLeavesTheDiskFreeKeys) {
  Json stored = 7;
  // A stored value that is not an object acts as an entry without keys, and a claim that is not a
  // number becomes 0.0.
  EXPECT_EQ(dumpJson(completed(chatId, &stored, std::nan(""))),
            dumpJson(Json{{"id", chatId}, {"claimed", 0.0}, {"isCli", false}}));
  stored = {{"claimed", 2}, {"label", "x"}};
  // Infinity is larger than the stored 2 and so replaces it, but JSON has no infinity, so the
  // value is written as null.
  EXPECT_TRUE(completed(chatId, &stored, INFINITY)["claimed"].is_null());
}

TEST_F(ClaudeFiles, ResolvingUnarchivesOnlyArchivedSessions) {
  fs::path file = desktopRoot() / "s.json";
  writeDesktop(file, desktopRecord(true));
  EXPECT_EQ(resolveDesktopSession(chatId), "local_42");
  Json rewritten = Json::parse(test::readFile(file));
  EXPECT_EQ(rewritten["isArchived"], false);
  // The file must hold exactly the compact dump, with no trailing line feed or other addition.
  EXPECT_EQ(test::readFile(file), dumpJson(rewritten));
  // One entry in the folder means that the rewrite left no second file beside the record.
  EXPECT_EQ(std::distance(fs::directory_iterator(desktopRoot()), fs::directory_iterator()), 1);

  // The leading space makes the file differ from its compact dump, so even a rewrite with the same
  // values would show.
  std::string untouched = " " + dumpJson(desktopRecord(false));
  test::writeFile(file, untouched);
  EXPECT_EQ(resolveDesktopSession(chatId), "local_42");
  EXPECT_EQ(test::readFile(file), untouched);
}

TEST_F(ClaudeFiles, ResolvingGoesOnPastAMatchWithoutASessionId) {
  Json broken = desktopRecord();
  // A number is not a usable session id, although the record still matches the chat.
  broken["sessionId"] = 7;
  writeDesktop(desktopRoot() / "a/s.json", broken);
  writeDesktop(dir_ / "local/Claude-Data/p/claude-code-sessions/s.json", broken);
  EXPECT_FALSE(resolveDesktopSession(chatId));
  // Two unusable matches now exist, one under each root. The search has to pass both to reach this
  // record.
  writeDesktop(desktopRoot() / "b/s.json", desktopRecord());
  EXPECT_EQ(resolveDesktopSession(chatId), "local_42");
}

}  // namespace
}  // namespace corvane
