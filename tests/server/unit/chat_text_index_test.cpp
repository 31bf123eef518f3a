// The index of the chats' texts: the words of a query, the text kept of a conversation, and the
// refresh that reads a transcript again only when it changed.
#include "service/chat_text_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "harness.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(ChatTextIndex, QueryWordsAreFoldedAndBounded) {
  EXPECT_EQ(searchWords("  Make\tTHE\nparser  "),
            (std::vector<std::string>{"make", "the", "parser"}));
  EXPECT_TRUE(searchWords(" \t ").empty());
  EXPECT_EQ(searchWords("a b c d e f g h i j").size(), searchWordsLimit);
  // Only ASCII letters are folded; other bytes are kept as they are.
  EXPECT_EQ(searchWords("ÄRGER"), (std::vector<std::string>{"Ärger"}));
}

TEST(ChatTextIndex, TextOfItemsHoldsMessagesAndToolTextsNewestKept) {
  std::vector<ConvoItem> items{
      ConvoItem::withText(ConvoItem::Kind::user, 1, "Fix The Build"),
      ConvoItem::work(2, {ToolSummary{"Bash", "ninja -C build", "", "", ""}}),
      ConvoItem::withText(ConvoItem::Kind::text, 3, "Done: grüße")};
  EXPECT_EQ(searchTextOfItems(items, 1000), "fix the build\nninja -c build\ndone: grüße");
  // Cut from the start, never inside a character: "ü" is two bytes.
  EXPECT_EQ(searchTextOfItems(items, 4), "ße");
  EXPECT_EQ(searchTextOfItems({}, 1000), "");
  EXPECT_TRUE(holdsEveryWord("ninja -c build", searchWords("Build NINJA")));
  EXPECT_FALSE(holdsEveryWord("ninja -c build", searchWords("build make")));
}

TEST(ChatTextIndex, ReadsATranscriptAgainOnlyWhenItChangedAndForgetsChatsGone) {
  test::TempDir dir;
  fs::path a = dir.path() / "a.jsonl";
  fs::path b = dir.path() / "b.jsonl";
  std::ofstream(a) << "alpha";
  std::ofstream(b) << "beta";
  std::map<fs::path, int> reads;
  auto readItems = [&](const IndexedChat& chat) {
    ++reads[chat.transcript];
    std::ifstream file(chat.transcript);
    std::string text((std::istreambuf_iterator<char>(file)), {});
    return std::vector<ConvoItem>{ConvoItem::withText(ConvoItem::Kind::text, 1, text)};
  };
  ChatTextIndex index;
  std::vector<IndexedChat> chats{
      {"A", {}, a}, {"B", {}, b}, {"C", {}, dir.path() / "missing.jsonl"}};
  index.refresh(chats, readItems);
  index.refresh(chats, readItems);
  EXPECT_EQ(reads[a], 1);
  EXPECT_EQ(index.find(searchWords("ALPHA")), std::vector<std::string>{"A"});
  EXPECT_TRUE(index.find({}).empty());

  std::ofstream(a, std::ios::app) << " gamma";
  chats.pop_back();
  chats.erase(chats.begin() + 1);
  index.refresh(chats, readItems);
  EXPECT_EQ(reads[a], 2);
  EXPECT_EQ(index.find(searchWords("gamma")), std::vector<std::string>{"A"});
  EXPECT_TRUE(index.find(searchWords("beta")).empty());
}

}  // namespace
}  // namespace corvane
