/*
 * Checks the query's nonce before computing anything from the token, so a missing or malformed one
 * gets 400.
 */
#include "endpoints/proof.h"

#include "util/proof.h"

namespace corvane {

Reply handleProof(ServerState& state, const HttpRequest& request) {
  std::optional<std::string> nonce = queryParam(request.query, proofNonceParameter);
  if (!nonce || !isProofNonce(*nonce)) return textReply(400, "bad nonce");
  return jsonReply(Json{{"proof", serverProof(state.token, *nonce)}});
}

}  // namespace corvane
