// A chat format that is read whole rather than line by line, because its later records change
// earlier ones (a record written again in place, a rewind, a list replaced): the files that hold
// one chat, in the order they were written, and a reader that takes them in that order and gives
// the conversation items of what it read. A file that the agent only appends to is read on from
// where the last read stopped, so that a grown chat is not read again from its start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/convo_item.h"

namespace corvane {

class WholeChatReader {
 public:
  virtual ~WholeChatReader() = default;
  // Reads more of the chat's file number `file` (0 for the first in order): its text from its
  // start the first time the number is given (numbers are given in order), then the bytes it has
  // grown by (starting where the last call's count ended). Returns how many bytes of `text` were
  // taken in, the rest (an unfinished last line) to be given again once the file grows; nothing
  // when the file cannot be read on (it is read whole again when it changes).
  virtual std::optional<std::size_t> read(std::size_t file, std::string_view text) = 0;
  // The items of everything read, valid until the next call; built again only as far as what
  // was read since the last call changed them.
  virtual const std::vector<ConvoItem>& items() = 0;
};

struct WholeChatFormat {
  // The files of the chat that `transcript` is one of, in the order they were written
  // (`transcript` alone when its name or first record ties it to no other).
  std::vector<std::filesystem::path> (*files)(const std::filesystem::path& transcript);
  std::unique_ptr<WholeChatReader> (*newReader)();
};

}  // namespace corvane
