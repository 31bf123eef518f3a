#include "endpoints/direct_delivery.h"

#include "agents/antigravity.h"
#include "agents/claude_sessions.h"
#include "registry/attachments.h"
#include "registry/limits.h"
#include "service/publisher.h"
#include "service/resume_runner.h"
#include "util/text.h"

namespace corvane {

namespace {

constexpr std::string_view resumeSentNote =
    "Nobody is at this chat: Claude Code resumes it in the background.";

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
  std::string client, cwd;
  {
    Lock hold(state.registryLock);
    live = hasConnectedSession(state.registry, direct->target);
    if (const SavedChat* saved = findSavedChat(state.registry, direct->target)) {
      client = asciiLower(saved->client.value_or(""));
      cwd = saved->cwd.value_or("");
    }
  }
  if (live) return std::nullopt;
  std::optional<CliSessionInfo> transcript;
  if (client.empty() || cwd.empty()) transcript = findClaudeCliSession(direct->target);
  bool claude = client.empty() ? transcript.has_value() : isClaudeClient(client);
  if (!claude || isAntigravityChat(direct->target)) return std::nullopt;
  // The run works in the chat's own folder: the saved one, else the one its transcript records.
  if (cwd.empty() && transcript) cwd = transcript->cwd;
  // Refused before anything is shown or queued: the page tells the reason, and the run never
  // fails (or runs elsewhere) for it later.
  if (std::optional<ResumeRefusal> refused =
          checkResume(direct->target, direct->message, cwd, direct->model, direct->effort)) {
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
  ResumeJob job{chat,
                std::move(direct->message),
                std::move(cwd),
                state.shared_from_this(),
                std::move(direct->model),
                std::move(direct->effort),
                deliveryIdOf(operation),
                stringPrefix(member(operation, "op"), 10),
                direct->shown};
  emitLine(resumeDeliveryLine(job, "sent", resumeSentNote));
  state.resumes.submit(std::move(chat),
                       [job = std::move(job)]() mutable { resumeWorker(std::move(job)); });
  return textReply(204);
}

}  // namespace corvane
