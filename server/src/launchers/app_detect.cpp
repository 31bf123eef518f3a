/*
 * Looks up the app's row in the app table and asks the platform about its image names until one
 * matches.
 */
#include "launchers/app_detect.h"

#include "launchers/apps.h"
#include "platform/platform.h"

namespace corvane {

std::span<const std::string_view> imageNamesFor(std::string_view appKey) {
  return appFor(appKey).imageNames;
}

bool isAppRunning(std::string_view appKey) {
  for (std::string_view imageName : imageNamesFor(appKey)) {
    if (platform::isImageRunning(imageName)) return true;
  }
  return false;
}

}  // namespace corvane
