#include "endpoints/direct_delivery.h"

#include "agents/agent.h"
#include "agents/antigravity.h"
#include "agents/claude_sessions.h"
#include "registry/attachments.h"
#include "registry/limits.h"
#include "service/publisher.h"
#include "service/resume_runner.h"
#include "util/text.h"

namespace corvane {

namespace {

// What the delivery says while the run goes on.
std::string resumeSentNote(const Agent& agent) {
  return "Nobody is at this chat: " + std::string(agent.name) + " resumes it in the background.";
}

// The controller's own chat: "host"."chat" when it is a 36-byte string.
std::string controllerChat(const Json& host) {
  const Json* chat = member(host, "chat");
  if (!chat || !chat->is_string() || chat->get_ref<const std::string&>().size() != 36) return {};
  return chat->get<std::string>();
}

// The delivery's id: the operation's own when it has the controller's form, else a new one.
std::string deliveryIdOf(const Json& operation) {
  std::string id = stringPrefix(member(operation, "id"), 64);
  bool plain = !id.empty() && id.find_first_not_of(
                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                  "0123456789_-") == std::string::npos;
  return plain ? id : "r" + resumeTempTag();
}

}  // namespace

// Checks the form only: 36 bytes, hyphens at 8, 13, 18 and 23, hex digits of either case
// elsewhere. Version and variant digits are not looked at.
bool isCanonicalUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphenPlace ? c != '-' : !hex) return false;
  }
  return true;
}

std::optional<DirectMessage> readDirectMessage(const Json& operation, const Json& host) {
  const Json* name = member(operation, "op");
  bool isSay = name && *name == "say";
  DirectMessage direct;
  std::string text;
  std::string agentName;
  if (isSay) {
    direct.target = stringPrefix(member(operation, "session"), idChars);
    text = std::string(trimWhitespace(stringPrefix(member(operation, "text"), directMessageChars)));
    if (const Json* to = member(operation, "to"); to && to->is_object()) {
      agentName = stringPrefix(member(*to, "name"), agentNameChars);
    }
  } else {
    direct.target = "";
    const Json* targets = member(operation, "targets");
    if (targets && targets->is_array() && !targets->empty()) {
      const Json* id = member((*targets)[0], "id");
      if (id && id->is_string()) direct.target = id->get<std::string>();
    }
    text = std::string(trimWhitespace(stringPrefix(member(operation, "task"), directMessageChars)));
  }
  std::vector<std::string> files = readAttachedFiles(member(operation, "files"));
  direct.files = files.size();
  direct.model = stringPrefix(member(operation, "model"), modelChars);
  direct.effort = stringPrefix(member(operation, "effort"), modelChars);

  if (!isCanonicalUuid(direct.target)) return std::nullopt;
  if (text.empty() && files.empty()) return std::nullopt;
  if (direct.target == controllerChat(host)) return std::nullopt;

  std::string block = attachmentBlock(files);
  if (isSay && !agentName.empty() && agentName != "Claude" && agentName != "Main agent") {
    direct.shown = "@" + agentName + ": " + text;
    direct.message = direct.shown + block + "\n\n(corvane: pass this message to " + agentName +
                     " word for word, then show me its reply.)";
  } else {
    direct.shown = text;
    direct.message = text + block;
  }
  return direct;
}

std::optional<Reply> tryDirectDelivery(ServerState& state, const Json& operation) {
  std::optional<DirectMessage> direct = readDirectMessage(operation, state.host);
  if (!direct) return std::nullopt;

  bool live = false;
  SavedChat saved;
  {
    Lock hold(state.registryLock);
    live = hasConnectedSession(state.registry, direct->target);
    if (const SavedChat* found = findSavedChat(state.registry, direct->target)) saved = *found;
  }
  if (live) return std::nullopt;
  const Agent& agent = agentOfChat(saved, direct->target);
  // Antigravity takes prompts through its own endpoint, which the controller calls.
  if (&agent == &antigravityAgent() || isAntigravityChat(direct->target)) return std::nullopt;
  std::string cwd = saved.cwd.value_or("");
  if (&agent == &claudeCodeAgent()) {
    // Claude Code's row is every chat no other agent claims: only those of a Claude client, or
    // with a Claude Code transcript, are resumed by it; the controller tells of the others.
    std::string client = asciiLower(saved.client.value_or(""));
    std::optional<CliSessionInfo> transcript;
    if (client.empty() || cwd.empty()) transcript = findClaudeCliSession(direct->target);
    bool claude = client.empty() ? transcript.has_value() : isClaudeClient(client);
    if (!claude) return std::nullopt;
    // The run works in the chat's own folder: the saved one, else the one its transcript records.
    if (cwd.empty() && transcript) cwd = transcript->cwd;
  }
  ResumeRequest request{direct->target, std::move(direct->message), std::move(direct->model),
                        std::move(direct->effort)};
  // Refused before anything is shown or queued: the page tells the reason, and the run never
  // fails (or runs elsewhere) for it later.
  if (std::optional<ResumeRefusal> refused = checkResume(agent, request, cwd)) {
    return textReply(refused->status, refused->text);
  }

  Json item = Json::object();
  item["kind"] = "user";
  item["at"] = nowMillis();
  item["text"] = direct->shown;
  item["images"] = direct->files;
  std::uint64_t change = 0;
  {
    Lock hold(state.registryLock);
    appendChatLog(state.registry, direct->target, std::move(item));
    change = noteChange(state);
  }
  awaitPublisher(state, change);
  std::string chat = direct->target;
  ResumeJob job{&agent,
                std::move(request),
                std::move(cwd),
                state.shared_from_this(),
                deliveryIdOf(operation),
                stringPrefix(member(operation, "op"), 10),
                direct->shown};
  emitLine(resumeDeliveryLine(job, "sent", resumeSentNote(agent)));
  state.resumes.submit(std::move(chat),
                       [job = std::move(job)]() mutable { resumeWorker(std::move(job)); });
  return textReply(204);
}

}  // namespace corvane
