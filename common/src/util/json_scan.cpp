#include "util/json_scan.h"

// SSE2 is part of x86-64, the one architecture the product is built for (Linux and Windows).
#if !defined(__SSE2__)
#error "the JSON line scanner needs SSE2 (x86-64)"
#endif
#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "util/json.h"
#include "util/text.h"

namespace corvane {

namespace {

constexpr std::size_t blockSize = JsonQuoteIndex::maskBytes;

// 64 bytes of text as bit masks, bit i for byte i, in four 16-byte registers (SSE2, which every
// x86-64 processor has: one path on every machine the server runs on).
class Block {
 public:
  explicit Block(const char* p) {
    v_[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    v_[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    v_[2] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    v_[3] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  }

  std::uint64_t equal(char c) const {
    const __m128i wanted = _mm_set1_epi8(c);
    return gather([&](__m128i chunk) { return _mm_cmpeq_epi8(chunk, wanted); });
  }

  // Bytes above 0x7F.
  std::uint64_t high() const {
    return gather([](__m128i chunk) { return chunk; });
  }

  // Whether controlOrHigh() has any bit set, found with one mask instead of four.
  bool anyControlOrHigh() const {
    const __m128i space = _mm_set1_epi8(0x20);
    __m128i any =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v_[0], space), _mm_cmplt_epi8(v_[1], space)),
                     _mm_or_si128(_mm_cmplt_epi8(v_[2], space), _mm_cmplt_epi8(v_[3], space)));
    return _mm_movemask_epi8(any) != 0;
  }

  // Bytes below 0x20 or above 0x7F: one signed comparison finds both.
  std::uint64_t controlOrHigh() const {
    const __m128i space = _mm_set1_epi8(0x20);
    return gather([&](__m128i chunk) { return _mm_cmplt_epi8(chunk, space); });
  }

 private:
  template <typename Compare>
  std::uint64_t gather(Compare compare) const {
    auto bits = [&](int i) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(compare(v_[i]))));
    };
    return bits(0) | bits(1) << 16 | bits(2) << 32 | bits(3) << 48;
  }
  __m128i v_[4];
};

// The characters a backslash may escape, as bits by character code (all below 128).
constexpr std::uint64_t escapableLow = 1ull << '"' | 1ull << '/';
constexpr std::uint64_t escapableHigh =
    1ull << ('\\' - 64) | 1ull << ('b' - 64) | 1ull << ('f' - 64) | 1ull << ('n' - 64) |
    1ull << ('r' - 64) | 1ull << ('t' - 64) | 1ull << ('u' - 64);

bool isEscapable(unsigned char c) {
  std::uint64_t bits = c < 64 ? escapableLow : c < 128 ? escapableHigh : 0;
  return ((bits >> (c & 63)) & 1) != 0;
}

constexpr std::uint64_t evenBits = 0x5555555555555555ull;

// Whether the block after one with these backslashes starts escaped, `in` being whether this one
// did: when this one ends in a run of backslashes of odd length; a block of backslashes only
// passes on what it was given. Found from the block alone, so that one block's escapes do not
// wait for the block before.
std::uint64_t carryAfter(std::uint64_t backslashes, std::uint64_t in) {
  return backslashes == ~0ull ? in : static_cast<std::uint64_t>(std::countl_zero(~backslashes) & 1);
}

// The bytes a backslash escapes, given the block's backslashes; `carried` is 1 when the block's
// first byte is escaped from the block before, and becomes that for the next block. A run of
// backslashes escapes every second byte from its start and, when its length is odd, the byte
// after it.
std::uint64_t escapedBytes(std::uint64_t backslashes, std::uint64_t& carried) {
  std::uint64_t in = carried;
  carried = carryAfter(backslashes, in);
  backslashes &= ~in;
  std::uint64_t followsEscape = (backslashes << 1) | in;
  std::uint64_t oddStarts = backslashes & ~evenBits & ~followsEscape;
  std::uint64_t sum = oddStarts + backslashes;
  std::uint64_t invert = sum << 1;
  return (evenBits ^ invert) & followsEscape;
}

