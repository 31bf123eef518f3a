#include "agents/antigravity_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define CORVANE_SCAN_AVX2 1
#endif
#endif

#include "agents/antigravity.h"
#include "core/text.h"

namespace corvane {

namespace {

// The raw text of one JSON value; a string's includes its quotes.
struct Span {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool present() const { return begin != nullptr; }
  bool isString() const { return begin && *begin == '"'; }
  char first() const { return *begin; }
  std::string_view view() const {
    return begin ? std::string_view(begin, static_cast<std::size_t>(end - begin))
                 : std::string_view();
  }
  static Span of(std::string_view text) {
    return text.empty() ? Span{} : Span{text.data(), text.data() + text.size()};
  }
};

constexpr std::size_t blockSize = 64;

// 64 bytes of text as bit masks, bit i for byte i.
class Block {
 public:
  explicit Block(const char* p) {
#if defined(__SSE2__)
    v_[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    v_[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    v_[2] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    v_[3] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
#else
    std::memcpy(b_, p, blockSize);
#endif
  }

  std::uint64_t equal(char c) const {
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(c);
    return gather([&](__m128i chunk) { return _mm_cmpeq_epi8(chunk, wanted); });
#else
    return gather([&](unsigned char byte) { return byte == static_cast<unsigned char>(c); });
#endif
  }

  // Bytes above 0x7F.
  std::uint64_t high() const {
#if defined(__SSE2__)
    return gather([](__m128i chunk) { return chunk; });
#else
    return gather([](unsigned char byte) { return byte >= 0x80; });
#endif
  }

  // Whether controlOrHigh() has any bit set, found with one mask instead of four.
  bool anyControlOrHigh() const {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    __m128i any =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v_[0], space), _mm_cmplt_epi8(v_[1], space)),
                     _mm_or_si128(_mm_cmplt_epi8(v_[2], space), _mm_cmplt_epi8(v_[3], space)));
    return _mm_movemask_epi8(any) != 0;
#else
    return controlOrHigh() != 0;
#endif
  }

  // Bytes below 0x20 or above 0x7F: one comparison finds both.
  std::uint64_t controlOrHigh() const {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    return gather([&](__m128i chunk) { return _mm_cmplt_epi8(chunk, space); });
#else
    return gather([](unsigned char byte) { return byte < 0x20 || byte >= 0x80; });
#endif
  }

 private:
#if defined(__SSE2__)
  template <typename Compare>
  std::uint64_t gather(Compare compare) const {
    auto bits = [&](int i) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(compare(v_[i]))));
    };
    return bits(0) | bits(1) << 16 | bits(2) << 32 | bits(3) << 48;
  }
  __m128i v_[4];
#else
  template <typename Compare>
  std::uint64_t gather(Compare compare) const {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < blockSize; ++i) {
      mask |= static_cast<std::uint64_t>(compare(b_[i]) ? 1 : 0) << i;
    }
    return mask;
  }
  unsigned char b_[blockSize];
#endif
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

// The bytes a backslash escapes, given the block's backslashes; `carried` is 1 when the block's
// first byte is escaped from the block before, and becomes that for the next block. A run of
// backslashes escapes every second byte from its start and, when its length is odd, the byte
// after it.
std::uint64_t escapedBytes(std::uint64_t backslashes, std::uint64_t& carried) {
  backslashes &= ~carried;
  std::uint64_t followsEscape = (backslashes << 1) | carried;
  std::uint64_t oddStarts = backslashes & ~evenBits & ~followsEscape;
  std::uint64_t sum = oddStarts + backslashes;
  carried = sum < oddStarts ? 1 : 0;
  std::uint64_t invert = sum << 1;
  return (evenBits ^ invert) & followsEscape;
}

