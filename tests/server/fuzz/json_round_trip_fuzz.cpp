// What parses must dump and parse again to the same value, and dumping is stable. The dump is
// the library's own, byte for byte, and so is what appendJsonString writes for any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/text.h"

namespace {

std::string libraryDump(const corvane::Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, corvane::Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string appended;
  corvane::appendJsonString(appended, text);
  if (appended != libraryDump(corvane::Json(text))) {
    std::fprintf(stderr, "appendJsonString differs from the library: %s\n", appended.c_str());
    std::abort();
  }
  std::optional<corvane::Json> value = corvane::parseJson(text);
  if (!value) return 0;
  std::string dumped = corvane::dumpJson(*value);
  if (dumped != libraryDump(*value)) {
    std::fprintf(stderr, "dumpJson differs from the library: %s\n", dumped.c_str());
    std::abort();
  }
  if (!corvane::isValidUtf8(dumped)) std::abort();
  std::optional<corvane::Json> again = corvane::parseJson(dumped);
  if (!again || *again != *value || corvane::dumpJson(*again) != dumped) {
    std::fprintf(stderr, "round trip changed the value: %s\n", dumped.c_str());
    std::abort();
  }
  // The readers' helpers accept any value.
  (void)corvane::stringPrefix(&*value, 5);
  (void)corvane::numberValue(&*value);
  (void)corvane::member(*value, "id");
  return 0;
}
