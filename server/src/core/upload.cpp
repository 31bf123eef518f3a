#include "core/upload.h"

#include <fstream>
#include <system_error>

#include "platform/platform.h"

namespace corvane {

namespace {

bool keptInName(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::string failureText(const std::error_code& error) {
  return platform::errorText(error.value());
}

// The system's error of a failed stream operation; some failures leave no code behind, and an
// answer of "success" would mislead.
std::string lastFailureText() {
  int code = platform::lastError();
  if (code == 0) code = static_cast<int>(std::errc::io_error);
  return platform::errorText(code);
}

// Creates or truncates the file and writes all bytes; the failure's text otherwise. A file cut
// short by a failed write is removed rather than left looking like a stored upload.
std::optional<std::string> writeBody(const std::filesystem::path& path, std::string_view body) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return lastFailureText();
  file.write(body.data(), static_cast<std::streamsize>(body.size()));
  if (file) file.close();
  if (!file.fail()) return std::nullopt;
  std::string failure = lastFailureText();
  file.close();
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return failure;
}

}  // namespace

std::string cleanUploadName(std::string_view name) {
  std::string kept;
  for (char c : name) {
    if (kept.size() == uploadNameLimit) break;
    if (keptInName(c)) kept += c;
  }
  kept.erase(0, kept.find_first_not_of('.'));
  if (kept.empty()) return "file";
  return kept;
}

UploadResult saveUpload(const std::optional<std::string>& name, std::string_view body) {
  std::error_code error;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (error) return {std::nullopt, failureText(error)};
  // The answer names the file in full, even when the temporary folder was given relatively.
  std::filesystem::path folder = std::filesystem::absolute(temporary, error) / uploadFolderName;
  if (error) return {std::nullopt, failureText(error)};
  std::filesystem::create_directories(folder, error);
  if (error) return {std::nullopt, failureText(error)};

  std::filesystem::path file =
      folder / (std::to_string(nowMillis()) + "-" + cleanUploadName(name.value_or("")));
  if (std::optional<std::string> failure = writeBody(file, body)) return {std::nullopt, *failure};
  return {file, {}};
}

Reply handleUpload(ServerState&, const HttpRequest& request) {
  UploadResult result = saveUpload(queryParam(request.query, "name"), request.body);
  if (!result.path) return textReply(500, result.errorText);
  return jsonReply(Json{{"ok", true}, {"path", platform::pathToUtf8(*result.path)}});
}

}  // namespace corvane
