#include "service/launch_config.h"

namespace corvane {

LaunchConfig parseLaunchConfig(std::string_view text) {
  LaunchConfig config;
  std::optional<Json> parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return config;
  const Json& document = *parsed;

  std::string token = stringPrefix(member(document, "token"), tokenCharacters);
  if (token.size() >= minTokenBytes) config.token = std::move(token);

  if (const Json* dir = member(document, "dir"); dir && dir->is_string()) {
    if (!dir->get_ref<const std::string&>().empty()) config.dir = dir->get<std::string>();
  }
  if (auto version = numberValue(member(document, "version"))) config.version = *version;
  if (const Json* host = member(document, "host")) config.host = *host;

  // Only an integer written without sign, fraction or exponent: the parser keeps those as
  // unsigned numbers, and 4747.0 or 4.7e3 as floats.
  if (std::optional<std::uint64_t> value = unsignedInteger(member(document, "port"));
      value && *value >= 1 && *value <= 65535) {
    config.port = static_cast<std::uint16_t>(*value);
  }
  return config;
}

}  // namespace corvane
