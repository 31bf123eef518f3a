// What a waiting agent asks the person (a permission, a question, an MCP form) while its hook
// holds a request open for the answer. One ask is pending per session at most; it is listed as
// the session's "ask" member until it is decided (on the page), withdrawn (answered in the
// terminal, replaced, timed out, the session or its hook gone) or taken by the waiting hook.
// Everything here is guarded by registryLock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace corvane {

struct Registry;

// The ask's record past this size is refused; its summary is cut at askSummaryChars.
inline constexpr std::size_t maxAskRecordBytes = 256 * 1024;
inline constexpr std::size_t askSummaryChars = 500;
inline constexpr std::size_t askToolChars = 200;
inline constexpr std::size_t askMessageChars = 4000;
// Held asks at once (each keeps a thread and a socket); and the closed ask ids remembered, so
// that a late answer gets "already answered" rather than "no ask".
inline constexpr std::size_t maxPendingAsks = 64;
inline constexpr std::size_t closedAsksKept = 256;

// "allow", "always" or "deny", with the deny's reason and a question's or form's answers.
struct AskDecision {
  std::string decision;
  std::string message;
  Json answers;  // an object, or null
};

// How the held request ended once a decision was taken for it.
enum class AskDelivery { waiting, sent, gone };

struct PendingAsk {
  std::string id;
  std::optional<AskDecision> decision;
  AskDelivery delivery = AskDelivery::waiting;
};

// The closed ask ids, newest last, bounded.
using ClosedAsks = std::deque<std::string>;

// The record the snapshot lists, as compact JSON with its keys in order: {"at","id","input",
// "kind","suggestions","summary","tool"} from the connector's body; nothing when the body is not
// an ask ("kind" one of "permission", "question", "elicitation"; "input" an object; "suggestions"
// a list) or its record would be larger than maxAskRecordBytes.
std::optional<std::string> askRecordText(const Json& body, std::string_view id, std::uint64_t at);

// The decision of POST /api/answer's body, or nothing when "decision" is not one of the three.
std::optional<AskDecision> readAskDecision(const Json& body);

// {"decision":...,"message":...,"answers":...} as the waiting hook gets it; {"decision":null}
// when the ask closed without one.
std::string decisionText(const std::optional<AskDecision>& decision);

// Makes `record` the session's pending ask with this id, withdrawing the one it had; false when
// the session is not live. Notes no change itself.
bool openAsk(Registry& registry, const std::string& session, const std::string& id,
             std::string record);
// Ends the session's pending ask (the one with `id` when given): its id is remembered as closed
// and the session's record loses its "ask". True when there was one to end.
bool closeAsk(Registry& registry, const std::string& session,
              std::optional<std::string_view> id = std::nullopt);
// Takes the decision for the session's pending ask `id`, whose record then leaves the session's
// listing; the ask stays until its hook has been given the decision. False when that ask is not
// pending (or already decided).
bool decideAsk(Registry& registry, const std::string& session, std::string_view id,
               AskDecision decision);
// Whether `id` was an ask closed lately.
bool wasClosedAsk(const Registry& registry, std::string_view id);

}  // namespace corvane
