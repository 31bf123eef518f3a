// Grows a real Claude Code transcript by appending copies of its own lines, renumbered.
//
// `growTranscript(text, bytes)` returns the transcript followed by copies of all its lines until
// it holds at least `bytes`. In each copy every identifier the CLI gave a line (uuid, the
// message's and the request's ids, the prompt's id, tool call ids) is replaced wherever it occurs
// by a fresh one of the same form, the chain goes on from the previous copy's last line (the
// first line without a parent gets that line as its parent), and every timestamp moves forward
// by the copy's number times the span of the original. Nothing else changes: every line stays
// one the real CLI wrote, only renumbered. Lines that are not JSON objects are copied as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::bench {

std::string growTranscript(std::string_view transcript, std::size_t bytes);

}  // namespace corvane::bench
