/*
 * Fills a registry by hand and checks what the server shows of it and what it lets go. Sessions
 * leave through expiry or an ended process, then appear in the list text or in a snapshot, which
 * is first taken from the registry and then rendered apart from it. Entries are shared pointers to
 * const values, so a change puts in a new entry and leaves older readers theirs. Queued runs,
 * saved chats, chat logs, hello comparison and direct messages have their own tests. Most times
 * are made-up milliseconds passed in as "now"; a test that needs a registry makes its own.
 */
#include "registry/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "agents/claude_sessions.h"
#include "endpoints/direct_delivery.h"
#include "endpoints/hello.h"
#include "harness.h"
#include "service/session_liveness.h"
#include "service/snapshot.h"

namespace corvane {
namespace {

// Sets just what ordering and expiry look at: active ranks the session in the list, and
// lastSeenAt, in milliseconds, decides when it expires. The other fields keep their defaults.
SessionEntry session(std::string id, double active, std::uint64_t lastSeenAt) {
  SessionEntry entry;
  entry.id = std::move(id);
  entry.active = active;
  entry.lastSeenAt = lastSeenAt;
  return entry;
}

// The sessions list as a snapshot gives it: expired sessions removed first.
Json listAt(Registry& registry, std::uint64_t now) {
  // This removes expired entries from the registry itself, so a test can look for them there after
  // listing.
  expireSessions(registry, now);
  // The plain pointers hold as long as the registry keeps the entries; the text is made before
  // anything else can change it.
  std::vector<const SessionEntry*> live;
  for (const auto& [id, entry] : registry.sessions) live.push_back(entry.get());
  return *parseJson(sessionsListText(live, now));
}

// A document stored as POST /api/state stores it: its chats adopted first.
void storeDocument(Registry& registry, const Json& document) {
  // The chats are picked and completed against the saved chats as they stand now, before the
  // registry gets the new document and the finished entries.
  auto adopted = completeAdoptions(chatsToAdopt(document, *registry.savedChats));
  registry.stateDocument = std::make_shared<const Json>(document);
  adoptChats(registry, std::move(adopted));
}

// Takes the source and renders it with no transcripts, then parses the text, so tests compare JSON
// values and not spacing.
Json snapshotAt(Registry& registry, std::uint64_t now) {
  TranscriptView transcripts;
  return *parseJson(renderSnapshot(takeSnapshotSource(registry, now), transcripts));
}

std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> result;
  for (const Json& item : list) result.push_back(item["id"]);
  return result;
}

TEST(SessionsList, ExpiresAfterThirtySecondsAndOrdersByActivityThenId) {
  Registry registry;
  std::uint64_t now = 1'000'000;
  // The limit is inclusive: "c" was seen exactly 30000 ms ago and stays, "old" at 30001 goes in
  // spite of the highest activity. "future" was seen 5000 ms after now; a plain unsigned
  // subtraction would wrap to a huge age and drop it.
  for (SessionEntry e : {session("b", 1, now), session("a", 1, now), session("c", 2, now - 30000),
                         session("old", 9, now - 30001), session("future", 0, now + 5000),
                         session("nan", std::nan(""), now)}) {
    registry.sessions[e.id] = std::make_shared<const SessionEntry>(e);
  }
  Json list = listAt(registry, now);
  // Highest activity comes first: "c" has 2, then "a" and "b" share 1 and fall back to their ids.
  // The NaN entry has to be given a definite place, since NaN compares false with every number and
  // would upset a sort.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"c", "a", "b", "future", "nan"}));
  EXPECT_FALSE(registry.sessions.contains("old"));
  // JSON has no NaN, so it is written as null.
  EXPECT_TRUE(list[4]["active"].is_null());
  EXPECT_EQ(
      dumpJson(list[1]),
      R"({"active":1.0,"claimed":0.0,"client":"","cwd":"","hookControlled":false,"id":"a","isCli":false,"label":"","model":"","uiBridge":false})");
}

TEST(SessionsList, ANamedProcessKeepsItsSessionUntilItEndsAndNoLonger) {
  // A child that has exited and been reaped: its id names no process any more.
  pid_t ended = fork();
  // _exit ends the child without running the exit handlers or flushing the buffers it inherited
  // from the test process.
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  // Until it is waited for, an ended child remains as a zombie and its process id is still taken.
  waitpid(ended, nullptr, 0);

  auto state = std::make_shared<ServerState>();
  std::uint64_t now = nowMillis();
  // Takes the registry lock for one insertion and gives it back, so it is not held when
  // checkSessionProcesses runs.
  auto add = [&](std::string id, std::uint64_t seen, std::uint64_t pid) {
    SessionEntry e = session(std::move(id), 0, seen);
    e.pid = pid;
    Lock hold(state->registryLock);
    state->registry.sessions[e.id] = std::make_shared<const SessionEntry>(e);
  };
  // The process outweighs the age. "running" is 300 seconds stale but names this very process, so
  // it stays; the next was seen just now but its process is gone, so it goes. A pid of 0 names no
  // process, and those two entries are judged by age alone.
  add("running", now - 300000, static_cast<std::uint64_t>(getpid()));
  add("ended just now", now, static_cast<std::uint64_t>(ended));
  add("unnamed and stale", now - 300000, 0);
  add("unnamed and fresh", now, 0);
  EXPECT_EQ(checkSessionProcesses(*state), 2u);
  Lock hold(state->registryLock);
  std::vector<std::string> left;
  for (const auto& [id, entry] : state->registry.sessions) left.push_back(id);
  // Sorted so that the comparison does not depend on the order in which the registry holds its
  // sessions.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"running", "unnamed and fresh"}));
  // Two sessions were dropped in one pass, which counts as a single change.
  EXPECT_EQ(state->registry.changes, 1u);
}

TEST(SessionsList, AHelloNamingAnotherProcessSinceTheLookKeepsTheSession) {
  Registry registry;
  for (auto [id, pid] : {std::pair{"same", 7}, {"renamed", 9}}) {
    SessionEntry e = session(id, 0, 1);
    e.pid = pid;
    registry.sessions[e.id] = std::make_shared<const SessionEntry>(e);
  }
  // The list pairs each id with the process seen to have ended. An entry goes if it still names
  // that process: "same" has 7 on both sides. "renamed" now names 9, not 8, so it stays, and
  // "gone" is not in the registry and is passed over.
  EXPECT_EQ(dropEndedProcesses(registry, {{"same", 7}, {"renamed", 8}, {"gone", 3}}), 1u);
  // Listing at time 1, when the entry was last seen, keeps expiry from removing anything more.
  EXPECT_EQ(ids(listAt(registry, 1)), (std::vector<std::string>{"renamed"}));
}

TEST(SessionsList, EndedStatusWords) {
  // Case, surrounding spaces, and the choice and number of separators make no difference.
  for (std::string_view word : {"ended", "End", " exited ", "closed", "session-end", "Session End",
                                "session__end", "SESSION_END"}) {
    EXPECT_TRUE(isEndedStatus(word)) << word;
  }
  // The word must match as a whole: "ending" and "endless" merely begin like one that counts, and
  // "session-ended" is refused although "session-end" and "ended" are both accepted.
  for (std::string_view word :
       {"", "idle", "ending", "endless", "session", "session-ended", "working", "delivered"}) {
    EXPECT_FALSE(isEndedStatus(word)) << word;
  }
}

// Makes a run of a chosen size. The text carries the bytes, and the task serves as a label that
// shows which runs are left in a queue.
RunRequest runOf(std::size_t textBytes, std::string task = "") {
  return RunRequest{
      {"flow", nullptr}, {"task", std::move(task)}, {"text", std::string(textBytes, 't')}};
}

std::vector<std::string> queuedTasks(const Registry& registry, const std::string& session) {
  std::vector<std::string> tasks;
  // The queue must exist, since at() throws for a session without one.
  for (const RunRequest& run : registry.runQueues.at(session)) tasks.push_back(run["task"]);
  return tasks;
}

TEST(RunQueues, FiveRunsPerSessionTheOldestDroppedFirst) {
  Registry registry;
  // Dropping an old run is not a refusal: all seven calls report success, though runs 1 and 2 are
  // gone afterwards.
  for (int i = 1; i <= 7; ++i)
    EXPECT_EQ(queueRun(registry, "s", runOf(10, std::to_string(i))), std::nullopt);
  EXPECT_EQ(queuedTasks(registry, "s"), (std::vector<std::string>{"3", "4", "5", "6", "7"}));
}

TEST(RunQueues, ASessionThatIsNotLiveHoldsAMebibyteOfRuns) {
  Registry registry;
  registry.sessions["live"] = std::make_shared<const SessionEntry>(session("live", 0, 1));
  const std::size_t big = 600 * 1024;
  EXPECT_EQ(queueRun(registry, "waiting", runOf(big, "first")), std::nullopt);
  std::optional<std::string> refused = queueRun(registry, "waiting", runOf(big, "second"));
  ASSERT_TRUE(refused);
  // The count covers task and text: two texts of 614400 bytes plus "first" and "second", 5 + 6,
  // make 1228811. The null flow adds nothing.
  EXPECT_EQ(*refused, "The session is not live and its queued runs would hold " +
                          std::to_string(2 * big + 11) +
                          " bytes, more than 1048576; the run was not queued.");
  // A refusal leaves the queue as it was.
  EXPECT_EQ(queuedTasks(registry, "waiting"), (std::vector<std::string>{"first"}));
  // The flow counts as JSON; a live session's queue is bounded by its count alone.
  RunRequest withFlow = runOf(0);
  // This string alone has as many bytes as a session may queue, so the JSON around it takes the
  // run over the limit even with an empty queue.
  withFlow["flow"] = Json{{"files", std::string(maxQueuedBytesPerSession, 'f')}};
  EXPECT_TRUE(queueRun(registry, "other", withFlow));
  EXPECT_EQ(queueRun(registry, "live", runOf(big)), std::nullopt);
  EXPECT_EQ(queueRun(registry, "live", runOf(big)), std::nullopt);
  // Runs that the count rule drops make room.
  Registry full;
  // Five runs of 200 KiB make 1024000 bytes, under the limit of 1048576. A sixth would make
  // 1228800, but the count rule drops the oldest first, so the total stays at five runs.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(queueRun(full, "w", runOf(200 * 1024)), std::nullopt);
  EXPECT_EQ(queueRun(full, "w", runOf(200 * 1024)), std::nullopt);
}

TEST(RunQueues, AtMost32SessionsThatAreNotLiveHaveQueues) {
  Registry registry;
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(queueRun(registry, "w" + std::to_string(i), runOf(1)), std::nullopt) << i;
  }
  std::optional<std::string> refused = queueRun(registry, "one more", runOf(1));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            "The session is not live and 32 other sessions that are not live already have queued "
            "runs; the run was not queued.");
  // The refused session must not leave an empty queue behind.
  EXPECT_FALSE(registry.runQueues.contains("one more"));
  // A session with a queue still takes runs, a live one always, and a waiting session that
  // becomes live leaves room.
  EXPECT_EQ(queueRun(registry, "w0", runOf(1)), std::nullopt);
  // A live session is outside the limit, so it gets a queue while 32 others are waiting.
  registry.sessions["live"] = std::make_shared<const SessionEntry>(session("live", 0, 1));
  EXPECT_EQ(queueRun(registry, "live", runOf(1)), std::nullopt);
  // Once "w5" is live its queue no longer counts: 31 waiting sessions remain, and "one more"
  // becomes the 32nd.
  registry.sessions["w5"] = std::make_shared<const SessionEntry>(session("w5", 0, 1));
  EXPECT_EQ(queueRun(registry, "one more", runOf(1)), std::nullopt);
}

