// POST /api/upload: the raw body stored as a file in the temporary folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "service/server_state.h"

namespace corvane {

inline constexpr std::size_t uploadNameLimit = 80;

// The name a file is stored under, from the name the page gave: only ASCII letters, digits, "-",
// "." and "_" (the first 80 of them), without leading or trailing dots, "file" when nothing is
// left. The result never holds a path separator or a space, is never "." or "..", and never ends
// in a dot, so every system stores it under exactly this name.
std::string cleanUploadName(std::string_view name);

struct UploadResult {
  std::optional<std::filesystem::path> path;  // the stored file, absolute
  std::string errorText;                      // the failure when nothing was stored
};

// Writes the bytes unchanged to <temporary folder>/corvane-files/<millis>-<cleaned name>,
// creating the folders on the way; a file of the same name is replaced. Old uploads are pruned
// afterwards, off the request (service/upload_store.h). On POSIX the file is
// owner-only (0600) in an owner-only folder (0700); a folder that is a symbolic link or belongs
// to another user is refused with a text that says so.
UploadResult saveUpload(const std::optional<std::string>& name, std::string_view body);

Reply handleUpload(ServerState& state, const HttpRequest& request);

}  // namespace corvane
