/*
 * Checks one fixed place under the user's profile and falls back to the bare program name whenever
 * the variable is unset or the file there does not qualify.
 */
#include "agents/claude_program.h"

#include <system_error>

#include "platform/platform.h"

namespace corvane {

namespace {
constexpr const char* programName = "claude";
}

std::filesystem::path claudeExecutable() {
  if (auto profile = platform::environmentVariable("USERPROFILE")) {
    std::filesystem::path local = platform::pathFromUtf8(*profile) / ".local" / "bin" /
                                  platform::programFileName(programName);
    std::error_code error;
    // The error is not examined: a failed lookup gives a type other than regular.
    if (std::filesystem::symlink_status(local, error).type() ==
        std::filesystem::file_type::regular) {
      return local;
    }
  }
  return programName;
}

}  // namespace corvane
