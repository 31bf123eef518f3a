/*
 * Turns a hook payload into the ask shown on the page, and later turns the page's answer into the
 * line the hook prints. askOfPayload goes first, and its helpers shorten and reword the tool input
 * for a reader. decisionOutput then takes the same payload again, not the ask, so the updated
 * input and permissions it prints come from the full values, not the shortened ones. Nothing is
 * kept between the two calls, and a text field that is absent or of the wrong type reads as empty.
 */
#include "permission_wait.h"

#include <string_view>

#include "agents/convo_item.h"
#include "agents/tool_args.h"
#include "util/text.h"

namespace corvane::hook {

namespace {

constexpr std::size_t summaryChars = 200;

std::string stringOf(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The value with every string cut to `chars`.
Json cutStrings(const Json& value, std::size_t chars) {
  if (value.is_string()) return truncateWithEllipsis(value.get_ref<const std::string&>(), chars);
  if (!value.is_structured()) return value;
  // The loop goes through an object's values as well as an array's items, so keys stay uncut and
  // nesting is followed to any depth.
  Json copy = value;
  for (auto& item : copy) item = cutStrings(item, chars);
  return copy;
}

// Up to diffLines lines of `text`, each after `mark`; the rest counted.
void appendMarked(std::string& diff, std::size_t& lines, std::string_view text, char mark) {
  // A line break at the very end leaves an empty text and ends the loop, so "a\nb\n" gives two
  // lines, not three.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (lines == diffLines) diff += "…\n";
    if (lines++ < diffLines) {
      diff += mark;
      diff += ' ';
      diff += line;
      diff += '\n';
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// A short diff of an Edit, MultiEdit or Write: its removed lines, then its added lines.
std::string shortDiff(const std::string& tool, const Json& input) {
  std::string diff;
  // One count runs across all the edits and both signs, so they share the limit. With 39 removed
  // and 5 added lines, the diff shows all 39, then one added line, then the ellipsis.
  std::size_t lines = 0;
  auto edit = [&](const Json& change) {
    appendMarked(diff, lines, stringOf(change, "old_string"), '-');
    appendMarked(diff, lines, stringOf(change, "new_string"), '+');
  };
  if (tool == "Write") {
    appendMarked(diff, lines, stringOf(input, "content"), '+');
  } else if (const Json* edits = member(input, "edits"); edits && edits->is_array()) {
    for (const Json& change : *edits) edit(change);
  } else {
    edit(input);
  }
  return diff;
}

// What the tool acts on, in full but for very long strings.
Json askInput(const std::string& tool, const Json& input) {
  Json shown = Json::object();
  if (tool == "Edit" || tool == "MultiEdit" || tool == "Write") {
    shown["file_path"] = stringOf(input, "file_path");
    shown["diff"] = shortDiff(tool, input);
    return cutStrings(shown, askStringChars);
  }
  if (tool.starts_with("mcp__")) {
    // Drops the five characters of "mcp__" and splits at the first "__" after them:
    // "mcp__files__read_text" gives server "files" and tool "read_text". With no second "__", the
    // whole rest is the server and the tool is empty.
    std::string_view rest = std::string_view(tool).substr(5);
    std::size_t split = rest.find("__");
    shown["server"] = std::string(rest.substr(0, split));
    shown["tool"] = split == std::string_view::npos ? "" : std::string(rest.substr(split + 2));
    shown["arguments"] = cutStrings(input, askStringChars);
    return shown;
  }
  return input.is_object() ? cutStrings(input, askStringChars) : shown;
}

// Falls back from the first question to a command's first line, then to the general summary, and
// ends at the bare tool name when nothing is left after trimming. A question is returned as it
// stands, without a cut or the tool's name.
std::string askSummary(const std::string& tool, const Json& input) {
  if (tool == "AskUserQuestion") {
    const Json* questions = member(input, "questions");
    if (questions && questions->is_array() && !questions->empty()) {
      return stringOf(questions->front(), "question");
    }
  }
  // A command is named by itself, not by the model's description of it.
  std::string command = tool == "Bash" ? stringOf(input, "command") : std::string();
  std::string what = !command.empty()    ? command.substr(0, command.find('\n'))
                     : input.is_object() ? summarizeToolCall(input)
                                         : std::string();
  // The limit covers only this part; the tool's name and ": " come on top of it.
  what = truncateWithEllipsis(trimWhitespace(what), summaryChars);
  return what.empty() ? tool : tool + ": " + what;
}

// The list [{"toolName":"Bash","ruleContent":"ls"}, 7, "Read"] with ", " gives "Bash(ls), Read":
// items without text are skipped before the separator is added, so no gaps appear.
std::string joined(const Json* items, std::string_view separator) {
  std::string text;
  if (!items || !items->is_array()) return text;
  for (const Json& item : *items) {
    std::string part = item.is_string() ? item.get<std::string>() : std::string();
    if (item.is_object()) {
      // A rule: its tool, with what it is limited to in parentheses.
      part = stringOf(item, "toolName");
      if (std::string content = stringOf(item, "ruleContent"); !content.empty()) {
        part += "(" + content + ")";
      }
    }
    if (part.empty()) continue;
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// Each phrase starts with a space because suggestionText appends it directly; an unknown or
// missing destination adds nothing.
std::string_view destinationWords(std::string_view destination) {
  if (destination == "session") return " for this session";
  if (destination == "localSettings") return " in this project (local settings)";
  if (destination == "projectSettings") return " in this project (shared settings)";
  if (destination == "userSettings") return " everywhere (user settings)";
  return "";
}

std::string modeWords(std::string_view mode) {
  if (mode == "acceptEdits") return "Accept every file edit";
  if (mode == "bypassPermissions") return "Allow every tool without asking";
  if (mode == "plan") return "Switch to plan mode";
  if (mode == "default") return "Ask again as usual";
  return "Switch to mode " + std::string(mode);
}

// The answer a question's decision carries, for updatedInput or an elicitation's content.
const Json* answersOf(const Json& answer) {
  const Json* answers = member(answer, "answers");
  return answers && answers->is_object() ? answers : nullptr;
}

std::string hookOutput(std::string_view event, Json specific) {
  specific["hookEventName"] = event;
  Json output = Json::object();
  output["hookSpecificOutput"] = std::move(specific);
  return dumpJson(output) + "\n";
}

}  // namespace

// Joins an action and its place: type "addRules", behavior "deny", a rule for Bash and destination
// "session" give "Always deny Bash for this session". A type not listed here is shown by its own
// name.
std::string suggestionText(const Json& suggestion) {
  std::string type = stringOf(suggestion, "type");
  std::string words;
  if (type == "addRules" || type == "replaceRules") {
    std::string behavior = stringOf(suggestion, "behavior");
    words = (behavior == "deny"  ? "Always deny "
             : behavior == "ask" ? "Always ask for "
                                 : "Always allow ") +
            joined(member(suggestion, "rules"), ", ");
  } else if (type == "removeRules") {
    words = "Stop the rules for " + joined(member(suggestion, "rules"), ", ");
  } else if (type == "addDirectories") {
    words = "Allow access to " + joined(member(suggestion, "directories"), ", ");
  } else if (type == "removeDirectories") {
    words = "Stop the access to " + joined(member(suggestion, "directories"), ", ");
  } else if (type == "setMode") {
    words = modeWords(stringOf(suggestion, "mode"));
  } else {
    words = type.empty() ? "Change the permissions" : type;
  }
  return words + std::string(destinationWords(stringOf(suggestion, "destination")));
}

bool asksWaitForThePage(const HookEnvironment& environment,
                        const std::optional<std::string>& askFromPage) {
  // Matched by prefix, so "sdk-cli" is headless as well as "sdk"; an empty entrypoint counts as
  // interactive.
  bool headless = environment.entrypoint.starts_with("sdk");
  return !headless || askFromPage.value_or("") == "1";
}

DecisionForm decisionFormFor(bool codex, std::string_view event,
                             const HookEnvironment& environment) {
  if (codex) return codexDecision;
  DecisionForm form = claudeCodeDecision;
  if (event == "Elicitation" && !environment.entrypoint.starts_with("sdk")) {
    form.pageWindow = shortPageWindow;
  }
  return form;
}

std::optional<Json> askOfPayload(const Json& payload) {
  std::string event = stringOf(payload, "hook_event_name");
  std::string session = stringOf(payload, "session_id");
  // The session id becomes the ask's id, so without one there is nothing to build.
  if (session.empty()) return std::nullopt;
  Json ask = Json::object();
  ask["id"] = session;
  ask["suggestions"] = Json::array();
  if (event == "PermissionRequest") {
    std::string tool = stringOf(payload, "tool_name");
    const Json* input = member(payload, "tool_input");
    // `given` refers to one of the two objects without copying, so `none` has to be declared out
    // here and outlive it.
    Json none = Json::object();
    const Json& given = input ? *input : none;
    ask["kind"] = tool == "AskUserQuestion" ? "question" : "permission";
    ask["tool"] = tool;
    ask["summary"] = askSummary(tool, given);
    ask["input"] = askInput(tool, given);
    if (const Json* suggestions = member(payload, "permission_suggestions");
        suggestions && suggestions->is_array()) {
      for (const Json& suggestion : *suggestions) {
        // Skipped here and in decisionOutput alike, so the entries shown are the ones that
        // "always" sends back.
        if (!suggestion.is_object()) continue;
        Json shown = Json::object();
        shown["text"] = suggestionText(suggestion);
        shown["raw"] = suggestion;
        ask["suggestions"].push_back(std::move(shown));
      }
    }
    return ask;
  }
  if (event == "Elicitation") {
    ask["kind"] = "elicitation";
    ask["tool"] = stringOf(payload, "mcp_server_name");
    // The summary is cut to 500, while input["message"] below keeps up to askStringChars.
    ask["summary"] = truncateWithEllipsis(trimWhitespace(stringOf(payload, "message")), 500);
    Json input = Json::object();
    input["server"] = stringOf(payload, "mcp_server_name");
    input["message"] = stringOf(payload, "message");
    input["mode"] = stringOf(payload, "mode");
    if (const Json* schema = member(payload, "requested_schema")) input["schema"] = *schema;
    if (std::string url = stringOf(payload, "url"); !url.empty()) input["url"] = url;
    ask["input"] = cutStrings(input, askStringChars);
    return ask;
  }
  return std::nullopt;
}

std::string decisionOutput(const Json& payload, const Json& answer, DecisionForm form) {
  std::string decision = stringOf(answer, "decision");
  std::string event = stringOf(payload, "hook_event_name");
  if (decision != "allow" && decision != "always" && decision != "deny") return {};
  const Json* answers = answersOf(answer);
  if (event == "Elicitation") {
    Json specific = Json::object();
    // For a form "always" means the same as "allow": both accept. Content goes only with an
    // accept, as an empty object when no answers came.
    specific["action"] = decision == "deny" ? "decline" : "accept";
    if (decision != "deny") specific["content"] = answers ? *answers : Json::object();
    return hookOutput(event, std::move(specific));
  }
  if (event != "PermissionRequest") return {};
  Json chosen = Json::object();
  if (decision == "deny") {
    std::string message(trimWhitespace(stringOf(answer, "message")));
    chosen["behavior"] = "deny";
    chosen["message"] = message.empty() ? "The user denied this from Corvane." : message;
  } else {
    chosen["behavior"] = "allow";
    // Returns before answers and suggestions are read, so the decision carries its behavior and
    // nothing else.
    if (!form.updates) return hookOutput(event, Json{{"decision", std::move(chosen)}});
    const Json* input = member(payload, "tool_input");
    if (answers && input && input->is_object()) {
      // Starts from the whole original input, so the tool's other fields go back unchanged beside
      // the answers.
      Json updated = *input;
      updated["answers"] = *answers;
      chosen["updatedInput"] = std::move(updated);
    }
    const Json* suggestions = member(payload, "permission_suggestions");
    // Without a list of suggestions, "always" prints the same as "allow".
    if (decision == "always" && suggestions && suggestions->is_array()) {
      Json permissions = Json::array();
      for (const Json& suggestion : *suggestions) {
        if (!suggestion.is_object()) continue;
        Json kept = suggestion;
        // The CLI applies a permission update only with a destination to keep it in.
        if (stringOf(kept, "destination").empty()) kept["destination"] = "localSettings";
        permissions.push_back(std::move(kept));
      }
      chosen["updatedPermissions"] = std::move(permissions);
    }
  }
  Json specific = Json::object();
  specific["decision"] = std::move(chosen);
  return hookOutput(event, std::move(specific));
}

}  // namespace corvane::hook