int lowestBit(std::uint64_t mask) {
  return std::countr_zero(mask);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p; -1 when they are not.
long hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hexValue(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The end of `word` at p, or nothing when the text there is not it.
const char* literalEnd(const char* p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() ||
      std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  return p + word.size();
}

// The end of the JSON number at p (not at the end), or nothing when there is none or the parser
// would refuse it.
const char* numberEnd(const char* p, const char* end) {
  const char* start = p;
  if (*p == '-') ++p;
  if (p >= end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end && isDigit(*p)) ++p;
  } else {
    return nullptr;
  }
  bool exponent = false;
  if (p < end && *p == '.') {
    ++p;
    if (p >= end || !isDigit(*p)) return nullptr;
    while (p < end && isDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    exponent = true;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p >= end || !isDigit(*p)) return nullptr;
    while (p < end && isDigit(*p)) ++p;
  }
  // The parser refuses numbers beyond a double's range; only these can be.
  if (exponent || p - start > 300) {
    std::string token(start, p);
    if (!std::isfinite(std::strtod(token.c_str(), nullptr))) return nullptr;
  }
  return p;
}

// The 64 bytes of text at p as a block, and which of them are the text's: the last bytes are
// copied with zeros after them, so that nothing past `end` is read.
struct TextBlock {
  Block block;
  std::uint64_t inText;
};

TextBlock textBlockAt(const char* p, const char* end) {
  std::size_t left = static_cast<std::size_t>(end - p);
  if (left >= blockSize) return {Block(p), ~0ull};
  char padded[blockSize] = {};
  std::memcpy(padded, p, left);
  return {Block(padded), left == 0 ? 0 : ~0ull >> (blockSize - left)};
}

// Checks JSON strings and escapes exactly as the server's parser accepts them (UTF-8 only,
// no control characters, surrogate escapes in pairs) without building anything.
class StringCheck {
 public:
  StringCheck(const char* begin, const char* end) : p(begin), end_(end) {}

  // p at the opening quote; afterwards past the closing one.
  bool string(bool& escaped) {
    ++p;
    // Most strings are short and plain: one look at their first 32 bytes settles them.
    if (end_ - p >= 32) {
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i lastControl = _mm_set1_epi8(0x1F);
      auto stopsIn = [&](__m128i chunk) {
        return _mm_movemask_epi8(
                   _mm_or_si128(_mm_cmpeq_epi8(chunk, backslash),
                                _mm_cmpeq_epi8(_mm_min_epu8(chunk, lastControl), chunk))) |
               _mm_movemask_epi8(chunk);
      };
      __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, quote))) |
                        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, quote))) << 16;
      unsigned stops = static_cast<unsigned>(stopsIn(low)) | static_cast<unsigned>(stopsIn(high))
                                                                 << 16;
      if (quotes != 0 && (stops & ((quotes & (0u - quotes)) - 1)) == 0) {
        p += std::countr_zero(quotes) + 1;
        return true;
      }
    }
    return longString(escaped);
  }

  // The rest of `string`, p just past the opening quote. The text is read 64 bytes at a time as
  // bit masks, so escapes cost no branch of their own.
  [[gnu::noinline]] bool longString(bool& escaped) {
    std::uint64_t carried = 0;
    // The "u" of a low surrogate escape already checked with its high half.
    const char* checkedLow = nullptr;
    // The end of the last UTF-8 sequence checked, which may reach into the next block.
    const char* checkedUtf8 = p;
    for (;;) {
      std::size_t left = static_cast<std::size_t>(end_ - p);
      if (left == 0) return false;
      auto [block, inText] = textBlockAt(p, end_);
      std::uint64_t backslashes = block.equal('\\') & inText;
      std::uint64_t escapedMask = backslashes || carried ? escapedBytes(backslashes, carried) : 0;
      std::uint64_t quotes = block.equal('"') & inText;
      std::uint64_t closing = quotes & ~escapedMask;
      std::uint64_t before = closing ? (closing & (0 - closing)) - 1 : inText;
      // Such bytes are rare, so the whole block is looked at for them first.
      std::uint64_t unusual = block.anyControlOrHigh() ? block.controlOrHigh() & before : 0;
      std::uint64_t high = unusual != 0 ? block.high() & before : 0;
      if ((unusual & ~high) != 0) return false;  // a control character
      for (; high != 0; high &= high - 1) {
        const char* at = p + lowestBit(high);
        if (at < checkedUtf8) continue;
        std::size_t length =
            utf8SequenceLength(std::string_view(at, static_cast<std::size_t>(end_ - at)));
        if (length == 0) {
          badUtf8 = true;
          return false;
        }
        checkedUtf8 = at + length;
      }
      std::uint64_t escapes = escapedMask & before;
      if (escapes != 0) {
        escaped = true;
        // Every escaped character must be one of the known ones; a "u" needs more checks.
        // Escaped quotes, backslashes and "n" are the common ones and known at once.
        std::uint64_t others = escapes & ~(quotes | backslashes | block.equal('n'));
        bool known = true, unicode = false;
        for (std::uint64_t rest = others; rest != 0; rest &= rest - 1) {
          unsigned char c = static_cast<unsigned char>(p[lowestBit(rest)]);
          known &= isEscapable(c);
          unicode |= c == 'u';
        }
        if (!known) return false;
        for (std::uint64_t rest = unicode ? others : 0; rest != 0; rest &= rest - 1) {
          const char* u = p + lowestBit(rest);
          if (*u != 'u' || u == checkedLow) continue;
          // The escape reads from the backslash; a high surrogate takes its low half with it.
          StringCheck escape(u - 1, end_);
          if (!escape.escape()) return false;
          if (escape.p - u > 5) checkedLow = u + 6;
        }
      }
      if (closing != 0) {
        p += lowestBit(closing) + 1;
        return true;
      }
      if (left <= blockSize) return false;
      p += blockSize;
    }
  }

  // p at the backslash.
  bool escape() {
    ++p;
    if (p >= end_) return false;
    switch (*p) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    long code = hex4(p + 1, end_);
    if (code < 0) return false;
    p += 5;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
      long low = hex4(p + 2, end_);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      p += 6;
    }
    return true;
  }

  const char* p;
  // Set when a string held bytes that are not UTF-8; the line must be repaired first.
  bool badUtf8 = false;

 private:
  const char* end_;
};

