// Where uploads are kept, and how long: <temporary folder>/corvane-files holds one file per
// upload; files older than uploadMaxAge are removed, and while the folder holds more than
// uploadFolderMaxBytes the oldest files go first. Pruning runs on a thread of its own, after
// every uploadPruneEveryBytes stored and at least every uploadPruneEvery while the server runs,
// so no request waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr std::string_view uploadFolderName = "corvane-files";
inline constexpr std::chrono::hours uploadMaxAge{7 * 24};
inline constexpr std::uintmax_t uploadFolderMaxBytes = std::uintmax_t{1} << 30;
inline constexpr std::uintmax_t uploadPruneEveryBytes = 64 * 1024 * 1024;
inline constexpr std::chrono::minutes uploadPruneEvery{10};

// The folder, absolute; or the failure's text.
struct UploadFolder {
  std::optional<std::filesystem::path> path;
  std::string errorText;
};
UploadFolder uploadFolder();

struct StoredUpload {
  std::filesystem::path path;
  std::uintmax_t bytes = 0;
  std::filesystem::file_time_type modified;
};

// The uploads to remove, in the order given: those older than the age limit, then the oldest of
// the rest (by time, then path) until the rest holds at most the byte limit.
std::vector<std::filesystem::path> uploadsToPrune(std::vector<StoredUpload> uploads,
                                                  std::filesystem::file_time_type now,
                                                  std::chrono::hours maxAge,
                                                  std::uintmax_t maxBytes);

// Removes from the folder the regular files that uploadsToPrune picks (links and folders are
// left alone); gives how many went.
std::size_t pruneUploads(const std::filesystem::path& folder);

// Counts `stored` bytes as uploaded and starts a prune of the upload folder on a thread of its
// own when one is due and none runs. Cheap; never waits.
void pruneUploadsWhenDue(std::uintmax_t stored);

}  // namespace corvane
