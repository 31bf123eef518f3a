// A saved chat as the registry keeps it, and its JSON form, which saved-chats.json and the
// snapshot's "savedChats" hold. The members the server reads or sets are fields, each present only
// when the entry holds the member with the type the server writes (a string, a boolean, a float
// for "claimed"). Every other member, and a known one of another type, stays in `others` exactly
// as it came, so an entry is written back as it was read. An entry that is not an object at all
// (a foreign file may map an id to a number) is kept whole in `foreign`, shown and written as it
// is.
#pragma once

#include <optional>
#include <string>

#include "util/json.h"

namespace corvane {

struct SavedChat {
  std::optional<std::string> id;
  std::optional<std::string> label;
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  std::optional<std::string> transcriptPath;
  std::optional<std::string> client;
  std::optional<std::string> desktopSessionId;
  std::optional<bool> hookControlled;
  std::optional<bool> isCli;
  // Written as null when not finite.
  std::optional<double> claimed;
  Json others = Json::object();
  std::optional<Json> foreign;
};

SavedChat savedChatFromJson(const Json& value);
// A field that is present replaces the member of the same key in `others`.
Json savedChatJson(const SavedChat& chat);

// Equal as JSON values (numbers by value), as the file would hold them.
bool operator==(const SavedChat& a, const SavedChat& b);

// The entry's claim: its "claimed" when that is a number of any kind, else 0.
double storedClaim(const SavedChat& chat);
// Whether the entry has an "isCli" member at all, of whatever type.
bool hasIsCli(const SavedChat& chat);
// Absent or the empty string.
bool isBlank(const std::optional<std::string>& field);

}  // namespace corvane