// The masks of one 64-byte block of a line that its check needs; `high` is only filled in when
// `unusual` has a bit set.
struct BlockMasks {
  std::uint64_t quotes;
  std::uint64_t backslashes;
  std::uint64_t letters;  // "n" and "t", the most common escaped characters (line feeds, tabs)
  std::uint64_t unusual;  // bytes below 0x20 or above 0x7F
  std::uint64_t high;     // bytes above 0x7F
};

// One pass over a whole line, 64 bytes at a time, that finds its unescaped quotes and checks
// what its strings hold. It gives up on any control byte, any escape that is refused and any
// byte sequence that is not UTF-8, all of it anywhere in the line: such lines are rare and are
// left to the string by string check. When it succeeds, every string a valid walk of the line
// meets is valid: a string opens where the walk expects a value, never just after a backslash,
// so its escapes are the ones found here, and it closes at the next unescaped quote.
class LineCheck {
 public:
  explicit LineCheck(std::string_view line)
      : end_(line.data() + line.size()), checkedUtf8_(line.data()) {}

  // Takes the block that starts at `at` in the line and gives its unescaped quotes; false when
  // the line is left to the string by string check. `carried` is 1 when the block starts
  // escaped and becomes that for the next block; the loops keep it in a register.
  [[gnu::always_inline]] bool take(const BlockMasks& block, const char* at, std::uint64_t& carried,
                                   std::uint64_t& quotes) {
    // Without a branch: blocks with and without backslashes alternate too irregularly to guess.
    std::uint64_t escaped = escapedBytes(block.backslashes, carried);
    if (block.unusual != 0) {
      if ((block.unusual & ~block.high) != 0) return false;  // a control byte
      if (!checkUtf8(block.high, at)) return false;
    }
    // Escaped quotes, backslashes, "n" and "t" are known at once.
    std::uint64_t others = escaped & ~(block.quotes | block.backslashes | block.letters);
    if (others != 0 && !checkEscapes(others, at)) return false;
    quotes = block.quotes & ~escaped;
    return true;
  }

 private:
  [[gnu::noinline]] bool checkUtf8(std::uint64_t high, const char* at) {
    while (high != 0) {
      int bit = lowestBit(high);
      const char* byte = at + bit;
      std::size_t length = 1;
      if (byte >= checkedUtf8_) {
        length = utf8SequenceLength(std::string_view(byte, static_cast<std::size_t>(end_ - byte)));
        if (length == 0) return false;
        checkedUtf8_ = byte + length;
      }
      // The rest of the sequence needs no look of its own.
      std::size_t next = static_cast<std::size_t>(bit) + length;
      high = next >= blockSize ? 0 : high & (~0ull << next);
    }
    return true;
  }