TEST(SessionsList, UiBridgeIsFreshForEightSeconds) {
  Registry registry;
  std::uint64_t now = 1'000'000;
  auto withBridge = [&](std::string id, std::uint64_t at) {
    SessionEntry e = session(std::move(id), 0, now);
    e.uiBridgeAt = at;
    registry.sessions[e.id] = std::make_shared<const SessionEntry>(e);
  };
  // The limit is inclusive: 8000 ms is still fresh and 8001 is not. A uiBridgeAt of 0 stands for a
  // bridge that was not seen.
  withBridge("fresh", now - 8000);
  withBridge("stale", now - 8001);
  withBridge("never", 0);
  Json list = listAt(registry, now);
  std::map<std::string, bool> bridge;
  for (const Json& item : list) bridge[item["id"]] = item["uiBridge"];
  EXPECT_EQ(bridge,
            (std::map<std::string, bool>{{"fresh", true}, {"never", false}, {"stale", false}}));
}

TEST(SessionsList, AWrittenListingGivesTheSameTextAsEncodingWhenListed) {
  std::uint64_t now = 1'000'000;
  // The values are hard to encode on purpose: a quote, a backslash, a newline, a control
  // character, multi-byte characters and a very large number must come out alike on both paths.
  SessionEntry plain = session("a\"\\\u00e9\n", 0.5, now);
  plain.label = "label \x01 \xF0\x9F\x98\x80";
  plain.model = "m";
  plain.cwd = "C:\\work";
  plain.client = "claude-code";
  plain.claimed = 1e300;
  plain.hookControlled = true;
  plain.isCli = true;
  // No bridge, a fresh one and a stale one. withListing is not given the time, so the uiBridge
  // value has to be settled when the list is made, even for an entry already written out.
  for (std::uint64_t bridgeAt : {std::uint64_t{0}, now - 10, now - 9000}) {
    plain.uiBridgeAt = bridgeAt;
    SessionEntry listed = withListing(plain);
    // Without a stored listing, both sides of the comparison below would be encoded the same way
    // and it would prove nothing.
    ASSERT_FALSE(listed.listing.empty());
    EXPECT_EQ(sessionsListText({&listed}, now), sessionsListText({&plain}, now)) << bridgeAt;
  }
}

