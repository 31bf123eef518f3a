/*
 * Each call adds the stored bytes to a process-wide counter and checks it, and the time since the
 * last prune, against their limits. The caller that finds a prune due and wins the atomic flag
 * starts a detached thread, which lists the folder, picks the files to drop and deletes them. File
 * errors skip the file concerned, so pruning is best effort.
 */
#include "service/upload_store.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "platform/platform.h"
#include "util/threads.h"

namespace corvane {

namespace {

std::atomic<std::uintmax_t> bytesSincePrune{0};
std::atomic<bool> pruning{false};
// Steady-clock ticks of the last prune's start; 0: none yet, so the first chance prunes.
std::atomic<std::chrono::steady_clock::rep> lastPrune{0};

bool pruneDue(std::uintmax_t stored) {
  // fetch_add gives the count before this call, so `stored` is added again: 60 MiB counted plus 5
  // MiB now gives 65 MiB, past the 64 MiB limit.
  std::uintmax_t since = bytesSincePrune.fetch_add(stored) + stored;
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = lastPrune.load();
  bool timeDue = last == 0 || std::chrono::steady_clock::duration(now - last) >= uploadPruneEvery;
  return since >= uploadPruneEveryBytes || timeDue;
}

}  // namespace

UploadFolder uploadFolder() {
  std::error_code error;
  // The answer names the file in full, even when the temporary folder was given relatively.
  std::filesystem::path folder =
      std::filesystem::absolute(platform::temporaryFolder(), error) / uploadFolderName;
  if (error) return {std::nullopt, platform::errorText(error)};
  return {folder, {}};
}

std::vector<std::filesystem::path> uploadsToPrune(std::vector<StoredUpload> uploads,
                                                  std::filesystem::file_time_type now,
                                                  std::chrono::hours maxAge,
                                                  std::uintmax_t maxBytes) {
  std::sort(uploads.begin(), uploads.end(), [](const StoredUpload& a, const StoredUpload& b) {
    return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
  });
  std::uintmax_t total = 0;
  for (const StoredUpload& upload : uploads) total += upload.bytes;
  std::vector<std::filesystem::path> removed;
  for (const StoredUpload& upload : uploads) {
    bool old = now - upload.modified > maxAge;
    // Oldest come first, so the first file that is young enough and fits ends the search. With a
    // limit of 100 and young files of 60, 50 and 30, the total 140 drops to 80 after the first.
    if (!old && total <= maxBytes) break;
    removed.push_back(upload.path);
    total -= upload.bytes;
  }
  return removed;
}

std::size_t pruneUploads(const std::filesystem::path& folder) {
  std::vector<StoredUpload> uploads;
  std::error_code error;
  // A folder that is missing or cannot be read sets `error`, and the loop ends with what was
  // gathered.
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code fileError;
    if (!entry->is_regular_file(fileError) || entry->is_symlink(fileError)) continue;
    StoredUpload upload{entry->path(), entry->file_size(fileError), {}};
    if (fileError) continue;
    upload.modified = entry->last_write_time(fileError);
    if (!fileError) uploads.push_back(std::move(upload));
  }
  std::size_t count = 0;
  for (const std::filesystem::path& path :
       uploadsToPrune(std::move(uploads), std::filesystem::file_time_type::clock::now(),
                      uploadMaxAge, uploadFolderMaxBytes)) {
    std::error_code removeError;
    count += std::filesystem::remove(path, removeError) ? 1 : 0;
  }
  return count;
}

void pruneUploadsWhenDue(std::uintmax_t stored) {
  // pruneDue runs first, so bytes count even during a prune, and the flag is taken only when one
  // is due.
  if (!pruneDue(stored) || pruning.exchange(true)) return;
  bytesSincePrune = 0;
  lastPrune = std::chrono::steady_clock::now().time_since_epoch().count();
  bool started = startDetachedThread([] {
    if (UploadFolder folder = uploadFolder(); folder.path) pruneUploads(*folder.path);
    pruning = false;
  });
  // Left set, the flag would block every later prune.
  if (!started) pruning = false;
}

}  // namespace corvane
