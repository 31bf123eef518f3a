/*
 * Replaces whole files by way of temporary ones and clears away those that interrupted writes left
 * behind. writeFileAtomically puts its process id into the temporary name;
 * removeLeftoverTemporaries reads it back through temporaryWriter to tell an abandoned file from
 * one still being written. The name's format is therefore shared by both and has to change in both
 * together.
 */
#include "platform/files.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

namespace corvane {

namespace {

constexpr std::string_view temporaryMark = ".tmp-";
constexpr int replaceAttempts = 10;
constexpr std::chrono::milliseconds replacePause{20};

// The writer's process id in a temporary name "<file>.tmp-<pid>-<n>", or nothing.
std::optional<unsigned long> temporaryWriter(std::string_view name, std::string_view file) {
  if (!name.starts_with(file) || !name.substr(file.size()).starts_with(temporaryMark)) {
    return std::nullopt;
  }
  // For the file "a.json", the name "a.json.tmp-812-3" leaves "812-3", which gives 812; the part
  // after the dash is not checked.
  std::string_view rest = name.substr(file.size() + temporaryMark.size());
  std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  // Ten digits are enough for any 32-bit process id, the largest being 4294967295.
  if (dash > 10) return std::nullopt;
  unsigned long pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<unsigned long>(c - '0');
  }
  return pid;
}

}  // namespace

bool pathExists(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::file_status status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

bool isRegularFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && !error;
}

bool writeWholeFile(const std::filesystem::path& path, std::string_view bytes) {
  return platform::writeFileBytes(path, bytes, false) == 0;
}

std::optional<std::string> writeFileAtomically(const std::filesystem::path& path,
                                               std::string_view bytes,
                                               platform::FileAccess access) {
  // Shared by all threads, so simultaneous writes to one path get different temporary names; the
  // process id keeps other processes apart.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary = path;
  temporary += std::string(temporaryMark) + std::to_string(platform::processId()) + "-" +
               std::to_string(counter.fetch_add(1));
  std::error_code ignored;
  // `path` is the model file: with asExisting the temporary takes the mode of the file it is about
  // to replace.
  if (int code = platform::writeFileBytes(temporary, bytes, true, access, path)) {
    std::filesystem::remove(temporary, ignored);
    return platform::errorText(code);
  }
  int code = 0;
  for (int attempt = 0; attempt < replaceAttempts; ++attempt) {
    // No pause before the first attempt, so ten attempts wait 180 ms at most.
    if (attempt > 0) std::this_thread::sleep_for(replacePause);
    code = platform::replaceFile(temporary, path);
    if (code == 0) {
      // The rename itself reaches the disk only with the folder.
      platform::flushFolder(path.parent_path());
      return std::nullopt;
    }
    // Only a sharing error can pass with time; any other ends the attempts at once and skips the
    // write in place.
    if (!platform::isSharingError(code)) break;
  }
  if (platform::isSharingError(code)) {
    // Held open by another program: in place, which that program's sharing may still allow.
    code = platform::writeFileBytes(path, bytes, true, access, path);
  }
  // Reached only when no rename succeeded, so the temporary is still there, whether or not the
  // write in place worked.
  std::filesystem::remove(temporary, ignored);
  if (code == 0) return std::nullopt;
  return platform::errorText(code);
}

void removeLeftoverTemporaries(const std::filesystem::path& path) {
  std::string file = platform::pathToUtf8(path.filename());
  std::error_code error;
  // A bare file name has an empty parent path, so the current folder is listed instead.
  std::filesystem::directory_iterator listing(path.parent_path().empty() ? "." : path.parent_path(),
                                              error);
  for (; !error && listing != std::filesystem::directory_iterator(); listing.increment(error)) {
    std::optional<unsigned long> writer =
        temporaryWriter(platform::pathToUtf8(listing->path().filename()), file);
    if (!writer) continue;
    // This process's own files are spared because another thread may be writing one right now.
    if (*writer == platform::processId() || platform::processRunning(*writer)) continue;
    std::error_code ignored;
    std::filesystem::remove(listing->path(), ignored);
  }
}

}  // namespace corvane