  [[gnu::noinline]] bool checkEscapes(std::uint64_t others, const char* at) {
    for (; others != 0; others &= others - 1) {
      const char* byte = at + lowestBit(others);
      // A backslash at the line's end escapes nothing.
      if (byte >= end_ || !isEscapable(static_cast<unsigned char>(*byte))) return false;
      if (*byte != 'u' || byte == checkedLow_) continue;
      // The escape reads from the backslash; a high surrogate takes its low half with it.
      StringCheck escape(byte - 1, end_);
      if (!escape.escape()) return false;
      if (escape.p - byte > 5) checkedLow_ = byte + 6;
    }
    return true;
  }

  const char* end_;
  // The end of the last UTF-8 sequence checked, which may reach into the next block.
  const char* checkedUtf8_;
  // The "u" of a low surrogate escape already checked with its high half.
  const char* checkedLow_ = nullptr;
};

BlockMasks blockMasks(const char* text) {
  Block block(text);
  std::uint64_t unusual = block.anyControlOrHigh() ? block.controlOrHigh() : 0;
  return {block.equal('"'), block.equal('\\'), block.equal('n') | block.equal('t'), unusual,
          unusual != 0 ? block.high() : 0};
}

// lookAtJsonLine's masks of 64 bytes: the line feeds, and the quotes and backslashes followed
// by one of the words' leads, both for the first 63 bytes only. The look steps 63 bytes at a
// time, so that the byte after each one it looks at is in the same register.
struct LookMasks {
  std::uint64_t lineFeeds;
  std::uint64_t candidates;
};

constexpr std::size_t lookStep = blockSize - 1;
constexpr std::uint64_t lookedAt = ~0ull >> 1;

// LookMasks from the masks of a block's line feeds, quotes and backslashes, and leads: the byte
// after a quote or backslash is the next bit of the leads' mask.
LookMasks lookMasksOf(std::uint64_t lineFeeds, std::uint64_t starts, std::uint64_t leads) {
  return {lineFeeds & lookedAt, starts & (leads >> 1)};
}

// The masks of the 64 bytes at a place with 64 readable bytes, with 16-byte registers or none.
class LookBlocks {
 public:
  explicit LookBlocks(const JsonWords& words) : words_(words) {}

  LookMasks at(const char* text) const {
    Block here(text);
    std::uint64_t leads = 0;
    for (char lead : words_.leads()) leads |= here.equal(lead);
    return lookMasksOf(here.equal('\n'), here.equal('"') | here.equal('\\'), leads);
  }

 private:
  const JsonWords& words_;
};

// Whether the quote or backslash at `at` starts one of the words in quotes or an escape of an
// ASCII character from the space on, in text that ends at `end`. Text that ends before either
// would is not one: its string never closes in this text.
bool startsWordAt(const char* at, const char* end, const JsonWords& words) {
  std::size_t left = static_cast<std::size_t>(end - at);
  if (*at == '\\') {
    return left >= 5 && at[1] == 'u' && at[2] == '0' && at[3] == '0' && at[4] >= '2' &&
           at[4] <= '7';
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (left >= word.size() + 2 && std::memcmp(at + 1, word.data(), word.size()) == 0 &&
        at[word.size() + 1] == '"') {
      return true;
    }
  }
  return false;
}

JsonLineLook look(const char* line, const char* end, const JsonWords& words) {
  LookBlocks blocks(words);
  const char* p = line;
  for (;; p += lookStep) {
    // Most blocks hold neither line feeds nor candidates: they are passed over in a loop without
    // calls, whose registers stay loaded.
    LookMasks masks;
    bool found = false;
    // Two blocks a turn while there is room for them.
    for (; static_cast<std::size_t>(end - p) >= lookStep + blockSize; p += 2 * lookStep) {
      LookMasks first = blocks.at(p), second = blocks.at(p + lookStep);
      if ((first.lineFeeds | first.candidates | second.lineFeeds | second.candidates) != 0) break;
    }
    for (; static_cast<std::size_t>(end - p) >= blockSize; p += lookStep) {
      masks = blocks.at(p);
      if ((masks.lineFeeds | masks.candidates) != 0) {
        found = true;
        break;
      }
    }
    std::uint64_t inText = ~0ull;
    if (!found) {
      // The last bytes, copied with zeros after them so that nothing past the end is read.
      std::size_t left = static_cast<std::size_t>(end - p);
      char padded[blockSize] = {};
      std::memcpy(padded, p, left);
      masks = blocks.at(padded);
      inText = (1ull << left) - 1;
    }
    std::uint64_t lineFeeds = masks.lineFeeds & inText;
    std::uint64_t before = lineFeeds != 0 ? (lineFeeds & (0 - lineFeeds)) - 1 : inText;
    for (std::uint64_t rest = masks.candidates & before; rest != 0; rest &= rest - 1) {
      const char* candidate = p + lowestBit(rest);
      if (!startsWordAt(candidate, end, words)) continue;
      // Found: only the line's end is left to find.
      const char* lineFeed = static_cast<const char*>(
          std::memchr(candidate, '\n', static_cast<std::size_t>(end - candidate)));
      return {lineFeed ? lineFeed : end, true};
    }
    if (lineFeeds != 0) return {p + lowestBit(lineFeeds), false};
    if (!found) return {end, false};
  }
}

