/*
 * Fills the three environment bases that dataFolderFrom ranks; temp stays empty for findDataFolder
 * to set.
 */
#include "window/data_folder.h"

#include "os/os.h"

namespace corvane::shell {

DataFolderBases environmentDataFolderBases() {
  DataFolderBases bases;
  bases.localAppData = os::environmentValue("LOCALAPPDATA");
  bases.xdgDataHome = os::environmentValue("XDG_DATA_HOME");
  bases.home = os::environmentValue("HOME");
  return bases;
}

}  // namespace corvane::shell
