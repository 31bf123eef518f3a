// One line of a Gemini CLI chat file as the chat's reading (gemini_chat.h) uses it. The line is
// checked by the transcript scanner exactly as parseJson would accept it, and only the members
// that reading looks at are read into the value: a record's "$rewindTo", "$set"."messages" and
// "messages" (each message as below), and a message's "id", "timestamp", "type", "content" (of
// its parts, "text" and "functionCall") and "toolCalls" (of each, "name", "args" and
// "timestamp"). Tool results, thoughts and token counts, the bulk of a chat, are passed over
// without being read. A line the scanner leaves to the parser (bytes that are not UTF-8) is
// parsed whole.
#pragma once

#include <optional>
#include <string_view>

#include "util/json.h"

namespace corvane {

// The line's record; nothing when it is not JSON. A value that is not an object is nothing too
// (the reading passes over it).
std::optional<Json> geminiRecord(std::string_view line);

}  // namespace corvane
