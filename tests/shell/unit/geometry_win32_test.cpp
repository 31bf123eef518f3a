// Saving window.json on Windows, where another process may hold the file open.
#include "window/geometry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace corvane::shell {
namespace {

// Editors and virus scanners hold files open without delete sharing, which stops the rename
// over window.json: the save must still land.
TEST(WriteGeometryTest, SavesWhileAnotherHandleHoldsTheFileOpen) {
  testing::TempDir folder;
  testing::writeFile(folder.path() / "window.json", R"({"h":860,"w":560,"x":0,"y":0})");
  HANDLE holder = CreateFileW((folder.path() / "window.json").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const bool saved = writeGeometry(folder.path(), {7, 8, 900, 1000});
  CloseHandle(holder);
  ASSERT_TRUE(saved);
  EXPECT_EQ(testing::readFile(folder.path() / "window.json"), R"({"h":1000,"w":900,"x":7,"y":8})");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
    ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace corvane::shell