TEST(Snapshot, NullOrNonObjectDocumentsPassUnchanged) {
  Registry registry;
  // With no document stored the snapshot is null, and a document that is not an object has no
  // place for sessions, so it comes back as it is.
  EXPECT_TRUE(snapshotAt(registry, 1).is_null());
  storeDocument(registry, Json(5));
  EXPECT_EQ(snapshotAt(registry, 1), Json(5));
  storeDocument(registry, Json(nullptr));
  EXPECT_TRUE(snapshotAt(registry, 1).is_null());
}

TEST(Snapshot, SavedChatsMergeAndAdoption) {
  test::TempDir home;
  // Points the home directory at an empty folder and unsets the other variables, so that nothing
  // in the real user's home can flow into the adopted entries. The folder is declared first and
  // therefore outlives the changed environment.
  test::ScopedEnvironment environment({{"HOME", home.path().string()},
                                       {"USERPROFILE", home.path().string()},
                                       {"CLAUDE_CONFIG_DIR", std::nullopt},
                                       {"LOCALAPPDATA", std::nullopt},
                                       {"APPDATA", std::nullopt}});
  Registry registry;
  editSavedChats(registry)["kept"] =
      savedChatFromJson(Json::parse(R"({"id":"kept","label":"registry"})"));
  editSavedChats(registry)["mine"] = savedChatFromJson(Json(5));
  // "kept" is also in the registry, whose label must win over the document's. In "chats" just the
  // positive numbers are claims, so zero, a negative number and the text "4" are not adopted.
  storeDocument(registry, Json::parse(R"({
    "savedChats": {"kept": {"label": "document"}, "new": {"label": "doc", "claimed": 2}},
    "chats": {"claimed": 3, "zero": 0, "negative": -1, "text": "4", "kept": 9},
    "other": [1]
  })"));
  Json snapshot = snapshotAt(registry, 1000);
  const Json& saved = snapshot["savedChats"];
  EXPECT_EQ(saved["kept"]["label"], "registry");
  // Adoption fills in the id and isCli, and the claim becomes a float, 2.0.
  EXPECT_EQ(saved["new"], Json::parse(R"({"claimed":2.0,"id":"new","isCli":false,"label":"doc"})"));
  EXPECT_EQ(saved["claimed"]["claimed"], 3.0);
  EXPECT_EQ(saved["mine"], Json(5));
  EXPECT_FALSE(saved.contains("zero") || saved.contains("negative") || saved.contains("text"));
  EXPECT_EQ(snapshot["other"], Json::parse("[1]"));
  EXPECT_EQ(snapshot["chats"]["text"], "4");
  // Adopted entries stay after the controller drops them; the stored document is unchanged, and
  // rendering changes nothing.
  EXPECT_TRUE(registry.savedChats->contains("new"));
  // The sessions go into the rendered text and not into the stored document.
  EXPECT_FALSE(registry.stateDocument->contains("sessions"));
  std::size_t kept = registry.savedChats->size();
  storeDocument(registry, Json::object());
  EXPECT_TRUE(snapshotAt(registry, 1000)["savedChats"].contains("new"));
  EXPECT_EQ(registry.savedChats->size(), kept);
}