// The masks of a block that holds `skipped` bytes before the ones wanted, shifted out.
BlockMasks withoutFirst(BlockMasks masks, std::size_t skipped) {
  return {masks.quotes >> skipped, masks.backslashes >> skipped, masks.letters >> skipped,
          masks.unusual >> skipped, masks.high >> skipped};
}

// Room for the quote masks of a line, kept from line to line so that lines need no allocation of
// their own. It is never cleared: every mask is written before it is read.
class QuoteMasks {
 public:
  std::uint64_t* room(std::size_t count) {
    if (count > capacity_) {
      capacity_ = std::max(count, 2 * capacity_);
      words_ = std::make_unique_for_overwrite<std::uint64_t[]>(capacity_);
    }
    return words_.get();
  }

 private:
  std::unique_ptr<std::uint64_t[]> words_;
  std::size_t capacity_ = 0;
};

// Checks a line (see LineCheck) and gives the unescaped quotes of each of its blocks in
// `quotes`, room for one mask per 64 bytes.
bool checkLine(std::string_view line, std::uint64_t* quotes) {
  std::size_t whole = line.size() / blockSize;
  const char* begin = line.data();
  const char* end = begin + line.size();
  LineCheck check(line);
  std::uint64_t carried = 0;
  std::uint64_t escape = 0;
  const char* at = begin;
  for (std::size_t i = 0; i < whole; ++i, at += blockSize) {
    if (!check.take(blockMasks(at), at, escape, quotes[i])) return false;
  }
  carried = escape;
  std::size_t left = line.size() - whole * blockSize;
  if (left != 0) {
    BlockMasks masks;
    if (whole > 0) {
      // The last 64 bytes of the line, read back from its end so that nothing past it is read;
      // the bytes of the block before are shifted out.
      masks = withoutFirst(blockMasks(end - blockSize), blockSize - left);
    } else {
      // Too short for that: copied, with spaces after it.
      char padded[blockSize];
      std::memcpy(padded, begin, left);
      std::memset(padded + left, ' ', blockSize - left);
      masks = blockMasks(padded);
    }
    if (!check.take(masks, begin + whole * blockSize, carried, quotes[whole])) return false;
  }
  // A line that ends in an escape has no character for it.
  return carried == 0;
}

// Writes a code point as UTF-8 at `out`; returns the end of what it wrote.
char* writeUtf8(char* out, unsigned long code) {
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code >> 6));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code >> 18));
    *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// Walks a line as the parser reads JSON (nesting at most maxJsonDepth, numbers that fit a double)
// without building anything, and hands the members of its top-level object to a sink. It keeps
// the open containers in an array instead of recursing: most of a line is long strings, so its
// cost is in the few tokens between them.
class LineWalk {
 public:
  // Each string is checked as it is met.
  explicit LineWalk(const char* end) : end_(end) {}

  // The line's strings are known to be valid and to close at the next unescaped quote that
  // `quotes` holds.
  LineWalk(const char* end, const JsonQuoteIndex& quotes) : end_(end), quotes_(quotes) {}

  // Set when a string held bytes that are not UTF-8: the line must be repaired first.
  bool badUtf8() const { return badUtf8_; }

