// The Windows server's command-line limit: a prompt that would make `claude --resume` longer than
// a Windows command line may be is refused before the run with a clear reply instead of being cut
// (which Wine does silently). Runs against the Windows server under Wine, with a stand-in
// claude.exe.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "harness.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* chatId = "0123abcd-4567-89ab-cdef-0123456789ab";
// The longest command line Windows starts a program with, its terminating null included.
constexpr std::size_t windowsLineLimit = 32767;

// The chat log's replies (the "text" items), oldest first.
std::vector<std::string> replies(const StartedServer& server) {
  std::vector<std::string> texts;
  json state = json::parse(get(server, "/api/state").body)["state"];
  for (const json& item : state["convo"]["items"]) {
    if (item["kind"] == "text") texts.push_back(item["text"].get<std::string>());
  }
  return texts;
}

// A message of `plain` letters and `quotes` double quotes: the server takes the first 20000
// characters of a message, and each double quote takes two on the command line (\").
std::string message(std::size_t plain, std::size_t quotes) {
  return std::string(plain, 'p') + std::string(quotes, '"');
}

// Says `text` to the idle Claude chat and gives the reply the server records for it, or, when the
// server refuses the message, the refusal's status and text.
std::optional<std::string> say(const StartedServer& server, const std::string& text) {
  std::size_t before = replies(server).size();
  json op = {{"op", {{"op", "say"}, {"session", chatId}, {"text", text}}}};
  Response answer = post(server, "/api/op", op.dump());
  if (answer.status != 204) return std::to_string(answer.status) + " " + answer.body;
  if (!waitUntil([&] { return replies(server).size() > before; }, 60s, 50ms)) return std::nullopt;
  return replies(server).back();
}

std::string refusal(std::size_t lineLength) {
  return "413 The message is too long to be passed to Claude Code: the command line would be " +
         std::to_string(lineLength) +
         " characters long, more than Windows' limit of 32767. Shorten it or attach the text as "
         "a file.";
}

TEST(WindowsCommandLine, APromptBeyondTheLimitIsRefusedWithAReplyNotCut) {
  if (!serverIsWindowsBuild()) {
    GTEST_SKIP() << "Windows' command-line limit: runs against the Windows server under Wine";
  }
  fs::path fake = wineHelper("corvane_wine_fake_claude.exe");
  ASSERT_TRUE(fs::exists(fake)) << fake;
  auto server = startServer();
  // The server runs <USERPROFILE>\.local\bin\claude.exe when it is there.
  fs::create_directories(server.home() / ".local" / "bin");
  fs::copy_file(fake, server.home() / ".local" / "bin" / "claude.exe");
  post(server, "/api/state",
       R"({"state":{"savedChats":{")" + std::string(chatId) +
           R"(":{"client":"Claude-VSCode"}},"convo":{"chat":")" + chatId + R"("}}})");

  // A short prompt runs: the stand-in answers with what it got.
  std::optional<std::string> ran = say(server, message(5, 0));
  ASSERT_TRUE(ran) << "no reply to a short prompt";
  std::smatch words;
  ASSERT_TRUE(std::regex_match(
      *ran, words,
      std::regex("prompt of 5 characters \\(0 quotes\\) in a command line of ([0-9]+)")))
      << *ran;
  // The program, the other arguments and the spaces between them.
  std::size_t others = std::stoul(words[1]) - 5;
  ASSERT_LT(others, 1000u);

  // 20000 double quotes quote to 40002 characters: refused, with the length it would have had,
  // and nothing recorded for it.
  constexpr std::size_t most = 20000;
  EXPECT_EQ(say(server, message(0, most)), refusal(others + 2 + 2 * most));
  EXPECT_EQ(replies(server).size(), 1u);

  // The longest line that fits (32766 characters and the null) reaches the program whole; one
  // character more is refused.
  std::size_t quotes = windowsLineLimit - 1 - others - 2 - most;
  EXPECT_EQ(say(server, message(most - quotes, quotes)),
            "prompt of 20000 characters (" + std::to_string(quotes) +
                " quotes) in a command line of " + std::to_string(windowsLineLimit - 1));
  EXPECT_EQ(say(server, message(most - quotes - 1, quotes + 1)), refusal(windowsLineLimit));
}

}  // namespace
}  // namespace corvane::test
