/*
 * Pins down which texts become window commands or ask notices, and the script that reports a click
 * on a notice back to the page. Both parsers run over tables of text and expected result, where
 * nullopt means the text is no request for that parser. The chat and ask ids that arrive in a
 * notice request are the ones the click script sends back.
 */
#include "window/commands.h"

#include <gtest/gtest.h>

#include <string>

#include "util/json.h"

namespace corvane::shell {
namespace {

struct CommandCase {
  std::string_view text;
  std::optional<WindowCommand> command;
};

class WindowCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(WindowCommandTest, MatchesWholeTextExactly) {
  EXPECT_EQ(parseWindowCommand(GetParam().text), GetParam().command) << GetParam().text;
}

using K = CommandKind;
using E = ResizeEdge;

INSTANTIATE_TEST_SUITE_P(
    Known, WindowCommandTest,
    ::testing::Values(CommandCase{"min", WindowCommand{K::minimize}},
                      CommandCase{"max", WindowCommand{K::toggleMaximize}},
                      CommandCase{"close", WindowCommand{K::close}},
                      CommandCase{"top:on", WindowCommand{K::topOn}},
                      CommandCase{"top:off", WindowCommand{K::topOff}},
                      CommandCase{"refocus", WindowCommand{K::refocus}},
                      CommandCase{"drag", WindowCommand{K::drag}},
                      CommandCase{"resize:n", WindowCommand{K::resize, E::north}},
                      CommandCase{"resize:s", WindowCommand{K::resize, E::south}},
                      CommandCase{"resize:e", WindowCommand{K::resize, E::east}},
                      CommandCase{"resize:w", WindowCommand{K::resize, E::west}},
                      CommandCase{"resize:ne", WindowCommand{K::resize, E::northEast}},
                      CommandCase{"resize:nw", WindowCommand{K::resize, E::northWest}},
                      CommandCase{"resize:se", WindowCommand{K::resize, E::southEast}},
                      CommandCase{"resize:sw", WindowCommand{K::resize, E::southWest}}));

// A near miss gives nothing rather than the closest command: case and spaces count, "resize:"
// needs an edge, "resize:en" has its letters in the wrong order, and "resize:nes" has one letter
// too many after a valid edge.
INSTANTIATE_TEST_SUITE_P(
    Ignored, WindowCommandTest,
    ::testing::Values(CommandCase{"Min", std::nullopt}, CommandCase{" min", std::nullopt},
                      CommandCase{"min ", std::nullopt}, CommandCase{"resize:", std::nullopt},
                      CommandCase{"resize:x", std::nullopt}, CommandCase{"resize:en", std::nullopt},
                      CommandCase{"resize:nes", std::nullopt}, CommandCase{"top", std::nullopt},
                      CommandCase{"", std::nullopt}));

struct NoticeCase {
  // Owns its text, unlike CommandCase: one case joins its text from pieces, and a view of that
  // temporary would dangle.
  std::string text;
  std::optional<AskNoticeCommand> command;
};

class AskNoticeCommandTest : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(AskNoticeCommandTest, TakesTheRequestOrNothing) {
  EXPECT_EQ(parseAskNoticeCommand(GetParam().text), GetParam().command) << GetParam().text;
}

using N = AskNoticeKind;
// Fifty characters over the limit, so a title passed on uncut or dropped altogether would not
// match the expected maxNoticeText characters.
const std::string longTitle(maxNoticeText + 50, 'x');

// Both ids must be non-empty strings: a missing ask, an empty chat and a numeric chat each give
// nothing. The other fields are optional: a missing title or body becomes empty, and an "actions"
// that is not a boolean, such as "yes", counts as false. Broken JSON, an array and a capital A in
// the prefix are refused as well.
INSTANTIATE_TEST_SUITE_P(
    Requests, AskNoticeCommandTest,
    ::testing::Values(
        NoticeCase{
            R"(ask-notice:{"chat":"c1","ask":"a1","title":"Fix it","body":"Waiting for you: allow running ls?","actions":true})",
            AskNoticeCommand{N::show,
                             {"c1", "a1", "Fix it", "Waiting for you: allow running ls?", true}}},
        NoticeCase{
            R"(ask-notice:{"chat":"c1","ask":"a1","title":"Fix it","body":"Which one?","actions":false})",
            AskNoticeCommand{N::show, {"c1", "a1", "Fix it", "Which one?", false}}},
        NoticeCase{R"(ask-notice:{"chat":"c1","ask":"a1","actions":"yes"})",
                   AskNoticeCommand{N::show, {"c1", "a1", "", "", false}}},
        NoticeCase{R"(ask-notice-close:{"chat":"c1","ask":"a1"})",
                   AskNoticeCommand{N::withdraw, {"c1", "a1", "", "", false}}},
        NoticeCase{
            R"(ask-notice:{"chat":"c1","ask":"a1","title":")" + longTitle + R"("})",
            AskNoticeCommand{N::show, {"c1", "a1", std::string(maxNoticeText, 'x'), "", false}}},
        NoticeCase{R"(ask-notice:{"chat":"c1"})", std::nullopt},
        NoticeCase{R"(ask-notice:{"chat":"","ask":"a1"})", std::nullopt},
        NoticeCase{R"(ask-notice:{"chat":1,"ask":"a1"})", std::nullopt},
        NoticeCase{R"(ask-notice:["c1","a1"])", std::nullopt},
        NoticeCase{R"(ask-notice:{"chat":"c1","ask":"a1")", std::nullopt},
        NoticeCase{R"(Ask-notice:{"chat":"c1","ask":"a1"})", std::nullopt},
        NoticeCase{"ask-notice", std::nullopt}, NoticeCase{"min", std::nullopt}));

TEST(NoticeClickScriptTest, RaisesThePageEventWithTheClickAndTheRequest) {
  // Pasted into the script unescaped, the quotes in this chat id would end the string literal
  // early; the id must come back from the parsed detail unchanged.
  const AskNotice notice{"chat \"one\"</script>", "a1", "t", "b", true};
  const std::string script = noticeClickScript("allow", notice);
  const std::string prefix = R"(dispatchEvent(new CustomEvent("corvane-notice",{detail:)";
  // This has to stop the test on failure, since substr below throws when the script is shorter
  // than the prefix.
  ASSERT_TRUE(script.starts_with(prefix)) << script;
  ASSERT_TRUE(script.ends_with("}));")) << script;
  // What lies between the prefix and the four closing characters "}));" is the detail as JSON:
  // with a prefix of p characters and a script of n, it starts at p and is n - p - 4 long.
  const auto detail = parseJson(script.substr(prefix.size(), script.size() - prefix.size() - 4));
  ASSERT_TRUE(detail);
  // The whole object is compared, so an extra key such as the title would fail too.
  EXPECT_EQ(*detail, (Json{{"action", "allow"}, {"chat", notice.chat}, {"ask", "a1"}}));
}

}  // namespace
}  // namespace corvane::shell
