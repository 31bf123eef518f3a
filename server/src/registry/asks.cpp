/*
 * Keeps at most one pending ask per session and converts asks and decisions from and to JSON. The
 * record askRecordText builds goes to openAsk, the decision readAskDecision parses goes to
 * decideAsk, and closeAsk ends the ask. The state sits in two places: registry.asks holds the id
 * and the decision, while the session's entry holds the record text that is listed. Deciding
 * clears only the record, closing removes both, so a decision can be read until the ask is closed.
 */
#include "registry/asks.h"

#include <algorithm>
#include <memory>

#include "registry/registry.h"

namespace corvane {

namespace {

bool isAskKind(std::string_view kind) {
  return kind == "permission" || kind == "question" || kind == "elicitation";
}

// The session's record with `ask` as its "ask" member (empty: none).
void setSessionAsk(Registry& registry, const std::string& session, std::string ask) {
  auto found = registry.sessions.find(session);
  if (found == registry.sessions.end() || found->second->ask == ask) return;
  // Snapshots may hold the current entry, so a copy is changed and swapped in. The listing has the
  // ask's text embedded and must be encoded anew with it.
  SessionEntry next = *found->second;
  next.ask = std::move(ask);
  next.listing.clear();
  found->second = std::make_shared<const SessionEntry>(withListing(std::move(next)));
}

}  // namespace

std::optional<std::string> askRecordText(const Json& body, std::string_view id, std::uint64_t at) {
  std::string kind(stringText(member(body, "kind")));
  const Json* input = member(body, "input");
  const Json* suggestions = member(body, "suggestions");
  if (!isAskKind(kind) || !input || !input->is_object()) return std::nullopt;
  if (suggestions && !suggestions->is_array()) return std::nullopt;
  Json record = Json::object();
  record["at"] = at;
  record["id"] = id;
  record["input"] = *input;
  record["kind"] = kind;
  record["suggestions"] = suggestions ? *suggestions : Json::array();
  record["summary"] = stringPrefix(member(body, "summary"), askSummaryChars);
  record["tool"] = stringPrefix(member(body, "tool"), askToolChars);
  std::string text = dumpJson(record);
  // Measured on the encoded text, because the input and the suggestions go in uncut; only the
  // summary and the tool are shortened.
  if (text.size() > maxAskRecordBytes) return std::nullopt;
  return text;
}

std::optional<AskDecision> readAskDecision(const Json& body) {
  AskDecision decision;
  decision.decision = std::string(stringText(member(body, "decision")));
  if (decision.decision != "allow" && decision.decision != "always" &&
      decision.decision != "deny") {
    return std::nullopt;
  }
  decision.message = stringPrefix(member(body, "message"), askMessageChars);
  const Json* answers = member(body, "answers");
  // Answers of another type do not refuse the decision: they become null, which decisionText then
  // writes out.
  decision.answers = answers && answers->is_object() ? *answers : Json();
  return decision;
}

std::string decisionText(const std::optional<AskDecision>& decision) {
  Json text = Json::object();
  if (!decision) {
    text["decision"] = nullptr;
    return dumpJson(text);
  }
  text["decision"] = decision->decision;
  text["message"] = decision->message;
  text["answers"] = decision->answers;
  return dumpJson(text);
}

bool openAsk(Registry& registry, const std::string& session, const std::string& id,
             std::string record) {
  // Checked before anything changes, so an unknown session gets no entry in registry.asks.
  if (!registry.sessions.contains(session)) return false;
  closeAsk(registry, session);
  registry.asks.insert_or_assign(session, PendingAsk{.id = id, .decision = std::nullopt});
  setSessionAsk(registry, session, std::move(record));
  return true;
}

bool closeAsk(Registry& registry, const std::string& session, std::optional<std::string_view> id) {
  auto found = registry.asks.find(session);
  if (found == registry.asks.end() || (id && found->second.id != *id)) return false;
  // The id is noted before the erase below destroys it.
  registry.closedAsks.push_back(found->second.id);
  while (registry.closedAsks.size() > closedAsksKept) registry.closedAsks.pop_front();
  registry.asks.erase(found);
  setSessionAsk(registry, session, {});
  return true;
}

bool decideAsk(Registry& registry, const std::string& session, std::string_view id,
               AskDecision decision) {
  auto found = registry.asks.find(session);
  // The first decision stands: a second one for the same id is refused, as is one for an ask that
  // has been replaced.
  if (found == registry.asks.end() || found->second.id != id || found->second.decision) {
    return false;
  }
  found->second.decision = std::move(decision);
  setSessionAsk(registry, session, {});
  return true;
}

bool wasClosedAsk(const Registry& registry, std::string_view id) {
  return std::find(registry.closedAsks.begin(), registry.closedAsks.end(), id) !=
         registry.closedAsks.end();
}

}  // namespace corvane
