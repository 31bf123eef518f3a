// Claude Code sessions that run without Corvane's hooks, found through the CLI's sessions folder:
// with the real CLI in a pseudo-terminal against the fake Messages API, and with a fake folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "claude_cli.h"
#include "claude_terminal.h"
#include "fake_messages_api.h"
#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json stateOf(const StartedServer& server) {
  Response response = get(server, "/api/state");
  EXPECT_EQ(response.status, 200);
  json parsed = json::parse(response.body, nullptr, false);
  return parsed.is_object() ? parsed["state"] : json();
}

// The listed session with the id, or null.
json listed(const json& state, std::string_view id) {
  if (!state.is_object() || !state["sessions"].is_array()) return {};
  for (const json& session : state["sessions"]) {
    if (session["id"] == id) return session;
  }
  return {};
}

// A throwaway Claude Code configuration folder with a sessions folder whose records name live
// processes of the test: servers it started (under Wine their Windows ids are what the server
// sees).
class FakeClaudeConfig {
 public:
  FakeClaudeConfig() { fs::create_directories(sessions()); }
  fs::path config() const { return dir_.path() / "claude"; }
  fs::path sessions() const { return config() / "sessions"; }
  void record(std::uint64_t pid, const json& fields) const {
    json record = {{"pid", pid},          {"cwd", "/w/project"}, {"kind", "interactive"},
                   {"entrypoint", "cli"}, {"name", "project-1"}, {"startedAt", 1}};
    record.update(fields);
    writeFile(sessions() / (std::to_string(pid) + ".json"), record.dump());
  }
  void remove(std::uint64_t pid) const { fs::remove(sessions() / (std::to_string(pid) + ".json")); }
  // The transcript where the CLI writes it for a session in /w/project.
  fs::path transcript(const std::string& id) const {
    fs::path path = config() / "projects" / "-w-project" / (id + ".jsonl");
    fs::create_directories(path.parent_path());
    return path;
  }

 private:
  TempDir dir_;
};

StartedServer serverWith(const FakeClaudeConfig& claude, std::string_view openChat) {
  StartedServer server =
      startServer({.environment = {{"CLAUDE_CONFIG_DIR", claude.config().string()}}});
  json document = {{"convo", {{"chat", openChat}, {"items", json::array()}, {"note", ""}}}};
  EXPECT_EQ(post(server, "/api/state", json{{"state", document}}.dump()).status, 204);
  return server;
}

TEST(SessionsFolder, ASessionWithoutHooksIsListedLiveWithItsStateAndConversation) {
  FakeClaudeConfig claude;
  StartedServer server = serverWith(claude, "s1");
  std::uint64_t self = static_cast<std::uint64_t>(server.process->pid());
  writeFile(claude.transcript("s1"),
            R"({"type":"user","message":{"role":"user","content":"hello from the terminal"},)"
            R"("timestamp":"2027-01-04T07:00:04.622Z"})"
            "\n"
            R"({"type":"assistant","message":{"id":"m1","role":"assistant",)"
            R"("content":[{"type":"text","text":"Hi."}]},"timestamp":"2027-01-04T07:00:05.622Z"})"
            "\n");
  claude.record(self,
                {{"sessionId", "s1"}, {"status", "waiting"}, {"waitingFor", "permission prompt"}});
  json state;
  ASSERT_TRUE(
      waitUntil([&] { return !listed(state = stateOf(server), "s1").is_null(); }, 10s, 100ms))
      << state.dump();
  json session = listed(state, "s1");
  EXPECT_EQ(session["connected"], false);
  EXPECT_EQ(session["state"], "needs-input");
  EXPECT_EQ(session["waitingFor"], "permission prompt");
  EXPECT_EQ(session["pid"], self);
  EXPECT_EQ(session["cwd"], "/w/project");
  EXPECT_EQ(session["label"], "project-1");
  EXPECT_EQ(session["isCli"], true);
  json items = state["convo"]["items"];
  ASSERT_EQ(items.size(), 2u) << state["convo"].dump();
  EXPECT_EQ(items[0]["text"], "hello from the terminal");
  EXPECT_EQ(items[1]["text"], "Hi.");

  // Its state follows the record within a look (2 s).
  claude.record(self, {{"sessionId", "s1"}, {"status", "busy"}});
  EXPECT_TRUE(
      waitUntil([&] { return listed(stateOf(server), "s1")["state"] == "working"; }, 6s, 100ms));
  EXPECT_FALSE(listed(stateOf(server), "s1").contains("waitingFor"));

  // Not connected, it takes no queued runs: it is reached as an idle chat is.
  Response queued = post(server, "/api/deliver", R"({"to":"s1","task":"t","text":"t"})");
  EXPECT_EQ(json::parse(queued.body)["isLive"], false) << queued.body;

  // The hooks connect it: one row, connected, its hello's label winning, the record's state kept.
  ASSERT_EQ(post(server, "/api/hello",
                 R"({"id":"s1","label":"from the hook","hookControlled":true,"client":"cli"})")
                .status,
            200);
  state = stateOf(server);
  ASSERT_EQ(state["sessions"].size(), 1u) << state["sessions"].dump();
  session = state["sessions"][0];
  EXPECT_FALSE(session.contains("connected")) << session.dump();
  EXPECT_EQ(session["label"], "from the hook");
  EXPECT_EQ(session["state"], "working");
  EXPECT_EQ(session["pid"], self);
  claude.record(self, {{"sessionId", "s1"}, {"status", "idle"}});
  EXPECT_TRUE(
      waitUntil([&] { return listed(stateOf(server), "s1")["state"] == "idle"; }, 6s, 100ms));
  EXPECT_EQ(stateOf(server)["sessions"].size(), 1u);
}

