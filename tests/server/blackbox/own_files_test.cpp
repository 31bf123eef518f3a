// The files the server writes for itself: owner-only modes, a refused upload folder, the upload
// folder made again, saves that outlast a full disk and the temporary files of interrupted saves.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

Response upload(const StartedServer& server, std::string body) {
  RequestOptions options{.token = server.token};
  options.body = std::move(body);
  return request(server.port, "POST", "/api/upload?name=a.txt", options);
}

fs::path uploadFolder(const StartedServer& server) {
  return server.dir->path() / "tmp" / "corvane-files";
}

TEST(OwnFiles, TokenSavedChatsAndUploadsAreForTheOwnerOnly) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "POSIX file modes";
  // Files left by an earlier run with wider modes are narrowed, not kept.
  TempDir dir;
  fs::path serverDir = dir / "server";
  fs::create_directories(serverDir);
  writeFile(serverDir / "live.json", "{}");
  ::chmod((serverDir / "live.json").c_str(), 0644);
  auto server = startServer({.serverDir = serverDir});
  fs::create_directories(uploadFolder(server));
  ::chmod(uploadFolder(server).c_str(), 0755);

  EXPECT_EQ(modeOf(serverDir / "live.json"), 0600u);
  ASSERT_EQ(post(server, "/api/hello", R"({"id":"c1","claimed":1,"client":"codex"})").status, 200);
  EXPECT_EQ(modeOf(serverDir / "saved-chats.json"), 0600u);
  Response stored = upload(server, "bytes");
  ASSERT_EQ(stored.status, 200) << stored.body;
  fs::path file = json::parse(stored.body)["path"].get<std::string>();
  EXPECT_EQ(readFile(file), "bytes");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(uploadFolder(server)), 0700u);
}

TEST(OwnFiles, AnUploadFolderThatIsALinkOrNotOwnIsRefused) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "POSIX links and owners";
  auto server = startServer();
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), uploadFolder(server));
  Response refused = upload(server, "secret");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("symbolic link"), std::string::npos) << refused.body;
  EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "the link was followed";

  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to plant";
  fs::remove(uploadFolder(server));
  fs::create_directory(uploadFolder(server));
  ASSERT_EQ(::chown(uploadFolder(server).c_str(), 65534, 65534), 0) << std::strerror(errno);
  refused = upload(server, "secret");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("another user"), std::string::npos) << refused.body;
  EXPECT_TRUE(fs::is_empty(uploadFolder(server)));
}

TEST(OwnFiles, UploadMakesTheTemporaryFolderAgainWhenItWasRemoved) {
  auto server = startServer();
  fs::remove_all(server.dir->path() / "tmp");
  Response stored = upload(server, "again");
  ASSERT_EQ(stored.status, 200) << stored.body;
  std::string path = json::parse(stored.body)["path"].get<std::string>();
  std::string name = path.substr(path.find_last_of("/\\") + 1);
  EXPECT_EQ(readFile(uploadFolder(server) / name), "again") << path;
}

