// Query strings and parameter names: the decoded value is always valid UTF-8, and a parameter
// is found only when its key appears in the query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // "name NUL query"; without a NUL the name is "t", the token parameter.
  std::string_view name = "t";
  std::string_view query = input;
  if (std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    name = input.substr(0, nul);
    query = input.substr(nul + 1);
  }
  std::optional<std::string> value = corvane::queryParam(query, name);
  if (!value) return 0;
  if (!corvane::isValidUtf8(*value)) std::abort();
  if (!name.empty() && query.find(name) == std::string_view::npos) std::abort();
  return 0;
}
