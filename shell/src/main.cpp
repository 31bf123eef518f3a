// corvane: the desktop window that shows the coordination server's page.
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "backends/shell.h"
#include "os/os.h"
#include "window/command_line.h"
#include "window/data_folder.h"
#include "window/geometry.h"

int main(int argc, char** argv) {
  using namespace corvane::shell;
  // When this returns true the process exits with 0, before it reads options or starts the
  // toolkit.
  if (activateRunningInstance()) return 0;

  const auto arguments = os::commandLineArguments(argc, argv);
  // The views point into `arguments`, which must stay alive and unchanged while `args` is in use.
  const std::vector<std::string_view> args(arguments.begin(), arguments.end());
  ShellOptions options;
  options.cliUrl = findCliUrl(args);
  options.dataFolder = findDataFolder();
  options.savedGeometry = readGeometry(options.dataFolder);
  options.executable = os::ownExecutable();
  try {
    // Thrown so that a toolkit failure takes the same report-and-return-1 path as an exception
    // from runShell.
    if (!initToolkit(argc, argv)) throw std::runtime_error("window");
    return runShell(options);
  } catch (const std::exception& failure) {
    reportFailure(failure.what());
    return 1;
  }
}
