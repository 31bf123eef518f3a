// Arbitrary byte streams through the HTTP request reader, delivered in chunks whose sizes the
// input chooses, optionally failing at the end like a reset connection.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <variant>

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

  // Read in the server's two steps: the head, the guard's decision on it, then the body.
  corvane::MemoryByteSource source(bytes, chunk, failAtEnd);
  corvane::RequestReader reader(source);
  std::optional<corvane::HttpRequest> request = reader.readHead();
  if (!request) return 0;
  check(request->body.empty());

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

  // The guard takes whatever the reader let through, and decides on the head alone.
  static corvane::ServerState state;
  state.token = "0123456789abcdef";
  state.port = 4747;
  std::optional<corvane::Refusal> refusal = corvane::checkHostOriginSize(*request, 4747);
  if (request->tooLarge) check(refusal.has_value());
  auto admitted = corvane::admitRequest(state, *request);
  if (refusal) {
    check(std::holds_alternative<corvane::Refusal>(admitted));
    check(std::get<corvane::Refusal>(admitted).body == refusal->body);
  }
  if (auto* route = std::get_if<const corvane::Route*>(&admitted)) {
    check(*route == corvane::findRoute(request->method, request->path));
  }
  if (std::optional<std::string> token = corvane::queryParam(request->query, "t")) {
    (void)corvane::tokenMatches(state.token, &*token);
  }

  if (!reader.readBody(*request)) return 0;
  check(request->body.size() <= corvane::uploadBodyLimit);
  check(request->body.size() <= bytes.size());
  if (request->tooLarge) check(request->body.empty());
  return 0;
}