  // The end of the object at p, or nothing when it is not valid.
  const char* object(const char* p, JsonMemberSink& members) {
    enum class Expect { memberOrEnd, member, valueOrEnd, value, commaOrEnd };
    // Whether each open container is an object, outermost first.
    std::array<bool, maxJsonDepth> isObject;
    std::size_t depth = 0;
    JsonSpan key, topValue;
    KeyEscapes keyEscapes = KeyEscapes::unknown;
    Expect expect = Expect::memberOrEnd;
    isObject[depth++] = true;
    ++p;
    for (;;) {
      while (p < end_ && isJsonSpace(*p)) ++p;
      if (p >= end_) return nullptr;
      char c = *p;
      switch (expect) {
        case Expect::memberOrEnd:
          if (c == '}') break;
          [[fallthrough]];
        case Expect::member: {
          if (c != '"') return nullptr;
          const char* keyStart = p;
          KeyEscapes escapes;
          p = stringEnd(p, escapes);
          if (!p) return nullptr;
          if (depth == 1) {
            key = JsonSpan{keyStart, p};
            keyEscapes = escapes;
          }
          while (p < end_ && isJsonSpace(*p)) ++p;
          if (p >= end_ || *p != ':') return nullptr;
          ++p;
          expect = Expect::value;
          continue;
        }
        case Expect::valueOrEnd:
          if (c == ']') break;
          [[fallthrough]];
        case Expect::value:
          if (depth == 1) topValue.begin = p;
          if (c == '{' || c == '[') {
            if (depth == maxJsonDepth) return nullptr;
            isObject[depth++] = c == '{';
            ++p;
            expect = c == '{' ? Expect::memberOrEnd : Expect::valueOrEnd;
            continue;
          }
          KeyEscapes unused;
          p = c == '"'   ? stringEnd(p, unused)
              : c == 't' ? literalEnd(p, end_, "true")
              : c == 'f' ? literalEnd(p, end_, "false")
              : c == 'n' ? literalEnd(p, end_, "null")
                         : numberEnd(p, end_);
          if (!p) return nullptr;
          if (depth == 1) noteMember(members, key, keyEscapes, topValue, p);
          expect = Expect::commaOrEnd;
          continue;
        case Expect::commaOrEnd:
          if (c == ',') {
            ++p;
            expect = isObject[depth - 1] ? Expect::member : Expect::value;
            continue;
          }
          if (c != (isObject[depth - 1] ? '}' : ']')) return nullptr;
          break;
      }
      // The innermost container closes at p.
      ++p;
      if (--depth == 0) return p;
      if (depth == 1) noteMember(members, key, keyEscapes, topValue, p);
      expect = Expect::commaOrEnd;
    }
  }

 private:
  static void noteMember(JsonMemberSink& members, JsonSpan key, KeyEscapes escapes, JsonSpan value,
                         const char* valueEnd) {
    value.end = valueEnd;
    members.member(key, escapes, value);
  }

  // The end of the string whose opening quote is at p, and whether it holds escapes as far as
  // that is known; nothing when it is not valid.
  const char* stringEnd(const char* p, KeyEscapes& escapes) {
    if (!quotes_.present()) {
      StringCheck check(p, end_);
      bool escaped = false;
      if (!check.string(escaped)) {
        badUtf8_ |= check.badUtf8;
        return nullptr;
      }
      escapes = escaped ? KeyEscapes::some : KeyEscapes::none;
      return check.p;
    }
    escapes = KeyEscapes::unknown;
    return quotes_.stringEnd(p);
  }

  const char* end_;
  JsonQuoteIndex quotes_;
  bool badUtf8_ = false;
};

}  // namespace

std::string decodeJsonString(JsonSpan raw) {
  const char* p = raw.begin + 1;
  const char* end = raw.end - 1;
  // Every escape is longer than what it stands for, so the text is never longer than its raw
  // form: it is written in place and cut to its length at the end.
  std::string out(static_cast<std::size_t>(end - p), '\0');
  char* q = out.data();
  while (p < end) {
    const char* slash = static_cast<const char*>(std::memchr(p, '\\', end - p));
    const char* run = slash ? slash : end;
    std::memcpy(q, p, static_cast<std::size_t>(run - p));
    q += run - p;
    if (!slash) break;
    p = slash + 1;
    char c = *p++;
    switch (c) {
      case 'b':
        *q++ = '\b';
        break;
      case 'f':
        *q++ = '\f';
        break;
      case 'n':
        *q++ = '\n';
        break;
      case 'r':
        *q++ = '\r';
        break;
      case 't':
        *q++ = '\t';
        break;
      case 'u': {
        unsigned long code = static_cast<unsigned long>(hex4(p, end));
        p += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          unsigned long low = static_cast<unsigned long>(hex4(p + 2, end));
          p += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        q = writeUtf8(q, code);
        break;
      }
      default:  // '"', '\\', '/'
        *q++ = c;
    }
  }
  out.resize(static_cast<std::size_t>(q - out.data()));
  return out;
}