TEST(SessionsFolder, ClearMovesTheRowAndAnEndedSessionLeaves) {
  FakeClaudeConfig claude;
  StartedServer server = serverWith(claude, "after-clear");
  StartedServer second = startServer();
  std::uint64_t self = static_cast<std::uint64_t>(server.process->pid());
  std::uint64_t other = static_cast<std::uint64_t>(second.process->pid());
  claude.record(self, {{"sessionId", "before-clear"}, {"status", "idle"}});
  claude.record(other, {{"sessionId", "other"}, {"status", "busy"}});
  // A record left by a process that no longer runs is not listed.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  claude.record(static_cast<std::uint64_t>(gone), {{"sessionId", "crashed"}});
  ASSERT_TRUE(waitUntil([&] { return stateOf(server)["sessions"].size() == 2; }, 10s, 100ms))
      << stateOf(server).dump();
  EXPECT_TRUE(listed(stateOf(server), "crashed").is_null());

  // /clear: the same process goes on with a new session id.
  claude.record(self, {{"sessionId", "after-clear"}, {"status", "idle"}});
  ASSERT_TRUE(
      waitUntil([&] { return !listed(stateOf(server), "after-clear").is_null(); }, 6s, 100ms));
  json state = stateOf(server);
  EXPECT_TRUE(listed(state, "before-clear").is_null()) << state["sessions"].dump();
  EXPECT_EQ(state["sessions"].size(), 2u);

  // A session whose CLI ended (its record removed) leaves the list.
  claude.remove(other);
  EXPECT_TRUE(waitUntil([&] { return listed(stateOf(server), "other").is_null(); }, 6s, 100ms));
  EXPECT_EQ(stateOf(server)["sessions"].size(), 1u);
}

TEST(SessionsFolder, ALongChatLoadsItsEarlierItemsInPages) {
  FakeClaudeConfig claude;
  StartedServer server = serverWith(claude, "long");
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text += R"({"type":"user","message":{"role":"user","content":"turn )" + std::to_string(i) +
            R"("},"timestamp":"2027-01-04T07:00:04.622Z"})" + "\n";
  }
  writeFile(claude.transcript("long"), text);
  claude.record(static_cast<std::uint64_t>(server.process->pid()), {{"sessionId", "long"}});
  json convo;
  ASSERT_TRUE(waitUntil([&] { return (convo = stateOf(server)["convo"])["items"].size() == 120; },
                        10s, 100ms))
      << convo.dump();
  EXPECT_EQ(convo["items"][0]["text"], "turn 180");
  // The tail says that earlier items exist without reading them all.
  EXPECT_EQ(convo["earlierMore"], true);
  auto page = [&](std::size_t shown) {
    json op = {{"op", {{"op", "earlier-items"}, {"session", "long"}, {"shown", shown}}}};
    Response answer = post(server, "/api/op", op.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body, nullptr, false);
  };
  json first = page(120);
  ASSERT_EQ(first["items"].size(), 120u) << first.dump().substr(0, 300);
  EXPECT_EQ(first["items"][0]["text"], "turn 60");
  EXPECT_EQ(first["items"][119]["text"], "turn 179");
  EXPECT_EQ(first["earlier"], 60);
  EXPECT_EQ(first["earlierMore"], false);
  json last = page(240);
  ASSERT_EQ(last["items"].size(), 60u);
  EXPECT_EQ(last["items"][0]["text"], "turn 0");
  EXPECT_EQ(last["earlier"], 0);
  EXPECT_TRUE(page(300)["items"].empty());
  Response refused = post(server, "/api/op", R"({"op":{"op":"earlier-items"}})");
  EXPECT_EQ(refused.status, 400);
}

