// corvane: the desktop window that shows the coordination server's page.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/gtk_shell.h"
#include "platform/running_instance.h"
#include "window/command_line.h"
#include "window/data_folder.h"
#include "window/geometry.h"

namespace {

std::filesystem::path ownExecutable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane::shell;
  if (activateRunningInstance()) return 0;

  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ShellOptions options;
  options.cliUrl = findCliUrl(args);
  options.dataFolder = findDataFolder();
  options.savedGeometry = readGeometry(options.dataFolder);
  options.executable = ownExecutable();
  try {
    if (!initToolkit(argc, argv)) throw std::runtime_error("window");
    return runShell(options);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
}
