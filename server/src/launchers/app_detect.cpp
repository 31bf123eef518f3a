#include "launchers/app_detect.h"

#include <array>

#include "platform/platform.h"

namespace corvane {

namespace {

struct AppImages {
  std::string_view appKey;
  std::span<const std::string_view> imageNames;
};

constexpr std::array<std::string_view, 1> codexImages{"Codex.exe"};
constexpr std::array<std::string_view, 2> dshImages{"DeepSeek Harness.exe", "dsh.exe"};
constexpr std::array<std::string_view, 2> opencodeImages{"OpenCode.exe", "opencode-desktop.exe"};
constexpr std::array<std::string_view, 1> zcodeImages{"ZCode.exe"};
constexpr std::array<std::string_view, 1> cursorImages{"Cursor.exe"};
constexpr std::array<std::string_view, 1> vscodeImages{"Code.exe"};
constexpr std::array<std::string_view, 1> windsurfImages{"Windsurf.exe"};
constexpr std::array<std::string_view, 1> qoderImages{"Qoder.exe"};
constexpr std::array<std::string_view, 1> kiroImages{"Kiro.exe"};
constexpr std::array<std::string_view, 1> zedImages{"Zed.exe"};
constexpr std::array<std::string_view, 1> antigravityImages{"Antigravity.exe"};
constexpr std::array<std::string_view, 1> claudeImages{"claude.exe"};

constexpr std::array<AppImages, 11> appImageTable{{
    {"codex", codexImages},
    {"dsh", dshImages},
    {"opencode", opencodeImages},
    {"zcode", zcodeImages},
    {"cursor", cursorImages},
    {"vscode", vscodeImages},
    {"windsurf", windsurfImages},
    {"qoder", qoderImages},
    {"kiro", kiroImages},
    {"zed", zedImages},
    {"antigravity", antigravityImages},
}};

}  // namespace

std::span<const std::string_view> imageNamesFor(std::string_view appKey) {
  for (const AppImages& row : appImageTable) {
    if (row.appKey == appKey) return row.imageNames;
  }
  return claudeImages;
}

bool isAppRunning(std::string_view appKey) {
  for (std::string_view imageName : imageNamesFor(appKey)) {
    if (platform::isImageRunning(imageName)) return true;
  }
  return false;
}

}  // namespace corvane
