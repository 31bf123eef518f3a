/*
 * Stores the window's rectangle as a small JSON file and reads it back. Text that is not JSON or a
 * single bad field ends as none, so a caller gets a complete geometry or nothing.
 */
#include "window/geometry.h"

#include "os/os.h"
#include "util/file_read.h"
#include "util/json.h"

namespace corvane::shell {
namespace {

constexpr const char* fileName = "window.json";

std::optional<std::uint32_t> savedSide(const Json& object, const char* key) {
  auto value = unsignedInteger(member(object, key));
  // Compared at full width before the cast: 4294967496 would otherwise shrink to 200 and pass.
  if (!value || *value < minSavedSide || *value > maxSavedSide) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::int32_t> savedEdge(const Json& object, const char* key) {
  // Only the low 32 bits are kept in the end, so both -100 and 4294967196 come out as -100.
  auto value = signedInteger(member(object, key));
  if (!value) return std::nullopt;
  // Kept as 32-bit screen coordinates, the way the value was written.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
}

}  // namespace

std::optional<WindowGeometry> parseGeometry(std::string_view text) {
  auto document = parseJson(text);
  if (!document || !document->is_object()) return std::nullopt;
  auto x = savedEdge(*document, "x");
  auto y = savedEdge(*document, "y");
  auto w = savedSide(*document, "w");
  auto h = savedSide(*document, "h");
  if (!x || !y || !w || !h) return std::nullopt;
  return WindowGeometry{*x, *y, *w, *h};
}

// The ranges are not checked here: a side of 150 is written, and parseGeometry then rejects the
// text.
std::string formatGeometry(const WindowGeometry& geometry) {
  return "{\"h\":" + std::to_string(geometry.h) + ",\"w\":" + std::to_string(geometry.w) +
         ",\"x\":" + std::to_string(geometry.x) + ",\"y\":" + std::to_string(geometry.y) + "}";
}

std::optional<WindowGeometry> readGeometry(const std::filesystem::path& dataFolder) {
  auto text = readWholeFile(dataFolder / fileName);
  if (!text) return std::nullopt;
  return parseGeometry(*text);
}

bool writeGeometry(const std::filesystem::path& dataFolder, const WindowGeometry& geometry) {
  return os::replaceFile(dataFolder / fileName, formatGeometry(geometry));
}

}  // namespace corvane::shell
