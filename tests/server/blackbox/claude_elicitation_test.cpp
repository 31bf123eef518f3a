// An MCP server's form (an elicitation) answered from the page, with the real Claude Code CLI
// against the fake Messages API and a real MCP server (tests/support/elicit_mcp_server.mjs): the
// model calls the server's tool, the server asks the CLI for a form, the CLI's Elicitation hook
// (the connector) holds the ask on the Corvane server, and POST /api/answer fills the form or
// declines it. The MCP server logs what it got, and the model reads it in the tool's result.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "claude_cli.h"
#include "claude_install.h"
#include "claude_terminal.h"
#include "fake_messages_api.h"
#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path mcpServerScript = fs::path(__FILE__).parent_path().parent_path().parent_path() /
                                 "support" / "elicit_mcp_server.mjs";
// The server's name in the CLI's MCP configuration, and so in the tool's name.
constexpr const char* mcpServerName = "elicit";
constexpr const char* mcpTool = "mcp__elicit__ask_name";

// What elicit_mcp_server.mjs asks.
const json formSchema = {
    {"type", "object"},
    {"properties", {{"name", {{"type", "string"}, {"description", "The name to greet"}}}}},
    {"required", {"name"}}};
constexpr const char* formMessage = "What name should the greeting use?";

// The MCP configuration for `--mcp-config`: the test server, logging to `log`.
fs::path writeMcpConfig(const fs::path& folder, const fs::path& log) {
  json config = {{"mcpServers",
                  {{mcpServerName,
                    {{"type", "stdio"},
                     {"command", "node"},
                     {"args", {mcpServerScript.string()}},
                     {"env", {{"ELICIT_MCP_LOG", log.string()}}}}}}}};
  fs::path file = folder / "mcp.json";
  writeFile(file, config.dump());
  return file;
}

// The messages the MCP server received, one JSON value each.
std::vector<json> mcpLog(const fs::path& log) {
  return fs::exists(log) ? readJsonLines(log) : std::vector<json>();
}

// The client's answer to the server's elicitation/create request (an answer with the id the
// server gave it), or null.
json formAnswer(const fs::path& log) {
  for (const json& message : mcpLog(log)) {
    if (!message.contains("method") && message.value("id", json()).is_string() &&
        message["id"].get<std::string>().starts_with("form-")) {
      return message;
    }
  }
  return nullptr;
}