int lowestBit(std::uint64_t mask) {
  return std::countr_zero(mask);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isSpace(char c) {
  // Most bytes are above the space, and one comparison says so.
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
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

struct LineBlock;

// Checks JSON syntax exactly as the server's parser accepts it (nesting at most maxJsonDepth,
// numbers that fit a double, surrogate escapes in pairs) without building anything.
class Validator {
 public:
  Validator(const char* begin, const char* end) : p(begin), end_(end) {}

  // Strings are then known to be valid and to close at the next unescaped quote that `blocks`
  // (the line's, from `begin`) hold.
  Validator(const char* begin, const char* end, const LineBlock* blocks)
      : p(begin), end_(end), begin_(begin), blocks_(blocks) {}

  void skipSpace() {
    while (p < end_ && isSpace(*p)) ++p;
  }

  // p at the opening quote; afterwards past the closing one.
  bool string(bool& escaped) {
    if (blocks_) return knownString();
    ++p;
#if defined(__SSE2__)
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
#endif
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
    char padded[blockSize];
    for (;;) {
      std::size_t left = static_cast<std::size_t>(end_ - p);
      if (left == 0) return false;
      const char* text = p;
      std::uint64_t inText = ~0ull;
      if (left < blockSize) {
        // The last bytes, copied so that nothing past the end is read.
        std::memcpy(padded, p, left);
        std::memset(padded + left, 0, blockSize - left);
        text = padded;
        inText = (1ull << left) - 1;
      }
      Block block(text);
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
          Validator escape(u - 1, end_);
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

  // `string` for a line whose strings were checked already: p moves past the next quote.
  bool knownString() {
    std::size_t at = static_cast<std::size_t>(p - begin_);
    std::size_t word = at / blockSize;
    std::size_t words = (static_cast<std::size_t>(end_ - begin_) + blockSize - 1) / blockSize;
    std::uint64_t bits = closingQuote(word) & (~1ull << (at % blockSize));
    while (bits == 0) {
      if (++word == words) return false;
      bits = closingQuote(word);
    }
    p = begin_ + word * blockSize + static_cast<std::size_t>(lowestBit(bits)) + 1;
    return true;
  }

  bool value(std::size_t depth) {
    if (p >= end_) return false;
    switch (*p) {
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case '{':
        return object<NoMembers>(depth + 1, nullptr);
      case '[':
        return array(depth + 1);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // Takes no note of an object's members.
  struct NoMembers {
    void member(Span, bool, Span) {}
  };

  // p at "{"; depth counts this object. `sink` (when given) sees each member's key's raw text
  // (quotes included) and its value's through member(key, keyEscaped, value).
  template <typename Sink>
  bool object(std::size_t depth, Sink* sink) {
    if (depth > maxJsonDepth) return false;
    ++p;
    skipSpace();
    if (p < end_ && *p == '}') {
      ++p;
      return true;
    }
    for (;;) {
      if (p >= end_ || *p != '"') return false;
      Span key{p, nullptr};
      bool keyEscaped = false;
      if (!string(keyEscaped)) return false;
      key.end = p;
      // Only a sink needs to know; the line's strings were not looked at one by one.
      if (blocks_ && sink) {
        keyEscaped = std::memchr(key.begin, '\\', static_cast<std::size_t>(key.end - key.begin));
      }
      skipSpace();
      if (p >= end_ || *p != ':') return false;
      ++p;
      skipSpace();
      Span item{p, nullptr};
      if (!value(depth)) return false;
      item.end = p;
      if (sink) sink->member(key, keyEscaped, item);
      skipSpace();
      if (p >= end_) return false;
      if (*p == '}') {
        ++p;
        return true;
      }
      if (*p != ',') return false;
      ++p;
      skipSpace();
    }
  }

  bool atEnd() const {
    return p == end_;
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
  bool array(std::size_t depth) {
    if (depth > maxJsonDepth) return false;
    ++p;
    skipSpace();
    if (p < end_ && *p == ']') {
      ++p;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      skipSpace();
      if (p >= end_) return false;
      if (*p == ']') {
        ++p;
        return true;
      }
      if (*p != ',') return false;
      ++p;
      skipSpace();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p) < word.size() ||
        std::memcmp(p, word.data(), word.size()) != 0) {
      return false;
    }
    p += word.size();
    return true;
  }

  bool number() {
    const char* start = p;
    if (*p == '-') ++p;
    if (p >= end_) return false;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (p < end_ && isDigit(*p)) ++p;
    } else {
      return false;
    }
    bool exponent = false;
    if (p < end_ && *p == '.') {
      ++p;
      if (p >= end_ || !isDigit(*p)) return false;
      while (p < end_ && isDigit(*p)) ++p;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      exponent = true;
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (p >= end_ || !isDigit(*p)) return false;
      while (p < end_ && isDigit(*p)) ++p;
    }
    // The parser refuses numbers beyond a double's range; only these can be.
    if (exponent || p - start > 300) {
      std::string token(start, p);
      if (!std::isfinite(std::strtod(token.c_str(), nullptr))) return false;
    }
    return true;
  }

  const char* end_;
  const char* begin_ = nullptr;
  const LineBlock* blocks_ = nullptr;

  std::uint64_t closingQuote(std::size_t word) const;
};

// What one 64-byte block of a line holds, one bit a byte.
struct LineBlock {
  std::uint64_t quotes;  // after checkLine: the unescaped quotes only
  std::uint64_t backslashes;
  std::uint64_t letterN;  // "n", the most common escaped character
  std::uint64_t unusual;  // bytes below 0x20 or above 0x7F
  std::uint64_t high;     // bytes above 0x7F
};

std::uint64_t Validator::closingQuote(std::size_t word) const {
  return blocks_[word].quotes;
}

// The masks of `count` whole blocks from `text`.
void readBlocks(const char* text, std::size_t count, LineBlock* blocks) {
  for (std::size_t i = 0; i < count; ++i, text += blockSize) {
    Block block(text);
    std::uint64_t unusual = block.anyControlOrHigh() ? block.controlOrHigh() : 0;
    blocks[i] = {block.equal('"'), block.equal('\\'), block.equal('n'), unusual,
                 unusual != 0 ? block.high() : 0};
  }
}

#if defined(CORVANE_SCAN_AVX2)
[[gnu::target("avx2")]] std::uint64_t maskOf(__m256i low, __m256i high) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(low))) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

// The same with 32-byte registers, for processors that have them.
[[gnu::target("avx2")]] void readBlocksAvx2(const char* text, std::size_t count,
                                            LineBlock* blocks) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i letterN = _mm256_set1_epi8('n');
  const __m256i space = _mm256_set1_epi8(0x20);
  for (std::size_t i = 0; i < count; ++i, text += blockSize) {
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + 32));
    blocks[i].quotes = maskOf(_mm256_cmpeq_epi8(low, quote), _mm256_cmpeq_epi8(high, quote));
    blocks[i].backslashes =
        maskOf(_mm256_cmpeq_epi8(low, backslash), _mm256_cmpeq_epi8(high, backslash));
    blocks[i].letterN = maskOf(_mm256_cmpeq_epi8(low, letterN), _mm256_cmpeq_epi8(high, letterN));
    // One signed comparison finds control and non-ASCII bytes alike.
    blocks[i].unusual = maskOf(_mm256_cmpgt_epi8(space, low), _mm256_cmpgt_epi8(space, high));
    blocks[i].high = maskOf(low, high);
  }
}

bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// One pass over a whole line, 64 bytes at a time, that finds its unescaped quotes and checks
// what its strings hold. It gives up (false) on any control byte, any escape that is refused and
// any byte sequence that is not UTF-8, all of it anywhere in the line: such lines are rare and
// are left to the string by string check. When it succeeds, every string a valid
// walk of the line meets is valid: a string opens where the walk expects a value, never just
// after a backslash, so its escapes are the ones found here, and it closes at the next
// unescaped quote.
bool checkLine(std::string_view line, std::vector<LineBlock>& blocks) {
  std::size_t words = (line.size() + blockSize - 1) / blockSize;
  std::size_t whole = line.size() / blockSize;
  blocks.resize(words);
  const char* begin = line.data();
  const char* end = begin + line.size();
  auto read = [&](const char* text, std::size_t count, LineBlock* into) {
#if defined(CORVANE_SCAN_AVX2)
    if (hasAvx2()) return readBlocksAvx2(text, count, into);
#endif
    readBlocks(text, count, into);
  };
  read(begin, whole, blocks.data());
  std::size_t left = line.size() - whole * blockSize;
  if (left != 0) {
    // The last bytes, copied so that nothing past the end is read; spaces fill the rest.
    char padded[blockSize];
    std::memcpy(padded, begin + whole * blockSize, left);
    std::memset(padded + left, ' ', blockSize - left);
    read(padded, 1, &blocks[whole]);
  }
  std::uint64_t carried = 0;
  const char* checkedUtf8 = begin;
  // The "u" of a low surrogate escape already checked with its high half.
  const char* checkedLow = nullptr;
  for (std::size_t word = 0; word < words; ++word) {
    LineBlock& block = blocks[word];
    const char* at = begin + word * blockSize;
    if (block.unusual != 0) {
      if ((block.unusual & ~block.high) != 0) return false;
      for (std::uint64_t high = block.high; high != 0; high &= high - 1) {
        const char* byte = at + lowestBit(high);
        if (byte < checkedUtf8) continue;
        std::size_t length =
            utf8SequenceLength(std::string_view(byte, static_cast<std::size_t>(end - byte)));
        if (length == 0) return false;
        checkedUtf8 = byte + length;
      }
    }
    std::uint64_t backslashes = block.backslashes;
    std::uint64_t escaped = backslashes || carried ? escapedBytes(backslashes, carried) : 0;
    // Escaped quotes, backslashes and "n" are known at once; the padding after a last
    // backslash is a space, which no backslash may escape.
    for (std::uint64_t others = escaped & ~(block.quotes | backslashes | block.letterN);
         others != 0; others &= others - 1) {
      const char* byte = at + lowestBit(others);
      if (byte >= end || !isEscapable(static_cast<unsigned char>(*byte))) return false;
      if (*byte != 'u' || byte == checkedLow) continue;
      // The escape reads from the backslash; a high surrogate takes its low half with it.
      Validator escape(byte - 1, end);
      if (!escape.escape()) return false;
      if (escape.p - byte > 5) checkedLow = byte + 6;
    }
    block.quotes &= ~escaped;
  }
  // A line that ends in an escape has no character for it.
  return carried == 0;
}

void appendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The text of a validated JSON string.
std::string decodeString(Span raw) {
  const char* p = raw.begin + 1;
  const char* end = raw.end - 1;
  std::string out;
  out.reserve(static_cast<std::size_t>(end - p));
  while (p < end) {
    const char* slash = static_cast<const char*>(std::memchr(p, '\\', end - p));
    if (!slash) {
      out.append(p, end);
      break;
    }
    out.append(p, slash);
    p = slash + 1;
    char c = *p++;
    switch (c) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        unsigned long code = static_cast<unsigned long>(hex4(p, end));
        p += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          unsigned long low = static_cast<unsigned long>(hex4(p + 2, end));
          p += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, code);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(c);
    }
  }
  return out;
}

// The name's length is known here, so the comparison needs no call.
template <std::size_t size>
bool keyIs(Span key, bool escaped, const char (&name)[size]) {
  constexpr std::size_t length = size - 1;
  if (!escaped) {
    if (static_cast<std::size_t>(key.end - key.begin) != length + 2) return false;
    for (std::size_t i = 0; i < length; ++i) {
      if (key.begin[1 + i] != name[i]) return false;
    }
    return true;
  }
  return decodeString(key) == std::string_view(name, length);
}

// Walks text that has already been validated, so every value is known to end before `end`.
class Walker {
 public:
  explicit Walker(const char* end) : end_(end) {}