TEST(Snapshot, TakenOutOfTheRegistryAndRenderedWithoutIt) {
  Registry registry;
  registry.sessions["s"] = std::make_shared<const SessionEntry>(session("s", 1, 1000));
  registry.sessions["old"] = std::make_shared<const SessionEntry>(session("old", 1, 0));
  storeDocument(registry, Json::parse(R"({"savedChats":{"d":{"id":"d"}}})"));
  // At 31000, "s" was seen exactly 30000 ms ago and just stays, while "old" is 31000 ms old and is
  // dropped.
  SnapshotSource source = takeSnapshotSource(registry, 31'000);
  // Expiry is the one change taking the source makes.
  EXPECT_FALSE(registry.sessions.contains("old"));
  // Later changes of the registry do not reach a source already taken.
  registry.sessions.clear();
  // The source shares the saved chats, so an edit must work on a copy while a source holds them;
  // otherwise "d" would vanish from the snapshot below.
  editSavedChats(registry).clear();
  registry.stateDocument = std::make_shared<const Json>(Json(1));
  TranscriptView transcripts;
  Json snapshot = *parseJson(renderSnapshot(source, transcripts));
  EXPECT_EQ(ids(snapshot["sessions"]), std::vector<std::string>{"s"});
  EXPECT_TRUE(snapshot["savedChats"].contains("d"));
}

TEST(Snapshot, AdoptionKeepsWhatTheRegistryGainedMeanwhile) {
  Registry registry;
  Json document = Json::parse(R"({"savedChats":{"a":{"label":"doc"}},"chats":{"a":1,"b":2}})");
  std::vector<ChatToAdopt> chats = chatsToAdopt(document, *registry.savedChats);
  // "a" stands in both savedChats and chats but is listed once, with the stored entry; "b" has a
  // claim alone.
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].id, "a");
  EXPECT_TRUE(chats[0].stored);
  EXPECT_EQ(chats[1].id, "b");
  EXPECT_EQ(chats[1].claim, 2);
  // A hello saved "a" while the entries were completed: its entry stays.
  editSavedChats(registry)["a"] = savedChatFromJson(Json::parse(R"({"id":"a","label":"hello"})"));
  // Adoption fills in missing ids and overwrites none: "b" is added, and "a" keeps the label
  // "hello".
  adoptChats(registry,
             {{"a", savedChatFromJson(Json::parse(R"({"label":"adopted"})"))}, {"b", SavedChat{}}});
  EXPECT_EQ((*registry.savedChats).at("a").label, "hello");
  EXPECT_TRUE(registry.savedChats->contains("b"));
}