const char* JsonQuoteIndex::stringEndAfter(std::size_t block) const {
  const std::uint64_t* word = quotes + block;
  const std::uint64_t* last = quotes + blocks;
  std::uint64_t bits = 0;
  while (bits == 0) {
    // Long strings are passed over four masks at a time.
    while (last - word > 4 && (word[1] | word[2] | word[3] | word[4]) == 0) word += 4;
    if (++word == last) return nullptr;
    bits = *word;
  }
  return begin + static_cast<std::size_t>(word - quotes) * blockSize +
         static_cast<std::size_t>(lowestBit(bits)) + 1;
}

const char* checkedJsonStringEnd(const char* quote, const char* end) {
  const char* p = quote + 1;
  std::uint64_t carried = 0;
  for (;;) {
    auto [block, inText] = textBlockAt(p, end);
    std::uint64_t backslashes = block.equal('\\') & inText;
    std::uint64_t escaped = backslashes || carried ? escapedBytes(backslashes, carried) : 0;
    std::uint64_t closing = block.equal('"') & inText & ~escaped;
    if (closing != 0) return p + lowestBit(closing) + 1;
    p += blockSize;
  }
}

JsonLineScan scanJsonObjectLine(std::string_view line, JsonMemberSink& members,
                                JsonQuoteIndex* index) {
  const char* begin = line.data();
  const char* end = begin + line.size();
  const char* p = begin;
  while (p < end && isJsonSpace(*p)) ++p;
  if (p == end || *p != '{') return JsonLineScan::notObject;
  // Kept from line to line, so that lines need no allocation of their own.
  thread_local QuoteMasks masks;
  std::size_t blocks = (line.size() + blockSize - 1) / blockSize;
  std::uint64_t* quotes = masks.room(blocks);
  JsonQuoteIndex checked;
  if (checkLine(line, quotes)) checked = {begin, quotes, blocks};
  if (index) *index = checked;
  LineWalk walk = checked.present() ? LineWalk(end, checked) : LineWalk(end);
  p = walk.object(p, members);
  if (!p) return walk.badUtf8() ? JsonLineScan::unsure : JsonLineScan::invalid;
  while (p < end && isJsonSpace(*p)) ++p;
  // The parser takes a NUL byte after the document for the end of its input.
  if (p != end && *p == '\0') return JsonLineScan::unsure;
  return p == end ? JsonLineScan::object : JsonLineScan::invalid;
}

// The name a key stands for: the raw text between its quotes, or, when that holds an escape (which
// is rare), the decoded text kept in `decoded`, a list so that each text stays where it is.
std::string_view jsonKeyText(JsonSpan key, std::forward_list<std::string>& decoded) {
  std::string_view raw(key.begin + 1, static_cast<std::size_t>(key.end - key.begin - 2));
  if (!std::memchr(raw.data(), '\\', raw.size())) return raw;
  return decoded.emplace_front(decodeJsonString(key));
}

// Whether a validated value is the string `text`.
bool jsonStringIs(JsonSpan value, std::string_view text) {
  if (!value.isString()) return false;
  std::string_view raw = value.view();
  if (raw.size() == text.size() + 2 && raw.substr(1, text.size()) == text) return true;
  return std::memchr(raw.data(), '\\', raw.size()) && decodeJsonString(value) == text;
}

JsonWords::JsonWords(std::initializer_list<std::string_view> words) {
  // Leads not taken by a word repeat "u".
  leads_.fill('u');
  std::size_t leads = 1;
  for (std::string_view word : words) {
    bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '-';
    });
    if (!plain || count_ == capacity) throw std::invalid_argument("not words for a JSON look");
    words_[count_++] = word;
    if (std::find(leads_.begin(), leads_.begin() + leads, word.front()) != leads_.begin() + leads)
      continue;
    if (leads == leadCount) throw std::invalid_argument("too many first characters");
    leads_[leads++] = word.front();
  }
}

JsonLineLook lookAtJsonLine(const char* line, const char* end, const JsonWords& words) {
  return look(line, end, words);
}

}  // namespace corvane
