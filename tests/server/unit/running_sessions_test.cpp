/*
 * Reads the records that running command line sessions leave as JSON files, and merges them into
 * the registry's session rows. Records pass from parsing, through a check that their process still
 * runs, to found sessions that applyRunningSessions lays over the registry; its result says
 * whether anything changed. keepRecordedFields works the other way, carrying what a record told
 * into the entry built for the next hello. Each look is applied to the rows the earlier one left,
 * so the order of calls within a test matters.
 */
#include "service/running_sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agents/claude_live_sessions.h"
#include "harness.h"

namespace corvane {
namespace {

TEST(CliSessionRecord, ReadsTheFieldsAndRefusesRecordsWithoutPidOrPlainId) {
  std::optional<CliSessionRecord> record = parseCliSessionRecord(
      R"({"pid":9318,"sessionId":"5bdad115-ce4a","cwd":"/w/project","startedAt":1799045967270,
          "kind":"interactive","entrypoint":"CLI","name":"project-83","status":"waiting",
          "waitingFor":"permission prompt","messagingSocketPath":"/tmp/x.sock"})");
  ASSERT_TRUE(record);
  // The entry point "CLI" comes out in lower case as the client, and keys without a field, such as
  // "startedAt", are passed over.
  EXPECT_EQ(*record, (CliSessionRecord{9318, "5bdad115-ce4a", "/w/project", "project-83", "waiting",
                                       "permission prompt", "cli"}));
  // Each text breaks a rule: the pid must be present and above zero, the id must be a string
  // without path characters, and the record must be an object, not a list holding one.
  for (std::string_view text :
       {R"({"sessionId":"a"})", R"({"pid":0,"sessionId":"a"})", R"({"pid":-4,"sessionId":"a"})",
        R"({"pid":5})", R"({"pid":5,"sessionId":"../a"})", R"({"pid":5,"sessionId":7})",
        R"([{"pid":5,"sessionId":"a"}])", "not json", ""}) {
    EXPECT_FALSE(parseCliSessionRecord(text)) << text;
  }
}

TEST(CliSessionRecord, StatusBecomesTheLiveState) {
  // An empty status counts as idle, while an unknown word gives an empty state. Case matters, so
  // "BUSY" is unknown.
  std::pair<std::string_view, std::string_view> cases[] = {
      {"busy", "working"}, {"waiting", "needs-input"}, {"idle", "idle"},
      {"", "idle"},        {"sleeping", ""},           {"BUSY", ""}};
  for (auto [status, state] : cases) EXPECT_EQ(liveStateOfStatus(status), state) << status;
}

TEST(CliSessionRecord, ReadsOnlyTheRecordsOfRunningProcesses) {
  test::TempDir dir;
  std::uint64_t self = static_cast<std::uint64_t>(getpid());
  // A child that has exited and been reaped names no process any more.
  pid_t gone = fork();
  // _exit leaves the child at once, without running exit handlers or flushing buffers copied from
  // the test process.
  if (gone == 0) _exit(0);
  // Until it is reaped, an exited child keeps its pid as a zombie and could still pass for a
  // running process.
  waitpid(gone, nullptr, 0);
  test::writeFile(dir.path() / "1.json",
                  R"({"pid":)" + std::to_string(self) + R"(,"sessionId":"live","status":"busy"})");
  test::writeFile(dir.path() / "2.json",
                  R"({"pid":)" + std::to_string(gone) + R"(,"sessionId":"dead","status":"busy"})");
  // This record has a living pid and a plain id, so only the file's extension can keep it out.
  test::writeFile(dir.path() / "3.key",
                  R"({"pid":)" + std::to_string(self) + R"(,"sessionId":"other"})");
  // Broken JSON must be skipped without losing the good record beside it.
  test::writeFile(dir.path() / "4.json", "{");
  std::vector<CliSessionRecord> records = readCliSessionRecords(dir.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].sessionId, "live");
  // A folder that does not exist reads as no records, not as an error.
  EXPECT_TRUE(readCliSessionRecords(dir.path() / "missing").empty());
}

FoundSession found(std::uint64_t pid, std::string id, std::string status,
                   std::string waitingFor = "") {
  CliSessionRecord record{
      pid, std::move(id), "/w", "named", std::move(status), std::move(waitingFor), "cli"};
  // The path is built from the record's id because the parameter was moved from above.
  return {record, "/t/" + record.sessionId + ".jsonl"};
}

// The pointer is borrowed from the registry and lasts only while the row's entry does, so look it
// up again after a call that changes rows. Using find keeps a lookup from adding an empty row.
const SessionEntry* entry(const Registry& registry, const std::string& id) {
  auto at = registry.sessions.find(id);
  return at == registry.sessions.end() ? nullptr : at->second.get();
}