// Entries as saved-chats.json and the controller's document hold them, odd ones included: each
// comes back as it was, and the fields take only the members of the type the server writes.
TEST(SavedChat, EveryEntryRoundTripsAsStored) {
  // The tests below pick rows 4 and 5 by index, so new rows belong at the end.
  const char* entries[] = {
      "5",
      "null",
      "[1,{\"a\":2}]",
      "{}",
      R"({"claimed":2,"cwd":7,"hookControlled":"true","id":["x"],"isCli":null,"own":{"k":[1]}})",
      (R"({"claimed":1.5,"client":"cli","cwd":"","desktopSessionId":"d","hookControlled":true,)"
       R"("id":"c","isCli":false,"label":"L","model":"m","transcriptPath":"/t"})"),
      R"({"claimed":null,"label":"","zzz":true})",
  };
  for (const char* text : entries) {
    Json value = Json::parse(text);
    EXPECT_EQ(dumpJson(savedChatJson(savedChatFromJson(value))), dumpJson(value)) << text;
  }

  SavedChat odd = savedChatFromJson(Json::parse(entries[4]));
  // Each of these members has another type than its field takes, even the claim, which is a whole
  // number and not a float. The fields stay empty, yet storedClaim still reads the 2, and hasIsCli
  // sees the null member.
  EXPECT_FALSE(odd.cwd || odd.hookControlled || odd.id || odd.isCli || odd.claimed);
  EXPECT_EQ(storedClaim(odd), 2);
  EXPECT_TRUE(hasIsCli(odd));
  // A field that is set replaces the stored member of another type.
  odd.cwd = "/w";
  // Infinity has no form in JSON: it is written as null and read as a claim of 0.
  odd.claimed = INFINITY;
  EXPECT_EQ(dumpJson(savedChatJson(odd)),
            R"({"claimed":null,"cwd":"/w","hookControlled":"true","id":["x"],"isCli":null,)"
            R"("own":{"k":[1]}})");
  EXPECT_EQ(storedClaim(odd), 0);

  SavedChat full = savedChatFromJson(Json::parse(entries[5]));
  EXPECT_EQ(full.client, "cli");
  EXPECT_EQ(full.claimed, 1.5);
  EXPECT_EQ(full.isCli, false);
  // Every member had the type its field takes, so none is left over.
  EXPECT_TRUE(full.others.empty());
  // Equal as the file holds them: a whole number equals the same float.
  EXPECT_EQ(savedChatFromJson(Json::parse(R"({"claimed":2})")),
            savedChatFromJson(Json::parse(R"({"claimed":2.0})")));
  // An entry that is not an object must stay distinct from an empty one, or the stored 5 could be
  // taken for no data.
  EXPECT_FALSE(savedChatFromJson(Json(5)) == SavedChat{});
}

