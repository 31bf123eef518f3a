/*
 * Checks how parseLaunchConfig turns the text of a launch configuration into a token, port,
 * version, host and dir. Each test hands it JSON text and compares the fields, so the tests share
 * no state. A member of the wrong type or out of range does not fail the parse; it leaves its
 * field absent or at a default.
 */
#include "service/launch_config.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(LaunchConfig, TokenIsCutToTwoHundredCharactersThenNeedsSixteenBytes) {
  // Fifteen bytes are one short of the minimum; the sixteen of the next line just reach it.
  EXPECT_FALSE(parseLaunchConfig(R"({"token":"123456789012345"})").token);
  EXPECT_EQ(parseLaunchConfig(R"({"token":"1234567890123456"})").token, "1234567890123456");
  // Eight two-byte letters are sixteen bytes.
  EXPECT_EQ(parseLaunchConfig(R"({"token":"éééééééé"})").token, "éééééééé");
  std::string longToken(300, 'x');
  EXPECT_EQ(parseLaunchConfig(R"({"token":")" + longToken + "\"}").token, std::string(200, 'x'));
  // 200 characters of three bytes each are kept whole.
  std::string wide;
  // 250 signs cut to 200 characters leave 200 * 3 = 600 bytes, so a cut counted in bytes would
  // show in the size.
  for (int i = 0; i < 250; ++i) wide += "€";
  auto kept = parseLaunchConfig(R"({"token":")" + wide + "\"}").token;
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 600u);
  // Twenty digits would be long enough, but they are a JSON number and not a string.
  EXPECT_FALSE(parseLaunchConfig(R"({"token":12345678901234567890})").token);
}

TEST(LaunchConfig, TextThatIsNotOneJsonObjectIsAnEmptyConfiguration) {
  // The last three hold a token of sufficient length, spoiled by a second object, a byte order
  // mark and a byte that is not UTF-8.
  for (std::string_view text :
       {"", "[]", "\"x\"", "{\"token\":\"1234567890123456\"} {}",
        "\xEF\xBB\xBF{\"token\":\"1234567890123456\"}", "{\"token\":\"1234567890123456\xff\"}"}) {
    EXPECT_FALSE(parseLaunchConfig(text).token) << text;
  }
  // White space after the object is allowed.
  EXPECT_TRUE(parseLaunchConfig("{\"token\":\"1234567890123456\"}\r\n\t ").token);
}

struct PortCase {
  const char* json;
  std::uint16_t port;
};

class LaunchConfigPort : public testing::TestWithParam<PortCase> {};

TEST_P(LaunchConfigPort, OnlyPlainIntegersFromOneTo65535Count) {
  // The case is spliced in without quotes, so that it can be any JSON value.
  std::string text = std::string(R"({"token":"1234567890123456","port":)") + GetParam().json + "}";
  EXPECT_EQ(parseLaunchConfig(text).port, GetParam().port) << GetParam().json;
}

// 4747 is the fallback. 5000.0 and 5e3 equal 5000 in value but are not written as plain integers,
// so they get it too.
INSTANTIATE_TEST_SUITE_P(Forms, LaunchConfigPort,
                         testing::Values(PortCase{"5000", 5000}, PortCase{"1", 1},
                                         PortCase{"65535", 65535}, PortCase{"0", 4747},
                                         PortCase{"65536", 4747}, PortCase{"-1", 4747},
                                         PortCase{"4747.5", 4747}, PortCase{"5000.0", 4747},
                                         PortCase{"5e3", 4747}, PortCase{"\"5000\"", 4747},
                                         PortCase{"null", 4747}));

TEST(LaunchConfig, VersionHostAndDir) {
  auto config = parseLaunchConfig(
      R"({"token":"1234567890123456","version":3,"host":{"chat":"x"},"dir":"/srv/c"})");
  EXPECT_EQ(config.version, 3.0);
  EXPECT_EQ(config.host, Json::parse(R"({"chat":"x"})"));
  EXPECT_EQ(config.dir, "/srv/c");
  // A version in quotes counts as none and gives 0, and an empty dir counts as absent.
  auto bare = parseLaunchConfig(R"({"token":"1234567890123456","version":"3","dir":""})");
  EXPECT_EQ(bare.version, 0.0);
  EXPECT_TRUE(bare.host.is_null());
  EXPECT_FALSE(bare.dir);
}

}  // namespace
}  // namespace corvane