  // Calls `visit` for each element of an array; an object element comes as the start of its
  // text, and `visit` returns its end.
  template <typename Visit>
  void forEachElementStart(Span array, Visit visit) const {
    const char* p = skipSpace(array.begin + 1);
    while (*p != ']') {
      p = *p == '{' ? visit(p) : skipValue(p);
      p = skipSpace(p);
      if (*p == ',') p = skipSpace(p + 1);
    }
  }

  // Calls `visit` with the key's span and the start of the value for each member of the object
  // at `object`; `visit` returns the value's end. Returns the end of the object's text.
  template <typename Visit>
  const char* forEachMemberAt(const char* object, Visit visit) const {
    const char* p = skipSpace(object + 1);
    while (*p != '}') {
      const char* keyStart = p;
      p = skipString(p);
      Span key{keyStart, p};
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
    while (*p != ',' && *p != '}' && *p != ']' && !isSpace(*p)) ++p;
    return p;
  }

 private:
  static const char* skipSpace(const char* p) {
    while (isSpace(*p)) ++p;
    return p;
  }

  const char* skipString(const char* p) const {
    const char* start = p + 1;
    const char* q = start;
    for (;;) {
      const char* quote = static_cast<const char*>(std::memchr(q, '"', end_ - q));
      std::size_t slashes = 0;
      for (const char* b = quote; b > start && b[-1] == '\\'; --b) ++slashes;
      if (slashes % 2 == 0) return quote + 1;
      q = quote + 1;
    }
  }

  const char* end_;
};

std::string keyText(Span key) {
  if (std::memchr(key.begin, '\\', static_cast<std::size_t>(key.end - key.begin))) {
    return decodeString(key);
  }
  return std::string(key.begin + 1, key.end - 1);
}

// A member of a tool call's arguments.
struct Entry {
  std::string key;
  Span value;
};

// Notes the members of the arguments object at `args`; returns the end of its text.
const char* collectArgs(const Walker& walker, const char* args, std::vector<Entry>& entries) {
  return walker.forEachMemberAt(args, [&](Span key, const char* value) {
    const char* end = walker.skipValue(value);
    entries.push_back({keyText(key), Span{value, end}});
    return end;
  });
}

// summarizeToolCall on the members of a validated arguments object.
std::string summarizeArgs(std::vector<Entry> entries) {
  // Key order with the last of duplicate keys kept, as the parsed object holds them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<Entry> unique;
  unique.reserve(entries.size());
  for (Entry& entry : entries) {
    if (!unique.empty() && unique.back().key == entry.key) {
      unique.back() = std::move(entry);
    } else {
      unique.push_back(std::move(entry));
    }
  }
  auto summaryOf = [](const Entry& entry) -> std::optional<std::string> {
    if (!entry.value.isString()) return std::nullopt;
    return summaryOfValue(decodeString(entry.value));
  };
  for (std::string_view key : summaryKeys) {
    auto found =
        std::lower_bound(unique.begin(), unique.end(), key,
                         [](const Entry& entry, std::string_view k) { return entry.key < k; });
    if (found == unique.end() || found->key != key) continue;
    if (auto summary = summaryOf(*found)) return *summary;
  }
  for (const Entry& entry : unique) {
    if (auto summary = summaryOf(entry)) return *summary;
  }
  return {};
}

Json toolSummaries(const Walker& walker, Span calls) {
  Json tools = Json::array();
  if (!calls.present() || calls.first() != '[') return tools;
  walker.forEachElementStart(calls, [&](const char* call) {
    // The arguments are noted while the call is walked; a repeated key keeps its last value.
    Span name;
    bool argsObject = false;
    std::vector<Entry> args;
    const char* end = walker.forEachMemberAt(call, [&](Span key, const char* value) {
      std::string text = keyText(key);
      if (text == "args") {
        args.clear();
        argsObject = *value == '{';
        if (argsObject) return collectArgs(walker, value, args);
      }
      const char* valueEnd = walker.skipValue(value);
      if (text == "name") name = Span{value, valueEnd};
      return valueEnd;
    });
    if (!name.isString()) return end;
    std::string nameText = decodeString(name);
    if (nameText.empty()) return end;
    Json summary = Json::object();
    summary["name"] = std::move(nameText);
    summary["text"] = argsObject ? summarizeArgs(std::move(args)) : std::string();
    tools.push_back(std::move(summary));
    return end;
  });
  return tools;
}

struct StepFields {
  Span type, content, toolCalls;
  bool typeEscaped = false;
  void member(Span key, bool escaped, Span value) {
    // Only keys of these lengths (quotes included) can be wanted ones unless escaped.
    std::size_t length = static_cast<std::size_t>(key.end - key.begin);
    if (!escaped && length != 6 && length != 9 && length != 12) return;
    // A repeated key keeps its last value, as in the parsed object.
    if (keyIs(key, escaped, "type")) {
      type = value;
      typeEscaped = std::memchr(value.begin, '\\', value.view().size()) != nullptr;
    } else if (keyIs(key, escaped, "content")) {
      content = value;
    } else if (keyIs(key, escaped, "tool_calls")) {
      toolCalls = value;
    }
  }
};

}  // namespace