TEST(ChatLog, KeepsTheLastTwoHundredItems) {
  Registry registry;
  // One more than the limit, so exactly the first item falls out and the log runs from 2 to 201.
  for (int i = 1; i <= 201; ++i) appendChatLog(registry, "c", Json{{"n", i}});
  ASSERT_EQ(registry.chatLogs["c"].size(), 200u);
  EXPECT_EQ(registry.chatLogs["c"].front()["n"], 2);
  EXPECT_EQ(registry.chatLogs["c"].back()["n"], 201);
}

TEST(HelloChange, ComparesOnlyTheShownFields) {
  SessionEntry before = session("s", 1, 0);
  SessionEntry after = before;
  // These four may change with every hello without counting as a change.
  after.cwd = "/x";
  after.transcriptPath = "/t";
  after.uiBridgeAt = 5;
  after.lastSeenAt = 9;
  EXPECT_FALSE(sessionChanged(&before, after));
  // A null pointer stands for a session that was not known before, which counts as changed.
  EXPECT_TRUE(sessionChanged(nullptr, after));
  // An entry without isCli is listed as false, yet setting it to false is still a change.
  after.isCli = false;
  EXPECT_TRUE(sessionChanged(&before, after));
  SessionEntry nan = session("s", std::nan(""), 0);
  // NaN is not equal to itself, so an entry with a NaN activity counts as changed even against
  // itself.
  EXPECT_TRUE(sessionChanged(&nan, nan));
}

TEST(DirectMessage, FormsOfTheMessage) {
  Json host = Json::parse(R"({"chat":"11111111-2222-3333-4444-555555555555"})");
  auto read = [&](std::string op) { return readDirectMessage(Json::parse(op), host); };
  EXPECT_TRUE(isCanonicalUuid("0123ABCD-4567-89ab-cdef-0123456789ab"));
  EXPECT_FALSE(isCanonicalUuid("0123ABCD-4567-89ab-cdef-0123456789a"));
  EXPECT_FALSE(isCanonicalUuid("0123ABCD+4567-89ab-cdef-0123456789ab"));
  // The session is the host's own chat, so there is no message to deliver.
  EXPECT_FALSE(read(R"({"op":"say","session":"11111111-2222-3333-4444-555555555555","text":"x"})"));
  auto filesOnly = read(
      R"({"op":"say","session":"aaaaaaaa-2222-3333-4444-555555555555","text":" ","files":["/f"]})");
  ASSERT_TRUE(filesOnly);
  // A blank text adds nothing to the message, which then consists of the file note alone, and the
  // shown text is empty.
  EXPECT_EQ(filesOnly->message,
            "\n\nAttached files (open each with the Read tool, which shows images too):\n- /f");
  EXPECT_EQ(filesOnly->shown, "");
  std::string many =
      R"({"op":"say","session":"aaaaaaaa-2222-3333-4444-555555555555","text":"t","files":[)";
  // Writes the names /f0 to /f20, 21 files, with a comma before each but the first. Twenty are
  // taken, so the last name must be missing from the message.
  for (int i = 0; i < 21; ++i) many += (i ? ",\"/f" : "\"/f") + std::to_string(i) + "\"";
  auto twenty = read(many + "]}");
  ASSERT_TRUE(twenty);
  EXPECT_EQ(twenty->files, 20u);
  EXPECT_EQ(twenty->message.find("/f20"), std::string::npos);
  // Naming either of these as the recipient leaves the text as it is, with nothing added in front.
  for (std::string name : {"Claude", "Main agent"}) {
    auto plain = read(
        R"({"op":"say","session":"aaaaaaaa-2222-3333-4444-555555555555","text":"t","to":{"name":")" +
        name + "\"}}");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->message, "t");
  }
  EXPECT_TRUE(isClaudeClient("claude-desktop"));
  EXPECT_TRUE(isClaudeClient("cli"));
  EXPECT_TRUE(isClaudeClient("sdk-py"));
  EXPECT_FALSE(isClaudeClient("cursor"));
  // "cli" has to match as a whole word: "clip" merely starts with it.
  EXPECT_FALSE(isClaudeClient("clip"));
}

}  // namespace
}  // namespace corvane
