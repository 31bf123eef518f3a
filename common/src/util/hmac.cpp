/*
 * Hashes bytes with SHA-256 and builds the keyed HMAC from two such hashes, an inner one over the
 * message and an outer one over the inner digest. Input collects in a 64-byte block that is mixed
 * into the eight state words whenever it fills; finishing pads the rest and reads the digest from
 * those words. The hexadecimal form and the comparison serve digests exchanged as text.
 */
#include "util/hmac.h"

#include <cstring>

namespace corvane {

namespace {

constexpr std::size_t blockBytes = 64;

constexpr std::array<std::uint32_t, 64> roundConstants{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `bits` must lie between 1 and 31: a shift by 32, which 0 would cause, is undefined for a 32-bit
// value.
constexpr std::uint32_t rotateRight(std::uint32_t value, int bits) {
  return (value >> bits) | (value << (32 - bits));
}

// The running state of one digest: the eight words and the bytes not yet in a whole block.
class Sha256 {
 public:
  // May be called repeatedly, and how the message is cut into pieces doesn't change the digest. On
  // return `pending_` is below 64, which finish relies on for its padding byte. With 60 bytes
  // pending, a piece of 10 fills the block with 4, compresses it and leaves 6 pending.
  void add(std::string_view bytes) {
    length_ += bytes.size();
    while (!bytes.empty()) {
      std::size_t taken = std::min(bytes.size(), blockBytes - pending_);
      std::memcpy(block_.data() + pending_, bytes.data(), taken);
      pending_ += taken;
      bytes.remove_prefix(taken);
      if (pending_ == blockBytes) {
        compress();
        pending_ = 0;
      }
    }
  }

  // Ends the use of the object: the padding goes through the same block and state, so neither add
  // nor a second finish may follow.
  Sha256Digest finish() {
    std::uint64_t bits = length_ * 8;
    block_[pending_++] = 0x80;
    // The bit count needs the last 8 bytes of a block. A 55-byte message has 56 bytes pending
    // after the 0x80 and still fits; a 56-byte one has 57, so this block is zero-filled and
    // compressed and the count goes into another.
    if (pending_ > blockBytes - 8) {
      std::memset(block_.data() + pending_, 0, blockBytes - pending_);
      compress();
      pending_ = 0;
    }
    std::memset(block_.data() + pending_, 0, blockBytes - 8 - pending_);
    // The length is stored big-endian, lowest byte last: 3 message bytes are 24 bits, so byte 63
    // becomes 0x18.
    for (int i = 0; i < 8; ++i)
      block_[blockBytes - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    compress();
    Sha256Digest digest;
    for (std::size_t i = 0; i < 8; ++i) {
      for (std::size_t j = 0; j < 4; ++j) {
        digest[i * 4 + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
      }
    }
    return digest;
  }

 private:
  // Mixes the full `block_` into `state_`. Additions wrap modulo 2^32, as the algorithm requires,
  // and words are assembled by shifts so that the host's byte order doesn't matter.
  void compress() {
    std::array<std::uint32_t, 64> w;
    for (std::size_t i = 0; i < 16; ++i) {
      w[i] = std::uint32_t{block_[i * 4]} << 24 | std::uint32_t{block_[i * 4 + 1]} << 16 |
             std::uint32_t{block_[i * 4 + 2]} << 8 | std::uint32_t{block_[i * 4 + 3]};
    }
    for (std::size_t i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotateRight(w[i - 15], 7) ^ rotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotateRight(w[i - 2], 17) ^ rotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // These are copies; `state_` must keep its old words until the rounds' result is added to them
    // below.
    auto [a, b, c, d, e, f, g, h] = state_;
    for (std::size_t i = 0; i < 64; ++i) {
      std::uint32_t s1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
      std::uint32_t choice = (e & f) ^ (~e & g);
      std::uint32_t t1 = h + s1 + choice + roundConstants[i] + w[i];
      std::uint32_t s0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
      std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      std::uint32_t t2 = s0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    std::array<std::uint32_t, 8> added{a, b, c, d, e, f, g, h};
    for (std::size_t i = 0; i < 8; ++i) state_[i] += added[i];
  }

  std::array<std::uint32_t, 8> state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<std::uint8_t, blockBytes> block_{};
  std::size_t pending_ = 0;
  // Counts message bytes, not bits, and leaves out the padding.
  std::uint64_t length_ = 0;
};

}  // namespace

Sha256Digest sha256(std::string_view message) {
  Sha256 hash;
  hash.add(message);
  return hash.finish();
}

Sha256Digest hmacSha256(std::string_view key, std::string_view message) {
  std::array<char, blockBytes> padded{};
  // A key of exactly 64 bytes is used as it is; from 65 on its 32-byte digest takes its place.
  // Shorter keys keep the zeros after them.
  if (key.size() > blockBytes) {
    Sha256Digest shortened = sha256(key);
    std::memcpy(padded.data(), shortened.data(), shortened.size());
  } else {
    std::memcpy(padded.data(), key.data(), key.size());
  }
  std::array<char, blockBytes> inner;
  std::array<char, blockBytes> outer;
  for (std::size_t i = 0; i < blockBytes; ++i) {
    inner[i] = static_cast<char>(padded[i] ^ 0x36);
    outer[i] = static_cast<char>(padded[i] ^ 0x5c);
  }
  Sha256 first;
  first.add({inner.data(), inner.size()});
  first.add(message);
  Sha256Digest innerDigest = first.finish();
  Sha256 second;
  second.add({outer.data(), outer.size()});
  second.add({reinterpret_cast<const char*>(innerDigest.data()), innerDigest.size()});
  return second.finish();
}

std::string lowercaseHex(const Sha256Digest& digest) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    // The high half comes first, so 0x0a gives "0a".
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

bool equalInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences are gathered without leaving the loop early, so the time doesn't show where the
    // first mismatch is.
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace corvane