TEST(OwnFiles, StartUpRemovesTheTemporaryFilesOfInterruptedSaves) {
  TempDir dir;
  fs::path serverDir = dir / "server";
  fs::create_directories(serverDir);
  // Process ids this large are never given out: their writers have surely ended.
  for (std::string name :
       {"saved-chats.json.tmp-2147483646-0", "saved-chats.json.tmp-2147483645-7"}) {
    writeFile(serverDir / name, "{\"half");
  }
  // A save of a running process (this one, when the server runs natively) and other files stay.
  std::string running = "saved-chats.json.tmp-" + std::to_string(::getpid()) + "-0";
  if (!serverIsWindowsBuild()) writeFile(serverDir / running, "{}");
  writeFile(serverDir / "saved-chats.json.bak", "{}");
  writeFile(serverDir / "saved-chats.json", R"({"k":{"id":"k"}})");
  auto server = startServer({.serverDir = serverDir});
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(serverDir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> kept{"live.json", "saved-chats.json", "saved-chats.json.bak"};
  if (!serverIsWindowsBuild()) kept.push_back(running);
  EXPECT_EQ(names, kept);
}

// A tiny tmpfs mounted for one test, unmounted again; empty problem() when it is in place.
class TinyDisk {
 public:
  explicit TinyDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      problem_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~TinyDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  const std::string& problem() const { return problem_; }
  // Fills the disk to the last byte with one file.
  void fill() {
    std::ofstream filler(at_ / "filler", std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    filler.close();
    std::ofstream last(at_ / "filler-end", std::ios::binary);
    while (last.put('f')) last.flush();
  }
  void free() {
    fs::remove(at_ / "filler");
    fs::remove(at_ / "filler-end");
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string problem_;
};

TEST(OwnFiles, AnAnsweredSaveIsWrittenOnceTheDiskHasRoomAgain) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "mounts a Linux tmpfs";
  TempDir dir;
  TinyDisk disk(dir / "server");
  if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
  auto server = startServer({.serverDir = dir / "server"});
  fs::path saved = dir / "server" / "saved-chats.json";
  ASSERT_EQ(post(server, "/api/hello", R"({"id":"before","claimed":1,"client":"codex"})").status,
            200);
  ASSERT_NE(readFile(saved).find("before"), std::string::npos);

  disk.fill();
  ASSERT_EQ(post(server, "/api/hello", R"({"id":"full","claimed":1,"client":"codex"})").status,
            200);
  EXPECT_EQ(readFile(saved).find("full"), std::string::npos) << "the disk was not full";
  EXPECT_NE(readFile(saved).find("before"), std::string::npos) << "the old file was damaged";

  // No further change comes: the housekeeping thread (every 15 s) writes it.
  disk.free();
  EXPECT_TRUE(
      waitUntil([&] { return readFile(saved).find("full") != std::string::npos; }, 20s, 100ms))
      << "the answered chat never reached the file";
  EXPECT_EQ(json::parse(readFile(saved)).size(), 2u);
  EXPECT_TRUE(server.process->running());
}

// The Windows path under Wine of a path on this machine (Wine's drive Z: is the root folder).
std::string windowsPath(const fs::path& path) {
  std::string text = "Z:" + path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

TEST(OwnFiles, ASavedChatsFileHeldOpenByAnotherProgramStillGetsTheSave) {
  if (!serverIsWindowsBuild()) {
    GTEST_SKIP() << "Windows sharing modes: runs against the Windows server under Wine";
  }
  fs::path holder = wineHelper("corvane_wine_file_holder.exe");
  ASSERT_TRUE(fs::exists(holder)) << holder;
  auto server = startServer();
  fs::path saved = server.serverDir() / "saved-chats.json";
  ASSERT_EQ(post(server, "/api/hello", R"({"id":"first","claimed":1,"client":"codex"})").status,
            200);
  ASSERT_NE(readFile(saved).find("first"), std::string::npos);

  // A program that reads the file and lets others read and write it, but not delete or replace
  // it, as editors and virus scanners do.
  ServerProcess holding({.keepInputOpen = true,
                         .program = serverCommand().front(),
                         .arguments = {holder.string(), windowsPath(saved)}});
  ASSERT_TRUE(holding.waitForLine("held", 30s));
  ASSERT_EQ(post(server, "/api/hello", R"({"id":"held","claimed":1,"client":"codex"})").status,
            200);
  EXPECT_NE(readFile(saved).find("held"), std::string::npos) << readFile(saved);
  EXPECT_NE(readFile(saved).find("first"), std::string::npos) << readFile(saved);

  holding.closeInput();
  ASSERT_TRUE(holding.waitForExit(30s));
  ASSERT_EQ(post(server, "/api/hello", R"({"id":"after","claimed":1,"client":"codex"})").status,
            200);
  EXPECT_EQ(json::parse(readFile(saved)).size(), 3u) << readFile(saved);
}

}  // namespace
}  // namespace corvane::test
