#include "window/geometry.h"

#include <fstream>
#include <sstream>

#include "platform/os.h"
#include "window/json_text.h"

namespace corvane::shell {
namespace {

constexpr const char* fileName = "window.json";

std::optional<std::uint32_t> savedSide(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  auto value = unsignedInteger(*found);
  if (!value || *value < minSavedSide || *value > maxSavedSide) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::int32_t> savedEdge(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  auto value = signedInteger(*found);
  if (!value) return std::nullopt;
  // Kept as 32-bit screen coordinates, the way the value was written.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
}

}  // namespace

std::optional<WindowGeometry> parseGeometry(std::string_view text) {
  auto document = parseJsonText(text);
  if (!document || !document->is_object()) return std::nullopt;
  auto x = savedEdge(*document, "x");
  auto y = savedEdge(*document, "y");
  auto w = savedSide(*document, "w");
  auto h = savedSide(*document, "h");
  if (!x || !y || !w || !h) return std::nullopt;
  return WindowGeometry{*x, *y, *w, *h};
}

std::string formatGeometry(const WindowGeometry& geometry) {
  return "{\"h\":" + std::to_string(geometry.h) + ",\"w\":" + std::to_string(geometry.w) +
         ",\"x\":" + std::to_string(geometry.x) + ",\"y\":" + std::to_string(geometry.y) + "}";
}

std::optional<WindowGeometry> readGeometry(const std::filesystem::path& dataFolder) {
  std::ifstream in(dataFolder / fileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parseGeometry(text.str());
}

bool writeGeometry(const std::filesystem::path& dataFolder, const WindowGeometry& geometry) {
  return os::replaceFile(dataFolder / fileName, formatGeometry(geometry));
}

}  // namespace corvane::shell
