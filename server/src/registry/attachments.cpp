/*
 * Reads the attached file paths from a request's JSON and formats paths as the text block that
 * ends a message.
 */
#include "registry/attachments.h"

#include "registry/limits.h"

namespace corvane {

std::vector<std::string> readAttachedFiles(const Json* files) {
  std::vector<std::string> paths;
  if (!files || !files->is_array()) return paths;
  for (const Json& file : *files) {
    // The limit counts accepted paths, so skipped entries, such as numbers or empty strings, use
    // up no place.
    if (paths.size() == attachedFilesAtMost) break;
    if (file.is_string() && !file.get_ref<const std::string&>().empty()) {
      paths.push_back(file.get<std::string>());
    }
  }
  return paths;
}

std::string attachmentBlock(const std::vector<std::string>& files) {
  if (files.empty()) return {};
  std::string block =
      "\n\nAttached files (open each with the Read tool, which shows images too):\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) block += "\n";
    block += "- " + files[i];
  }
  return block;
}

}  // namespace corvane