TEST(RunningSessions, ListsFoundSessionsAsNotConnectedWithTheirState) {
  Registry registry;
  // Session b gives a waitingFor text while busy; it must be dropped, as the check on b below
  // shows.
  std::vector<FoundSession> look = {found(7, "a", "waiting", "permission prompt"),
                                    found(8, "b", "busy", "ignored when not waiting")};
  EXPECT_TRUE(applyRunningSessions(registry, look, 1000));
  const SessionEntry* a = entry(registry, "a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->connected);
  EXPECT_EQ(a->state, "needs-input");
  EXPECT_EQ(a->waitingFor, "permission prompt");
  EXPECT_EQ(a->pid, 7u);
  EXPECT_EQ(a->label, "named");
  EXPECT_EQ(a->cwd, "/w");
  EXPECT_EQ(a->transcriptPath, "/t/a.jsonl");
  EXPECT_EQ(a->client, "cli");
  EXPECT_EQ(a->isCli, true);
  EXPECT_EQ(entry(registry, "b")->waitingFor, "");
  // Both sides are parsed, so the order of keys does not matter. The transcript path is set on the
  // entry but absent from the listing.
  EXPECT_EQ(*parseJson(sessionsListText({a}, 1000)),
            *parseJson(R"([{"active":0.0,"claimed":0.0,"client":"cli","connected":false,
                "cwd":"/w","hookControlled":false,"id":"a","isCli":true,"label":"named",
                "model":"","pid":7,"state":"needs-input","uiBridge":false,
                "waitingFor":"permission prompt"}])"));

  // The same look again changes nothing; a new state does.
  EXPECT_FALSE(applyRunningSessions(registry, look, 3000));
  // Going from waiting to idle must also clear waitingFor, or the row would still show an old
  // prompt.
  look[0] = found(7, "a", "idle");
  EXPECT_TRUE(applyRunningSessions(registry, look, 5000));
  EXPECT_EQ(entry(registry, "a")->state, "idle");
  EXPECT_EQ(entry(registry, "a")->waitingFor, "");

  // Its record gone (the process ended), a session known only from it leaves the list.
  look.erase(look.begin());
  EXPECT_TRUE(applyRunningSessions(registry, look, 7000));
  EXPECT_FALSE(entry(registry, "a"));
  EXPECT_TRUE(entry(registry, "b"));
}

TEST(RunningSessions, ClearMovesTheRowToTheNewSessionAtOnce) {
  // Both looks carry pid 7, and that ties the new id to the old row. The second pass marks the old
  // row as connected, which must not save it from being replaced.
  for (bool hooked : {false, true}) {
    Registry registry;
    applyRunningSessions(registry, std::vector{found(7, "old", "idle")}, 1000);
    if (hooked) {
      // Entries are shared as const, so a change means copying one, editing the copy and putting a
      // new pointer in its place.
      SessionEntry said = *entry(registry, "old");
      said.connected = true;
      registry.sessions["old"] = std::make_shared<const SessionEntry>(said);
    }
    EXPECT_TRUE(applyRunningSessions(registry, std::vector{found(7, "new", "idle")}, 3000));
    EXPECT_FALSE(entry(registry, "old")) << hooked;
    ASSERT_TRUE(entry(registry, "new")) << hooked;
    // The connection belongs to the old session and is not inherited: the new id has not said
    // hello yet.
    EXPECT_FALSE(entry(registry, "new")->connected);
    EXPECT_EQ(registry.sessions.size(), 1u);
  }
}

TEST(RunningSessions, ASessionThatSaidHelloIsOneRowWithTheRecordFillingTheRest) {
  Registry registry;
  SessionEntry said;
  said.id = "a";
  said.label = "from the hook";
  said.transcriptPath = "/hook/a.jsonl";
  said.hookControlled = true;
  said.lastSeenAt = 500;
  registry.sessions["a"] = std::make_shared<const SessionEntry>(said);
  // The record fills only what the hook left empty, here folder, pid and state. Label and
  // transcript path keep the hook's values over "named" and "/t/a.jsonl".
  EXPECT_TRUE(applyRunningSessions(registry, std::vector{found(7, "a", "busy")}, 1000));
  ASSERT_EQ(registry.sessions.size(), 1u);
  const SessionEntry* a = entry(registry, "a");
  EXPECT_TRUE(a->connected);
  EXPECT_EQ(a->label, "from the hook");
  EXPECT_EQ(a->transcriptPath, "/hook/a.jsonl");
  EXPECT_EQ(a->cwd, "/w");
  EXPECT_EQ(a->pid, 7u);
  EXPECT_EQ(a->state, "working");
  // The hooks' session expires by its hellos, not by the record.
  EXPECT_EQ(a->lastSeenAt, 500u);

  // The next hello keeps what the record told.
  SessionEntry next;
  next.id = "a";
  // The label is not carried over here, since it came from the hook; state and pid came from the
  // record and are.
  keepRecordedFields(a, next);
  EXPECT_EQ(next.state, "working");
  EXPECT_EQ(next.pid, 7u);
  EXPECT_EQ(next.label, "");

  // Its record gone, it stays (its hooks report) without the record's state.
  EXPECT_TRUE(applyRunningSessions(registry, std::vector<FoundSession>{}, 3000));
  ASSERT_TRUE(entry(registry, "a"));
  // Unlike a row known only from its record, this one survives, but "working" must go because
  // nothing confirms it any longer.
  EXPECT_EQ(entry(registry, "a")->state, "");
}

TEST(RunningSessions, TheFirstHelloOfAFoundSessionConnectsItAndKeepsItsName) {
  Registry registry;
  applyRunningSessions(registry, std::vector{found(7, "a", "idle")}, 1000);
  SessionEntry next;
  next.id = "a";
  next.hookControlled = true;
  // The found row holds connected as false, and that must not be copied into the hello's entry.
  // Its label did come from the record, so it is kept.
  keepRecordedFields(entry(registry, "a"), next);
  EXPECT_TRUE(next.connected);
  EXPECT_EQ(next.label, "named");
  EXPECT_EQ(next.cwd, "/w");
  EXPECT_EQ(next.state, "idle");
}

}  // namespace
}  // namespace corvane
