// The proof a server gives of holding the token: SHA-256 and HMAC-SHA256 against published
// vectors, the nonce's form, the answer check, and the bounded reads of small files.
#include "util/proof.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/file_read.h"
#include "util/hmac.h"
#include "util/http_reply.h"

namespace corvane {
namespace {

// Reads two digits at a time in base 16, so "0b0c" gives the two bytes 0x0b and 0x0c. The loop
// bound leaves out a lone last digit. The test vectors below use it for keys that cannot be typed
// as text.
std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

TEST(Sha256, PublishedVectors) {
  // The empty message still takes one 64-byte block, made of padding alone.
  EXPECT_EQ(lowercaseHex(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(lowercaseHex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the length no longer fits the first block.
  EXPECT_EQ(lowercaseHex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes are exactly 15625 blocks of 64, so the padding needs a further block of its
  // own.
  EXPECT_EQ(lowercaseHex(sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The key and message are raw bytes, while the expected mac is lowercase hex, two digits to a
// byte.
struct HmacCase {
  std::string key;
  std::string message;
  std::string mac;  // the full 32 bytes, or its first 16 for the truncated vector
};

TEST(HmacSha256, Rfc4231Vectors) {
  // The key lengths cover both sides of the 64-byte block: 4, 20 and 25 bytes, which HMAC pads
  // with zeros, and 131 bytes.
  const HmacCase cases[] = {
      {fromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      // Keys longer than a block are hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const HmacCase& c : cases) {
    std::string mac = lowercaseHex(hmacSha256(c.key, c.message));
    // Comparing as many digits as the row holds lets one loop serve both forms: 64 digits for a
    // full mac, 32 for the truncated one.
    EXPECT_EQ(mac.substr(0, c.mac.size()), c.mac) << c.message;
  }
}

TEST(Proof, NonceFormAndFreshness) {
  std::string nonce = makeProofNonce();
  EXPECT_TRUE(isProofNonce(nonce)) << nonce;
  // Two calls must not give the same nonce, or an old proof would fit a new question.
  EXPECT_NE(makeProofNonce(), nonce);
  // The form is exactly 32 lowercase hex digits. The rows are empty, one digit short (31), one too
  // long (33), in capitals, and with a "g" among the digits.
  for (std::string_view bad :
       {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
        "0123456789ABCDEF0123456789abcdef", "0123456789abcdeg0123456789abcdef"}) {
    EXPECT_FALSE(isProofNonce(bad)) << bad;
  }
}

// The token and the nonce enter as the text they are, without decoding their hex digits. The first
// check ties the proof to hmacSha256; the fixed figure after it would still catch a change that
// altered both sides alike.
TEST(Proof, TheProofIsTheHmacOfThePrefixedNonceKeyedWithTheToken) {
  const std::string token = "abcDEF0123456789abcDEF0123456789";
  const std::string nonce = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(serverProof(token, nonce), lowercaseHex(hmacSha256(token, "corvane-proof:" + nonce)));
  // The same figure as Node's crypto.createHmac('sha256', token).update('corvane-proof:' + nonce).
  EXPECT_EQ(serverProof(token, nonce),
            "378d6147aed62b7e1f65e385585068d6c160056b92f38415fe21b6a3c02374f1");
}

TEST(Proof, OnlyTheRightProofInAWholeAnswerCounts) {
  const std::string token = "abcDEF0123456789";
  const std::string nonce = "00112233445566778899aabbccddeeff";
  // Makes a complete reply whose content-length matches the body, so a row fails for its status or
  // body and not for broken framing. The reason phrase is a plain "X" because it plays no part.
  auto answer = [](int status, std::string body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  std::string right = serverProof(token, nonce);
  EXPECT_TRUE(answerProvesToken(answer(200, R"({"proof":")" + right + "\"}"), token, nonce));
  // Both are well-formed proofs, one made for another nonce and one with another token, so form
  // alone is not enough.
  std::string wrongNonce = serverProof(token, "ffeeddccbbaa99887766554433221100");
  std::string wrongToken = serverProof("another-token-0123", nonce);
  std::string upper = right;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The right proof does not count in capitals, cut to 63 of its 64 digits, under status 401, or
  // as an array element in place of the "proof" member. The last three rows are a reply that stops
  // after its status line, no bytes at all, and the greeting of another protocol.
  for (const std::string& bad :
       {answer(200, R"({"proof":")" + wrongNonce + "\"}"),
        answer(200, R"({"proof":")" + wrongToken + "\"}"),
        answer(200, R"({"proof":")" + upper + "\"}"),
        answer(200, R"({"proof":")" + right.substr(0, 63) + "\"}"),
        answer(401, R"({"proof":")" + right + "\"}"), answer(404, "not found"),
        answer(200, R"({"ok":true,"standalone":false})"), answer(200, "[\"" + right + "\"]"),
        std::string("HTTP/1.1 200 OK\r\n"), std::string(), std::string("SSH-2.0-OpenSSH\r\n")}) {
    EXPECT_FALSE(answerProvesToken(bad, token, nonce)) << bad;
  }
  // The port appears in the host header, and "connection: close" asks the server to end the
  // connection after this one answer.
  EXPECT_EQ(proofRequest(4747, nonce), "GET /api/proof?n=" + nonce +
                                           " HTTP/1.1\r\nhost: 127.0.0.1:4747\r\n"
                                           "connection: close\r\n\r\n");
}

TEST(HttpReply, StatusAndBody) {
  std::optional<HttpReply> reply = parseHttpReply("HTTP/1.1 200 OK\r\na: b\r\n\r\n{\"ok\":true}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"ok\":true}");
  // In turn: nothing, a status of two digits, another HTTP version, a status with a letter in it,
  // and headers that lack the blank line at their end.
  for (const char* bad : {"", "HTTP/1.1 20", "HTTP/1.0 200 OK\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n",
                          "HTTP/1.1 204 No Content\r\n"}) {
    EXPECT_FALSE(parseHttpReply(bad)) << bad;
  }
}

TEST(FileRead, UpToALimitAndNoFurther) {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("corvane-read-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
       ".bin");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read back.
  std::ofstream(path, std::ios::binary) << std::string(100000, 'x');
  EXPECT_EQ(readFileUpTo(path, 100000)->size(), 100000u);
  // The limit is inclusive, and one byte too many gives no result at all, not a shortened text.
  EXPECT_FALSE(readFileUpTo(path, 99999));
  std::filesystem::remove(path);
  // A missing file gives the same empty result as one that is too large.
  EXPECT_FALSE(readFileUpTo(path, 10));
#ifndef _WIN32
  // A device without end is refused after the limit, not read into memory.
  EXPECT_FALSE(readFileUpTo("/dev/zero", 1 << 20));
#endif
}

}  // namespace
}  // namespace corvane