// The real CLI, interactive in a pseudo-terminal and without Corvane's hooks: listed live, not
// connected, with its state as it changes, its conversation, and a new row after /clear.
TEST(SessionsFolder, AnInteractiveCliWithoutHooksIsListedWithItsState) {
  CORVANE_REQUIRE_CLAUDE_CLI();
  if (serverIsWindowsBuild()) GTEST_SKIP() << "the Claude Code CLI here is the Linux one";
  FakeMessagesApi api;
  ClaudeSandbox claude(api);
  api.keepQueueForToolRequests();
  StartedServer server =
      startServer({.environment = {{"CLAUDE_CONFIG_DIR", claude.configDir().string()}}});
  fs::path folder = claude.folder("project");
  ClaudeTerminal terminal(claude, folder, {"--permission-mode", "default"});
  if (!terminal.started()) GTEST_SKIP() << "no pseudo-terminal can be had here";
  std::uint64_t pid = static_cast<std::uint64_t>(terminal.pid());
  json document = {{"convo", {{"chat", ""}, {"items", json::array()}, {"note", ""}}}};
  ASSERT_EQ(post(server, "/api/state", json{{"state", document}}.dump()).status, 204);
  auto session = [&] {
    json state = stateOf(server);
    if (!state.is_object() || !state["sessions"].is_array()) return json();
    for (const json& entry : state["sessions"]) {
      if (entry["pid"] == pid) return entry;
    }
    return json();
  };
  json found;
  ASSERT_TRUE(waitUntil([&] { return (found = session()).is_object(); }, 60s, 200ms))
      << terminal.screen();
  EXPECT_EQ(found["connected"], false);
  EXPECT_EQ(found["state"], "idle");
  EXPECT_EQ(found["cwd"], folder.string());
  EXPECT_EQ(found["isCli"], true);
  std::string id = found["id"];

  // A turn: working while the model answers, then needs input at a permission prompt.
  api.hold();
  api.enqueue(FakeReply::toolCall("Bash", {{"command", "touch needs-permission.txt"}}));
  terminal.type("make the file\r");
  EXPECT_TRUE(waitUntil([&] { return session()["state"] == "working"; }, 30s, 100ms))
      << session().dump() << terminal.screen();
  api.release();
  EXPECT_TRUE(waitUntil([&] { return session()["state"] == "needs-input"; }, 30s, 100ms))
      << session().dump() << terminal.screen();
  EXPECT_EQ(session()["waitingFor"], "permission prompt");

  // Opened, its conversation comes from its transcript.
  document["convo"]["chat"] = id;
  ASSERT_EQ(post(server, "/api/state", json{{"state", document}}.dump()).status, 204);
  json items = stateOf(server)["convo"]["items"];
  ASSERT_FALSE(items.empty()) << stateOf(server)["convo"].dump();
  EXPECT_EQ(items[0]["kind"], "user");
  EXPECT_EQ(items[0]["text"], "make the file");

  // Refused, the turn ends; /clear goes on with another id in the same row.
  terminal.type("\x1b");
  EXPECT_TRUE(waitUntil([&] { return session()["state"] == "idle"; }, 30s, 100ms))
      << session().dump() << terminal.screen();
  // Compacted, the chat shows a folded marker, not the summary as the person's words.
  api.enqueue(FakeReply::text("Summary: the person asked for a file."));
  terminal.type("/compact\r");
  auto marker = [&] {
    json convo = stateOf(server)["convo"];
    for (const json& item : convo["items"]) {
      if (item["kind"] == "marker" && item["text"] == "conversation compacted") return item;
    }
    return json();
  };
  json compacted;
  EXPECT_TRUE(waitUntil([&] { return (compacted = marker()).is_object(); }, 30s, 200ms))
      << stateOf(server)["convo"].dump() << terminal.screen();
  ASSERT_TRUE(compacted.is_object());
  EXPECT_NE(compacted.value("detail", "").find("Summary: the person asked"), std::string::npos)
      << compacted.dump();
  json convo = stateOf(server)["convo"];
  for (const json& item : convo["items"]) {
    if (item["kind"] == "user") {
      EXPECT_EQ(item["text"], "make the file") << item.dump();
    }
  }
  EXPECT_TRUE(waitUntil([&] { return session()["state"] == "idle"; }, 30s, 100ms));
  terminal.type("/clear\r");
  EXPECT_TRUE(waitUntil([&] { return session()["id"] != id; }, 30s, 100ms)) << terminal.screen();
  json state = stateOf(server);
  EXPECT_TRUE(listed(state, id).is_null()) << state["sessions"].dump();
  EXPECT_EQ(state["sessions"].size(), 1u);

  // Ended, it leaves the list.
  terminal.end();
  EXPECT_TRUE(waitUntil([&] { return stateOf(server)["sessions"].empty(); }, 10s, 100ms));
}

}  // namespace
}  // namespace corvane::test
