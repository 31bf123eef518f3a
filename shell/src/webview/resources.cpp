/*
 * Exposes the compiled-in arrays as views without copying; the `- 1` keeps each array's last byte
 * out.
 */
#include "webview/resources.h"

#include "builtin_page_text.h"
#include "injected_script_text.h"

namespace corvane::shell {

std::string_view injectedScript() {
  return {injectedScriptBytes, sizeof injectedScriptBytes - 1};
}

std::string_view builtinPage() {
  return {builtinPageBytes, sizeof builtinPageBytes - 1};
}

}  // namespace corvane::shell
