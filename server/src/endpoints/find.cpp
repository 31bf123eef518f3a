#include "endpoints/find.h"

#include <algorithm>

#include "http/reply.h"
#include "service/chat_text_index.h"

namespace corvane {

Reply handleFind(ServerState& state, const HttpRequest& request) {
  std::optional<std::string> query = queryParam(request.query, "q");
  if (!query) return textReply(400, "no query");
  if (query->size() > searchQueryChars) return textReply(400, "query too long");
  std::vector<std::string> found = state.chatTexts.find(searchWords(*query));
  // In a stable order, so that the same query gives the same answer.
  std::sort(found.begin(), found.end());
  Json chats = Json::array();
  for (std::string& id : found) chats.push_back(std::move(id));
  return jsonReply(Json{{"chats", std::move(chats)}, {"ok", true}});
}

}  // namespace corvane
