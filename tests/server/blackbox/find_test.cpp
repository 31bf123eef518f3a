// GET /api/find: the chats whose conversation holds the query's words, live and saved, found from
// the server's index of their texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string claudeLine(std::string_view type, std::string_view text) {
  return json{{"type", type}, {"message", {{"role", type}, {"content", text}}}}.dump() + "\n";
}

json found(const StartedServer& server, std::string_view query) {
  Response response = get(server, "/api/find?q=" + std::string(query));
  EXPECT_EQ(response.status, 200) << response.body;
  return response.status == 200 ? json::parse(response.body)["chats"] : json::array();
}

TEST(Find, FindsLiveAndSavedChatsByEveryWordOfTheirConversationAsTheyGrow) {
  auto server = startServer();
  fs::path live = server.dir->path() / "live.jsonl";
  writeFile(live, claudeLine("user", "Make the Parser faster") +
                      claudeLine("assistant", "It reads each header once now."));
  ASSERT_EQ(post(server, "/api/hello",
                 json{{"id", "live-1"}, {"label", "a"}, {"transcriptPath", live.string()}}.dump())
                .status,
            200);
  fs::path saved = server.home() / ".gemini/antigravity/brain/ag-1/.system_generated/logs";
  fs::create_directories(saved);
  writeFile(saved / "transcript.jsonl",
            R"({"type":"USER_INPUT","content":"<USER_REQUEST>the header cache</USER_REQUEST>"})"
            "\n");
  ASSERT_EQ(post(server, "/api/state",
                 R"({"state":{"savedChats":{"ag-1":{"id":"ag-1","client":"antigravity"}}}})")
                .status,
            204);

  // Words are folded to lower case and must all be there; the order of the answer is stable.
  EXPECT_TRUE(waitUntil([&] { return found(server, "HEADER") == json{"ag-1", "live-1"}; }, 15s));
  EXPECT_EQ(found(server, "parser%20header"), json{"live-1"});
  EXPECT_EQ(found(server, "parser%20quokka"), json::array());
  // A reply appended later is found once the index has read it again.
  std::ofstream(live, std::ios::app) << claudeLine("assistant", "The quokka benchmark passes.");
  EXPECT_TRUE(waitUntil([&] { return found(server, "quokka") == json{"live-1"}; }, 15s));
}

TEST(Find, RefusesAMissingOrLongQueryAndAMissingToken) {
  auto server = startServer();
  EXPECT_EQ(get(server, "/api/find").status, 400);
  EXPECT_EQ(get(server, "/api/find?q=" + std::string(201, 'a')).status, 400);
  EXPECT_EQ(found(server, "%20"), json::array());
  RequestOptions options;
  options.token = "";
  EXPECT_EQ(request(server.port, "GET", "/api/find?q=a", options).status, 401);
}

}  // namespace
}  // namespace corvane::test
