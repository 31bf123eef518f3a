#include "endpoints/upload.h"

#include <system_error>

#include "platform/platform.h"
#include "service/upload_store.h"

namespace corvane {

namespace {

bool keptInName(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Creates or truncates the file (owner-only) and writes all bytes; the failure's text otherwise.
// A file cut short by a failed write is removed rather than left looking like a stored upload.
std::optional<std::string> writeBody(const std::filesystem::path& path, std::string_view body) {
  int code = platform::writeFileBytes(path, body, false);
  if (code == 0) return std::nullopt;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return platform::errorText(code);
}

}  // namespace

std::string cleanUploadName(std::string_view name) {
  std::string kept;
  for (char c : name) {
    if (kept.size() == uploadNameLimit) break;
    if (keptInName(c)) kept += c;
  }
  kept.erase(0, kept.find_first_not_of('.'));
  // Windows drops a name's trailing dots when it creates the file: the answered path would not
  // be the stored one.
  kept.erase(kept.find_last_not_of('.') + 1);
  if (kept.empty()) return "file";
  return kept;
}

UploadResult saveUpload(const std::optional<std::string>& name, std::string_view body) {
  UploadFolder found = uploadFolder();
  if (!found.path) return {std::nullopt, found.errorText};
  const std::filesystem::path& folder = *found.path;
  // Created again, parents included, when it was removed while the server runs.
  if (std::optional<std::string> refused = platform::prepareOwnFolder(folder)) {
    return {std::nullopt, *refused};
  }

  std::filesystem::path file =
      folder / (std::to_string(nowMillis()) + "-" + cleanUploadName(name.value_or("")));
  if (std::optional<std::string> failure = writeBody(file, body)) return {std::nullopt, *failure};
  pruneUploadsWhenDue(body.size());
  return {file, {}};
}

Reply handleUpload(ServerState&, const HttpRequest& request) {
  UploadResult result = saveUpload(queryParam(request.query, "name"), request.body);
  if (!result.path) return textReply(500, result.errorText);
  return jsonReply(Json{{"ok", true}, {"path", platform::pathToUtf8(*result.path)}});
}

}  // namespace corvane
