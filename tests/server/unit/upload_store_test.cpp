/*
 * Gives uploadsToPrune a table of upload lists and compares the paths it returns, order included,
 * with the expected ones. All file times are offsets from one clock reading that is also passed as
 * the current time, so a slow run changes nothing.
 */
#include "service/upload_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(UploadPruning, OldFilesGoThenTheOldestUntilTheRestFits) {
  fs::file_time_type now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    std::vector<StoredUpload> uploads;
    std::uintmax_t maxBytes;
    std::vector<fs::path> removed;
  };
  // The age limit is 168 h: 169 h goes, 167 h stays. Three files of 40 exceed 80, so dropping
  // "first" leaves exactly 80.
  std::vector<Case> cases{
      {"nothing to do", {{"a", 10, now - 1h}, {"b", 10, now}}, 100, {}},
      {"older than the age", {{"old", 1, now - 169h}, {"week", 1, now - 167h}}, 100, {"old"}},
      {"oldest first until it fits",
       {{"new", 40, now}, {"mid", 40, now - 2h}, {"first", 40, now - 3h}},
       80,
       {"first"}},
      {"exactly the limit stays", {{"a", 50, now - 2h}, {"b", 50, now}}, 100, {}},
      {"same time: by path", {{"b", 60, now}, {"a", 60, now}}, 100, {"a"}},
      {"one file over the limit goes too", {{"huge", 200, now}}, 100, {"huge"}},
      {"old and over the limit",
       {{"old", 1, now - 200h}, {"x", 70, now - 1h}, {"y", 70, now}},
       100,
       {"old", "x"}},
  };
  for (Case& c : cases) {
    EXPECT_EQ(uploadsToPrune(c.uploads, now, 168h, c.maxBytes), c.removed) << c.name;
  }
}

}  // namespace
}  // namespace corvane
