// Arbitrary byte streams through the HTTP request reader, delivered in chunks whose sizes the
// input chooses, optionally failing at the end like a reset connection.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "endpoints/routes.h"
#include "http/http.h"
#include "util/text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the chunk size (1 to 128 bytes, or whole buffers) and the ending.
  std::size_t chunk = (data[0] & 0x7f) == 0 ? corvane::readBufferBytes : (data[0] & 0x7f);
  bool failAtEnd = (data[0] & 0x80) != 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  corvane::MemoryByteSource source(bytes, chunk, failAtEnd);
  std::optional<corvane::HttpRequest> request = corvane::readRequest(source);
  if (!request) return 0;

  // What the reader hands on is valid UTF-8 in its head and within its limits.
  check(corvane::isValidUtf8(request->method));
  check(corvane::isValidUtf8(request->path));
  check(corvane::isValidUtf8(request->query));
  check(request->path.find('?') == std::string::npos);
  std::size_t headBytes = request->method.size() + request->path.size() + request->query.size();
  for (const auto& [name, value] : request->headers) {
    check(corvane::isValidUtf8(name) && corvane::isValidUtf8(value));
    check(corvane::asciiLower(name) == name);
    headBytes += name.size() + value.size();
  }
  check(headBytes <= corvane::headerSectionLimit);
  check(request->body.size() <= corvane::uploadBodyLimit);
  check(request->body.size() <= bytes.size());
  if (request->tooLarge) check(request->body.empty());

  // The guard and the route table take whatever the reader let through.
  std::optional<corvane::Refusal> refusal = corvane::checkHostOriginSize(*request, 4747);
  if (request->tooLarge) check(refusal.has_value());
  (void)corvane::findRoute(request->method, request->path);
  (void)corvane::tokenMatches("0123456789abcdef", request->header("x-corvane-token"));
  if (std::optional<std::string> token = corvane::queryParam(request->query, "t")) {
    (void)corvane::tokenMatches("0123456789abcdef", &*token);
  }
  return 0;
}