ScannedStep scanTranscriptStep(std::string_view line) {
  ScannedStep scanned;
  // Kept from line to line, so that lines need no allocation of their own.
  thread_local std::vector<LineBlock> blocks;
  Validator validator = checkLine(line, blocks)
                            ? Validator(line.data(), line.data() + line.size(), blocks.data())
                            : Validator(line.data(), line.data() + line.size());
  validator.skipSpace();
  // Anything but an object is never a step, valid or not.
  if (validator.atEnd() || *validator.p != '{') return scanned;
  StepFields fields;
  if (!validator.object(1, &fields)) {
    if (validator.badUtf8) scanned.outcome = LineOutcome::unsure;
    return scanned;
  }
  validator.skipSpace();
  // The parser takes a NUL byte after the document for the end of its input.
  if (!validator.atEnd() && *validator.p == '\0') {
    scanned.outcome = LineOutcome::unsure;
    return scanned;
  }
  if (!validator.atEnd() || !fields.type.isString()) return scanned;
  scanned.outcome = LineOutcome::step;
  std::string_view type = fields.type.view();
  if (type == "\"USER_INPUT\"" ||
      (fields.typeEscaped && decodeString(fields.type) == "USER_INPUT")) {
    scanned.kind = ScannedStep::Kind::userInput;
  } else if (type == "\"PLANNER_RESPONSE\"" ||
             (fields.typeEscaped && decodeString(fields.type) == "PLANNER_RESPONSE")) {
    scanned.kind = ScannedStep::Kind::plannerResponse;
  } else {
    return scanned;
  }
  scanned.content = fields.content.view();
  scanned.toolCalls = fields.toolCalls.view();
  return scanned;
}

void appendScannedStepItems(const ScannedStep& step, std::uint64_t at, Json& items) {
  if (step.outcome != LineOutcome::step || step.kind == ScannedStep::Kind::other) return;
  Span contentSpan = Span::of(step.content);
  std::string content;
  bool hasContent = contentSpan.isString();
  if (hasContent) content = decodeString(contentSpan);
  if (step.kind == ScannedStep::Kind::userInput) {
    appendUserItem(userRequestText(content), at, items);
    return;
  }
  Span calls = Span::of(step.toolCalls);
  Walker walker(calls.end);
  appendPlannerItems(toolSummaries(walker, calls), hasContent ? &content : nullptr, at, items);
}

LineOutcome scanTranscriptLine(std::string_view line, std::uint64_t at, Json& items) {
  ScannedStep step = scanTranscriptStep(line);
  appendScannedStepItems(step, at, items);
  return step.outcome;
}

}  // namespace corvane