// Whether a request of the conversation (one offering tools) holds the text in its messages: the
// interactive CLI may put a note of its own after the tool's result.
bool modelRead(const FakeMessagesApi& api, std::string_view text) {
  for (const json& body : api.messageBodies()) {
    if (body.contains("tools") && !body["tools"].empty() && body.contains("messages") &&
        body["messages"].dump().find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The last message of each request, cut short, for a failure's message.
std::string lastMessages(const FakeMessagesApi& api) {
  std::string text;
  for (const json& body : api.messageBodies()) {
    if (body.contains("messages") && !body["messages"].empty()) {
      text += body["messages"].back().dump().substr(0, 400) + "\n";
    }
  }
  return text;
}

// A run of the CLI that calls the MCP tool: the install served, the model's tool call and its
// "Greeted." after it scripted (side requests left to the default reply), and the CLI's
// arguments for the MCP server and the prompt.
struct FormRun {
  FakeMessagesApi api;
  ClaudeSandbox claude{api};
  Install install{claude};
  fs::path folder = claude.folder("project");
  fs::path log = folder / "mcp-log.jsonl";
  std::vector<std::string> arguments = {"--mcp-config",
                                        writeMcpConfig(folder, log).string(),
                                        "--strict-mcp-config",
                                        "--allowedTools",
                                        mcpTool,
                                        "--",
                                        "greet someone"};

  FormRun() {
    install.serve();
    api.keepQueueForToolRequests();
    api.enqueue(FakeReply::toolCall(mcpTool, json::object()));
    api.setDefaultReply(FakeReply::text("Greeted."));
  }
};

class ClaudeElicitation : public testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_CLAUDE_CLI();
    if (serverIsWindowsBuild()) GTEST_SKIP() << "runs the Linux install, not the Windows server";
  }

  // The session's ask once it shows (null when `over` says the run ended first), checked as the
  // MCP server's form: its message and schema, after a client that said it takes forms.
  template <typename Over>
  static json pendingForm(const Install& install, const fs::path& log, Over over) {
    json ask;
    waitUntil(
        [&] {
          json session = install.session();
          ask = session.is_object() && session.contains("ask") ? session["ask"] : json();
          return ask.is_object() || over();
        },
        60s, 20ms);
    EXPECT_TRUE(ask.is_object()) << "no ask; the hook log: " << json(install.logLines()).dump()
                                 << "\nthe MCP log: " << json(mcpLog(log)).dump();
    if (!ask.is_object()) return nullptr;
    json initialize;
    for (const json& message : mcpLog(log)) {
      if (message.value("method", "") == "initialize") initialize = message;
    }
    EXPECT_TRUE(initialize.is_object() &&
                initialize["params"]["capabilities"].contains("elicitation"))
        << json(mcpLog(log)).dump();
    EXPECT_EQ(ask["kind"], "elicitation");
    EXPECT_EQ(ask["tool"], mcpServerName);
    EXPECT_EQ(ask["summary"], formMessage);
    // The page builds the form from these.
    EXPECT_EQ(ask["input"]["server"], mcpServerName);
    EXPECT_EQ(ask["input"]["message"], formMessage);
    EXPECT_EQ(ask["input"]["mode"], "form");
    EXPECT_EQ(ask["input"]["schema"], formSchema) << ask.dump();
    return ask;
  }

  // The MCP server got `received` for its form, and the model read the server's words on it as
  // the tool's result.
  static void expectFormAnswered(const FakeMessagesApi& api, const fs::path& log,
                                 const json& received) {
    json answer;
    EXPECT_TRUE(waitUntil([&] { return (answer = formAnswer(log)).is_object(); }, 10s))
        << json(mcpLog(log)).dump();
    EXPECT_EQ(answer["result"], received) << answer.dump();
    std::string result = json("form answered: " + received.dump()).dump();
    result = result.substr(1, result.size() - 2);
    EXPECT_TRUE(waitUntil([&] { return modelRead(api, result); }, 10s))
        << result << "\nthe last messages:\n"
        << lastMessages(api);
  }

  // How many runs of the connector printed a decision of the page.
  static int hookAnswers(const Install& install) {
    int answers = 0;
    for (const std::string& line : install.logLines()) {
      answers += line.find(" ask: allow") != line.npos || line.find(" ask: deny") != line.npos;
    }
    return answers;
  }
};

// A print-mode run followed on the page: the form shows as the session's ask with its message
// and schema; the page's values are what the MCP server gets and the model reads, and a decline
// from the page reaches both as a decline.
TEST_F(ClaudeElicitation, AnMcpFormIsFilledOrDeclinedFromThePage) {
  // A headless run waits for the page only when whoever started it says a person follows it.
  ScopedEnvironment followed({{"CORVANE_ASK_FROM_PAGE", std::string("1")}});
  struct Case {
    json answer;
    json received;  // the CLI's answer to the MCP server's request
  };
  const Case cases[] = {
      {{{"decision", "allow"}, {"answers", {{"name", "Ada Lovelace"}}}},
       {{"action", "accept"}, {"content", {{"name", "Ada Lovelace"}}}}},
      {{{"decision", "deny"}}, {{"action", "decline"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    FormRun form;
    // Plain references: lambdas cannot capture structured bindings in every compiler here.
    FakeMessagesApi& api = form.api;
    ClaudeSandbox& claude = form.claude;
    Install& install = form.install;
    const fs::path& folder = form.folder;
    const fs::path& log = form.log;
    const std::vector<std::string>& cliArguments = form.arguments;
    std::vector<std::string> arguments = {"-p", "--output-format", "json"};
    arguments.insert(arguments.end(), cliArguments.begin(), cliArguments.end());
    std::future<ClaudeRun> run =
        std::async(std::launch::async, [&] { return claude.run(arguments, folder, 90s); });
    json ask =
        pendingForm(install, log, [&] { return run.wait_for(0s) == std::future_status::ready; });
    ASSERT_TRUE(ask.is_object());

    Response answered = install.answer(ask, c.answer);
    EXPECT_EQ(answered.status, 200) << answered.body;
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    ClaudeRun done = run.get();
    EXPECT_EQ(done.exitStatus, 0) << done.errors;
    EXPECT_NE(done.output.find("Greeted."), std::string::npos) << done.output;
    EXPECT_FALSE(install.session().contains("ask"));

    expectFormAnswered(api, log, c.received);
    EXPECT_EQ(hookAnswers(install), 1) << json(install.logLines()).dump();
  }
}

// An interactive session. While the hook holds the ask the CLI draws no form of its own (it draws
// one only once the Elicitation hook has returned with no answer): the page's answer is the
// form's, which the MCP server gets and the model reads. Escape at the terminal meanwhile
// interrupts the turn: the MCP server's request is cancelled, the page's ask closes within a
// second, and the page's late answer is too late.
TEST_F(ClaudeElicitation, AnInteractiveSessionsFormIsFilledFromThePageOrCancelledAtTheTerminal) {
  for (bool fromPage : {true, false}) {
    SCOPED_TRACE(fromPage ? "the page" : "the terminal");
    FormRun form;
    FakeMessagesApi& api = form.api;
    Install& install = form.install;
    const fs::path& log = form.log;
    ClaudeTerminal terminal(form.claude, form.folder, form.arguments);
    if (!terminal.started()) GTEST_SKIP() << "no pseudo-terminal can be had here";
    json ask = pendingForm(install, log, [] { return false; });
    ASSERT_TRUE(ask.is_object()) << terminal.screen();
    if (fromPage) {
      Response answered =
          install.answer(ask, {{"decision", "allow"}, {"answers", {{"name", "Grace Hopper"}}}});
      EXPECT_EQ(answered.status, 200) << answered.body;
      expectFormAnswered(api, log, {{"action", "accept"}, {"content", {{"name", "Grace Hopper"}}}});
      EXPECT_TRUE(waitUntil([&] { return terminal.shows("Greeted."); }, 20s)) << terminal.screen();
      EXPECT_FALSE(install.session().contains("ask"));
      EXPECT_EQ(hookAnswers(install), 1) << json(install.logLines()).dump();
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    terminal.type("\x1b");
    bool closed = waitUntil([&] { return !install.session().contains("ask"); }, 5s, 20ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(closed) << terminal.screen();
    EXPECT_LT(took, 1s);
    json cancelled;
    EXPECT_TRUE(waitUntil([&] { return (cancelled = formAnswer(log)).is_object(); }, 10s))
        << json(mcpLog(log)).dump();
    EXPECT_EQ(cancelled["result"], json({{"action", "cancel"}})) << cancelled.dump();
    Response late = install.answer(ask, {{"decision", "deny"}});
    EXPECT_EQ(late.status, 409) << late.body;
    EXPECT_EQ(late.body, "already answered");
    EXPECT_EQ(hookAnswers(install), 0) << json(install.logLines()).dump();
  }
}

}  // namespace
}  // namespace corvane::test
