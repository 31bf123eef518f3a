/*
 * Leaves xdgDataHome and home unset, so dataFolderFrom goes from LOCALAPPDATA straight to temp.
 */
#include "window/data_folder.h"

#include "os/os.h"

namespace corvane::shell {

DataFolderBases environmentDataFolderBases() {
  DataFolderBases bases;
  bases.localAppData = os::environmentValue("LOCALAPPDATA");
  return bases;
}

}  // namespace corvane::shell
