/*
 * Converts saved chats between JSON and a struct of optional typed fields. Two tables of keys and
 * member pointers drive both directions, so reading and writing agree on the keys. A member that
 * no typed field accepts goes to `others`, and a value that is not an object goes whole to
 * `foreign`. Equality compares the rebuilt JSON, so it does not matter which of these places holds
 * a value.
 */
#include "registry/saved_chat.h"

#include <cmath>
#include <string_view>

namespace corvane {

namespace {

// The fields by key, in one list for reading and writing.
struct StringField {
  std::string_view key;
  std::optional<std::string> SavedChat::*field;
};
constexpr StringField stringFields[] = {
    {"client", &SavedChat::client},
    {"cwd", &SavedChat::cwd},
    {"desktopSessionId", &SavedChat::desktopSessionId},
    {"id", &SavedChat::id},
    {"label", &SavedChat::label},
    {"model", &SavedChat::model},
    {"transcriptPath", &SavedChat::transcriptPath},
};
struct BoolField {
  std::string_view key;
  std::optional<bool> SavedChat::*field;
};
constexpr std::string_view isCliKey = "isCli";
constexpr BoolField boolFields[] = {
    {"hookControlled", &SavedChat::hookControlled},
    {isCliKey, &SavedChat::isCli},
};
constexpr std::string_view claimedKey = "claimed";

// Sets the field from the member when the member has the field's type; true when it did.
bool takeMember(SavedChat& chat, const std::string& key, const Json& value) {
  for (const StringField& known : stringFields) {
    if (key != known.key) continue;
    // A known key with another type is refused here: {"label": 5} matches "label" but is no
    // string, so the caller keeps the 5 in `others`.
    if (!value.is_string()) return false;
    chat.*known.field = value.get<std::string>();
    return true;
  }
  for (const BoolField& known : boolFields) {
    if (key != known.key) continue;
    if (!value.is_boolean()) return false;
    chat.*known.field = value.get<bool>();
    return true;
  }
  // A whole number is kept as it was written: as a float it would be written back as "2.0".
  if (key == claimedKey && value.is_number_float()) {
    chat.claimed = value.get<double>();
    return true;
  }
  return false;
}

}  // namespace

SavedChat savedChatFromJson(const Json& value) {
  SavedChat chat;
  if (!value.is_object()) {
    chat.foreign = value;
    return chat;
  }
  for (const auto& [key, member] : value.items()) {
    if (!takeMember(chat, key, member)) chat.others[key] = member;
  }
  return chat;
}

Json savedChatJson(const SavedChat& chat) {
  if (chat.foreign) return *chat.foreign;
  // Starts from a copy of the untyped members and lays the fields over it: `others` {"label": 5}
  // with the field label "x" gives "x".
  Json object = chat.others.is_object() ? chat.others : Json::object();
  for (const StringField& known : stringFields) {
    if (const auto& value = chat.*known.field) object[known.key] = *value;
  }
  for (const BoolField& known : boolFields) {
    if (const auto& value = chat.*known.field) object[known.key] = *value;
  }
  if (chat.claimed) {
    // NaN would compare unequal to itself; as null, two entries with a NaN claim are equal.
    object[claimedKey] = std::isfinite(*chat.claimed) ? Json(*chat.claimed) : Json(nullptr);
  }
  return object;
}

bool operator==(const SavedChat& a, const SavedChat& b) {
  return savedChatJson(a) == savedChatJson(b);
}

double storedClaim(const SavedChat& chat) {
  if (chat.claimed) return std::isfinite(*chat.claimed) ? *chat.claimed : 0;
  // A whole number such as 2 was never moved into the field, so it is looked up here.
  return numberValue(member(chat.others, claimedKey)).value_or(0);
}

bool hasIsCli(const SavedChat& chat) {
  return chat.isCli.has_value() || chat.others.contains(isCliKey);
}

bool isBlank(const std::optional<std::string>& field) {
  return !field || field->empty();
}

}  // namespace corvane
