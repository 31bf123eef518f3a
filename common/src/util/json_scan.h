// Scanning of JSON text without building values, for text read in bulk (transcript lines): a
// look that finds where a line ends and whether it may hold one of a few words as a string (a
// line that cannot need not be checked), a check that one line is a JSON object exactly as
// parseJson would accept it, which hands the object's top-level members to a sink as raw spans of
// the line, and helpers that walk and decode text already checked. The look and the check read
// the line 64 bytes at a time with SSE2 vector instructions; the check falls back to a string by
// string check.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane {

// The raw text of one JSON value in a checked text; a string's includes its quotes.
struct JsonSpan {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool present() const { return begin != nullptr; }
  bool isString() const { return begin && *begin == '"'; }
  char first() const { return *begin; }
  std::string_view view() const {
    return begin ? std::string_view(begin, static_cast<std::size_t>(end - begin))
                 : std::string_view();
  }
  static JsonSpan of(std::string_view text) {
    return text.empty() ? JsonSpan{} : JsonSpan{text.data(), text.data() + text.size()};
  }
};

// Whether a key's text holds escapes, as far as the check that met it knows.
enum class KeyEscapes { none, some, unknown };

// Receives the members of the object a line holds, in the order of the text (a repeated key
// comes again).
class JsonMemberSink {
 public:
  virtual void member(JsonSpan key, KeyEscapes escapes, JsonSpan value) = 0;

 protected:
  ~JsonMemberSink() = default;
};

enum class JsonLineScan {
  notObject,  // the line, less white space, does not start with "{": not looked at further
  invalid,    // parseJson refuses it
  unsure,     // parseJson's own treatment is needed: bytes that are not UTF-8 (to be repaired
              // first) or a NUL byte after the object, which the parser takes for the end
  object,     // one JSON object that parseJson accepts; its members went to the sink
};

// Where the strings of a checked line end: a bit for each byte that is an unescaped quote, a mask
// for each 64 bytes from `begin`. Empty when the line was not checked 64 bytes at a time.
struct JsonQuoteIndex {
  static constexpr std::size_t maskBytes = 64;
  const char* begin = nullptr;
  const std::uint64_t* quotes = nullptr;
  std::size_t blocks = 0;

  bool present() const { return quotes != nullptr; }
  // Just past the closing quote of the string whose opening quote is at `quote`, in the line;
  // nothing when no quote follows it. Inline: most strings end in the mask they start in.
  const char* stringEnd(const char* quote) const {
    std::size_t at = static_cast<std::size_t>(quote - begin);
    std::uint64_t bits = quotes[at / maskBytes] & (~1ull << (at % maskBytes));
    if (bits != 0) return quote + (std::countr_zero(bits) - static_cast<int>(at % maskBytes)) + 1;
    return stringEndAfter(at / maskBytes);
  }

 private:
  // The same for a string that goes on past the mask `block`.
  const char* stringEndAfter(std::size_t block) const;
};

// Checks one line (without its line feed) as parseJson reads JSON: UTF-8, no control characters
// in strings, known escapes and surrogates in pairs, nesting at most maxJsonDepth, numbers that
// fit a double. Members reach the sink only while the check goes on: use them only when the
// outcome is `object`. `index`, when given, receives where the line's strings end, valid until
// the next check on this thread.
JsonLineScan scanJsonObjectLine(std::string_view line, JsonMemberSink& members,
                                JsonQuoteIndex* index = nullptr);

// The text of a string in checked text.
std::string decodeJsonString(JsonSpan raw);
// Whether a value in checked text is the string `text`.
bool jsonStringIs(JsonSpan value, std::string_view text);
// The name a key stands for: the raw text between its quotes, or, when that holds an escape
// (which is rare), the decoded text kept in `decoded`, a list so that each text stays where it is.
std::string_view jsonKeyText(JsonSpan key, std::forward_list<std::string>& decoded);

// Just past the closing quote of the string whose opening quote is at `quote`, in checked text
// that ends at `end`. Reads 64 bytes at a time, so that escapes cost no extra step.
const char* checkedJsonStringEnd(const char* quote, const char* end);

