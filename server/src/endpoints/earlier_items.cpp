#include "endpoints/earlier_items.h"

#include "agents/convo.h"
#include "registry/limits.h"

namespace corvane {

namespace {

// More items than a transcript read can give: the page is past its start.
constexpr std::uint64_t shownAtMost = 10'000'000;

}  // namespace

Reply earlierItems(ServerState& state, const Json& operation) {
  std::string chat = stringPrefix(member(operation, "session"), idChars);
  if (chat.empty()) return textReply(400, "no session");
  std::uint64_t shown =
      std::min(unsignedInteger(member(operation, "shown")).value_or(0), shownAtMost);
  TranscriptPaths paths;
  {
    Lock hold(state.registryLock);
    paths = transcriptPathsOf(state.registry, chat);
  }
  NewestItems page =
      readEarlierChatItems(paths, chat, static_cast<std::size_t>(shown), nowMillis());
  Json answer = earlierPageJson(std::move(page));
  answer["ok"] = true;
  answer["session"] = chat;
  return jsonReply(answer);
}

}  // namespace corvane
