// The files attached to a message: how a run's or an operation's "files" array is read, and the
// block of text that lists them at the end of the message Claude gets (the server's direct
// delivery and the connector's Stop hook write the same block).
#pragma once

#include <string>
#include <vector>

#include "util/json.h"

namespace corvane {

// The first 20 non-empty strings of a "files" array, in order; none when it is not an array.
std::vector<std::string> readAttachedFiles(const Json* files);
// Two line feeds and the list of attached files that a message to Claude ends with; empty
// without files.
std::string attachmentBlock(const std::vector<std::string>& files);

}  // namespace corvane