// Up to six words of ASCII letters, digits, "_" and "-", for lookAtJsonLine.
class JsonWords {
 public:
  static constexpr std::size_t capacity = 6;
  static constexpr std::size_t leadCount = 5;
  // Throws std::invalid_argument for more than `capacity` words, an empty word or another
  // character, or first characters that, with "u", are more than leadCount different ones.
  explicit JsonWords(std::initializer_list<std::string_view> words);

  std::size_t size() const { return count_; }
  std::string_view operator[](std::size_t i) const { return words_[i]; }
  // The bytes after a quote or backslash that make a look compare what follows: "u" for a \u
  // escape, then the words' first characters; the places no word takes repeat "u".
  const std::array<char, leadCount>& leads() const { return leads_; }

 private:
  std::array<std::string_view, capacity> words_;
  std::array<char, leadCount> leads_{};
  std::size_t count_ = 0;
};

// What lookAtJsonLine finds.
struct JsonLineLook {
  const char* end;    // the line's line feed, or the end of the text when it holds none
  bool mayHoldWords;  // whether the line may hold one of the words as a JSON string
};

// Finds the end of the line that starts at `line` in text that ends at `end`, and whether that
// line may hold a JSON string whose text is one of `words`. It may only when it holds a word in
// quotes as it is, or a \u escape of an ASCII character from the space on (as a word's letters
// can be written): a line that holds neither cannot have such a string however it parses, nor
// after its bytes that are not UTF-8 are replaced, and can be passed over unchecked where only
// such strings matter. One pass, 64 bytes at a time.
JsonLineLook lookAtJsonLine(const char* line, const char* end, const JsonWords& words);

inline bool isJsonSpace(char c) {
  // Most bytes are above the space, and one comparison says so.
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
}

// Walks text that has already been validated, so every value is known to end before `end`. With
// the text's quote index, strings are passed over without being read.
class JsonWalker {
 public:
  explicit JsonWalker(const char* end, const JsonQuoteIndex* index = nullptr)
      : end_(end), index_(index && index->present() ? index : nullptr) {}

  // Calls `visit` for each object element of the array at `array`, with the start of its text;
  // `visit` returns its end. Returns the end of the array's text.
  template <typename Visit>
  const char* forEachElementAt(const char* array, Visit visit) const {
    const char* p = skipSpace(array + 1);
    while (*p != ']') {
      p = *p == '{' ? visit(p) : skipValue(p);
      p = skipSpace(p);
      if (*p == ',') p = skipSpace(p + 1);
    }
    return p + 1;
  }

  // Calls `visit` with the key's span and the start of the value for each member of the object
  // at `object`; `visit` returns the value's end. Returns the end of the object's text.
  template <typename Visit>
  const char* forEachMemberAt(const char* object, Visit visit) const {
    const char* p = skipSpace(object + 1);
    while (*p != '}') {
      const char* keyStart = p;
      p = skipString(p);
      JsonSpan key{keyStart, p};
      p = skipSpace(skipSpace(p) + 1);  // past the colon
      p = visit(key, p);
      p = skipSpace(p);
      if (*p == ',') p = skipSpace(p + 1);
    }
    return p + 1;
  }

  // The end of the value at p.
  const char* skipValue(const char* p) const {
    if (*p == '"') return skipString(p);
    if (*p == '{' || *p == '[') {
      std::size_t depth = 0;
      for (;;) {
        char c = *p;
        if (c == '"') {
          p = skipString(p);
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return p + 1;
        ++p;
      }
    }
    // A number or literal ends at the delimiter that follows it inside its container.
    while (*p != ',' && *p != '}' && *p != ']' && !isJsonSpace(*p)) ++p;
    return p;
  }

 private:
  static const char* skipSpace(const char* p) {
    while (isJsonSpace(*p)) ++p;
    return p;
  }

  const char* skipString(const char* p) const {
    return index_ ? index_->stringEnd(p) : checkedJsonStringEnd(p, end_);
  }

  const char* end_;
  const JsonQuoteIndex* index_;
};

}  // namespace corvane
