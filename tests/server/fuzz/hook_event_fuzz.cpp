// The connector's decisions from arbitrary input: as a hook payload, as the hello's answer that
// may carry queued runs, as the head of a transcript and as an HTTP answer (also one that claims
// to prove the token, which none may without it). Whatever comes in,
// the texts it sends are valid UTF-8 within their cuts, and a decision is one line of JSON that
// blocks with a non-empty reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/claude_lines.h"
#include "hook_plan.h"
#include "live_server.h"
#include "util/http_reply.h"
#include "util/json.h"
#include "util/proof.h"
#include "util/text.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  hook::TranscriptHead head = hook::readTranscriptHead(text);
  if (!isValidUtf8(head.firstPrompt) || !isValidUtf8(head.model)) std::abort();
  (void)parseHttpReply(text);
  if (answerProvesToken(text, "abcdefghijklmnop", "0123456789abcdef0123456789abcdef")) std::abort();
  (void)hook::parseLiveFile(text);

  std::optional<Json> value = parseJson(text);
  if (!value) return 0;
  for (const char* event : {"UserPromptSubmit", "Stop"}) {
    Json payload = value->is_object() ? *value : Json::object();
    payload["session_id"] = "s";
    payload["hook_event_name"] = event;
    hook::HookPlan plan = hook::planHook(payload, {"cli", 1}, head);
    if (!plan.hello) std::abort();
    const std::string label = (*plan.hello)["label"];
    if (!isValidUtf8(label) || utf8Length(label) > hook::labelChars + 1) std::abort();
    if (label.find('\n') != std::string::npos) std::abort();
    if (std::optional<hook::Continuation> next = hook::continueWithRuns(plan, *value)) {
      if (next->decision.empty() || next->decision.back() != '\n') std::abort();
      std::optional<Json> decision = parseJson(next->decision);
      const Json* output = decision ? member(*decision, "hookSpecificOutput") : nullptr;
      if (!output || (*output)["hookEventName"] != "Stop") std::abort();
      const Json& context = (*output)["additionalContext"];
      if (!context.is_string() || !corvaneHandOver(context.get<std::string>()) ||
          corvaneHandOver(context.get<std::string>())->empty()) {
        std::abort();
      }
    }
  }
  return 0;
}
