#include "http/http.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvane {
namespace {

// The default of 7 bytes a read splits request lines, header names and line ends across reads, so
// the parser has to carry partial input over.
std::optional<HttpRequest> read(const std::string& bytes, std::size_t chunk = 7) {
  MemoryByteSource source(bytes, chunk);
  return readRequest(source);
}

TEST(ContentLength, Forms) {
  EXPECT_EQ(parseContentLength("12"), 12u);
  EXPECT_EQ(parseContentLength("+12"), 12u);
  EXPECT_EQ(parseContentLength("18446744073709551615"), UINT64_MAX);
  // A refused form gives 0, the same result as an announced length of zero, so callers cannot tell
  // the two apart.
  for (std::string_view bad : {"", "+", "-1", "12a", "++1", "1 2", "18446744073709551616"}) {
    EXPECT_EQ(parseContentLength(bad), 0u) << bad;
  }
}

TEST(HeaderLine, NameLowerCasedAndTrimmedValueKeepsCase) {
  auto header = parseHeaderLine("  X-CORVANE-TOKEN :  AbC  ");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->first, "x-corvane-token");
  EXPECT_EQ(header->second, "AbC");
  EXPECT_EQ(parseHeaderLine("My Name: v")->first, "my name");
  EXPECT_EQ(parseHeaderLine("a: b: c")->second, "b: c");
  EXPECT_FALSE(parseHeaderLine("no colon here"));
}

TEST(QueryParam, DecodesTheFirstMatch) {
  // %2B becomes a plus and a bare plus becomes a space, while the malformed %zz and the cut-off %4
  // stay as written.
  EXPECT_EQ(queryParam("q=a%2Bb+c%zz%4", "q"), "a+b c%zz%4");
  EXPECT_EQ(queryParam("t=1&t=2", "t"), "1");
  // A key without an equals sign is present with an empty value, unlike an absent key, which gives
  // nullopt.
  EXPECT_EQ(queryParam("t", "t"), "");
  EXPECT_EQ(queryParam("a=1&&t=x%41", "t"), "xA");
  EXPECT_EQ(queryParam("x=1", "t"), std::nullopt);
  EXPECT_EQ(queryParam("T=1", "t"), std::nullopt);
  EXPECT_EQ(queryParam("t%3D=1", "t="), std::nullopt);  // keys are not decoded
  EXPECT_EQ(queryParam("=v", ""), "v");
  // %ff decodes to a byte that is not valid UTF-8, so it comes out as U+FFFD; the lone percent
  // sign after it is kept.
  EXPECT_EQ(queryParam("t=%ff%", "t"), "\xEF\xBF\xBD%");
  EXPECT_EQ(queryParam("t=%", "t"), "%");
  EXPECT_EQ(queryParam("t=%4", "t"), "%4");
}

TEST(ReadRequest, SplitsTargetAndKeepsTheLastRepeatedHeader) {
  auto request = read(
      "POST  /api/state?t=abc&x=1 HTTP/1.1\r\nHost: a\r\nhost: b\r\nbroken line\r\n"
      "Content-Length: +5\r\n\r\nhelloEXTRA");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->path, "/api/state");
  EXPECT_EQ(request->query, "t=abc&x=1");
  EXPECT_EQ(*request->header("host"), "b");
  EXPECT_EQ(request->body, "hello");
  EXPECT_FALSE(request->tooLarge);
  // The two host lines share one entry and the line without a colon is skipped, which leaves host
  // and content-length.
  EXPECT_EQ(request->headers.size(), 2u);
}

TEST(ReadRequest, MissingWordsAndBareLineFeeds) {
  // Bare line feeds end lines too, and a missing target leaves the path empty instead of dropping
  // the request.
  auto request = read("GET\n\n");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->path, "");
}

TEST(ReadRequest, DroppedWithoutAnswer) {
  EXPECT_FALSE(read("GET / HTTP/1.1\r\n"));                              // stream ends
  EXPECT_FALSE(read("GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc"));  // short body
  EXPECT_FALSE(read("GET /\xff HTTP/1.1\r\n\r\n"));                      // not UTF-8
  EXPECT_FALSE(read("GET / HTTP/1.1\r\nX: \xc3\r\n\r\n"));
  MemoryByteSource failing("GET / HTTP/1.1\r\n", 100, true);
  EXPECT_FALSE(readRequest(failing));
}

TEST(ReadRequest, HeaderSectionLimitIs32000Bytes) {
  std::string requestLine = "GET / HTTP/1.1\r\n";
  // The blank line that ends the header section counts against the limit as well.
  auto withHeaderOf = [&](std::size_t total) {
    // The request line takes 16 bytes and the fixed header parts 7, so a total of 32000 needs
    // 31977 fill bytes.
    std::size_t fill = total - requestLine.size() - std::string("X: \r\n\r\n").size();
    return requestLine + "X: " + std::string(fill, 'a') + "\r\n\r\n";
  };
  EXPECT_TRUE(read(withHeaderOf(32000), 8192));
  EXPECT_FALSE(read(withHeaderOf(32001), 8192));
  // A huge request line never becomes a request.
  EXPECT_FALSE(read("GET /" + std::string(40000, 'a') + " HTTP/1.1\r\n\r\n", 8192));
}

TEST(ReadRequest, BodyLimitsDependOnTheTarget) {
  auto big = read("POST /api/state HTTP/1.1\r\nContent-Length: 1000001\r\n\r\n");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->tooLarge);
  EXPECT_TRUE(big->body.empty());
  auto upload = read("POST /api/upload?name=a HTTP/1.1\r\nContent-Length: 25000001\r\n\r\n");
  ASSERT_TRUE(upload);
  EXPECT_TRUE(upload->tooLarge);
  // Only the upload route itself gets the larger allowance: its announced body is awaited (and
  // missing here), every other target is refused before reading.
  std::string announced = " HTTP/1.1\r\nContent-Length: 1000001\r\n\r\n";
  EXPECT_FALSE(read("POST /api/upload?name=a" + announced));
  for (std::string head :
       {"POST /api/uploadx", "POST /api/upload/x", "GET /api/upload", "post /api/upload"}) {
    auto refused = read(head + announced);
    ASSERT_TRUE(refused) << head;
    EXPECT_TRUE(refused->tooLarge) << head;
  }
  auto chunked = read("POST /api/state HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello");
  ASSERT_TRUE(chunked);
  EXPECT_TRUE(chunked->transferEncoded);
  EXPECT_EQ(chunked->body, "");
  // A length beside a transfer coding is not used to read a body either.
  auto both =
      read("POST /api/state HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->transferEncoded);
}

// Hands out one byte per read and notes the limit of every read.
class TricklingSource : public ByteSource {
 public:
  explicit TricklingSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::optional<std::size_t> read(std::span<char> buffer,
                                  std::chrono::milliseconds limit) override {
    // The limit is noted before the end check, so a read that finds the stream ended counts as
    // well.
    limits.push_back(limit);
    if (offset_ == bytes_.size()) return 0;
    buffer[0] = bytes_[offset_++];
    return 1;
  }
  std::vector<std::chrono::milliseconds> limits;

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

TEST(ReadRequest, HeadReadsShareOneDeadlineAndBodyReadsAnother) {
  std::string head = "POST /api/state HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
  TricklingSource source(head + "abc");
  auto request = readRequest(source);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body, "abc");
  // One read per byte and none after the last body byte: asking for more could wait on a client
  // that is itself waiting for the answer.
  ASSERT_EQ(source.limits.size(), head.size() + 3);
  for (std::size_t i = 0; i < source.limits.size(); ++i) {
    EXPECT_LE(source.limits[i], std::min(headerSectionDeadline, receiveTimeout));
    // Each phase's reads wait for what is left of that phase's one deadline.
    if (i > 0 && i != head.size()) {
      EXPECT_LE(source.limits[i], source.limits[i - 1]) << i;
    }
  }
}

TEST(ReadRequest, HeadComesWithoutAnyOfTheBody) {
  std::string head = "POST /api/upload HTTP/1.1\r\nContent-Length: 25000000\r\n\r\n";
  // One byte a read: what the head read takes is exactly the head.
  TricklingSource source(head + "abc");
  RequestReader reader(source);
  auto request = reader.readHead();
  ASSERT_TRUE(request);
  EXPECT_EQ(source.limits.size(), head.size());
  EXPECT_FALSE(request->tooLarge);
  EXPECT_EQ(request->body, "");
  // The announced body never comes whole.
  EXPECT_FALSE(reader.readBody(*request));

  // A head and body that arrive together: the body read takes what the head read buffered.
  MemoryByteSource together("POST /api/state HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 8192);
  RequestReader whole(together);
  auto both = whole.readHead();
  ASSERT_TRUE(both);
  ASSERT_TRUE(whole.readBody(*both));
  EXPECT_EQ(both->body, "{}");

  // A body too large is never read, and reading it is no failure.
  MemoryByteSource big("POST /api/state HTTP/1.1\r\nContent-Length: 1000001\r\n\r\nab", 8192);
  RequestReader refused(big);
  auto large = refused.readHead();
  ASSERT_TRUE(large);
  EXPECT_TRUE(large->tooLarge);
  EXPECT_TRUE(refused.readBody(*large));
  EXPECT_EQ(large->body, "");
}

// The time added is the length divided by the rate, rounded up to whole milliseconds, so even one
// byte adds 1 ms. Lengths above the upload limit are capped to it, which keeps UINT64_MAX from
// overflowing the arithmetic.
TEST(BodyDeadline, GrowsWithTheAnnouncedLengthAtTheMinimumRate) {
  using std::chrono::milliseconds;
  EXPECT_EQ(bodyDeadline(0), bodyDeadlineBase);
  EXPECT_EQ(bodyDeadline(1), bodyDeadlineBase + milliseconds(1));
  EXPECT_EQ(bodyDeadline(bodyMinimumRate), bodyDeadlineBase + milliseconds(1000));
  // The whole upload allowance at 64 KiB a second: 381.47 s, rounded up.
  EXPECT_EQ(bodyDeadline(uploadBodyLimit), bodyDeadlineBase + milliseconds(381470));
  EXPECT_EQ(bodyDeadline(UINT64_MAX), bodyDeadline(uploadBodyLimit));
}

TEST(ReadRequest, LargeBodyArrivingInSmallPiecesIsReadWhole) {
  // The extra 17 bytes make the body end partway through a growth step. The repeating alphabet
  // exposes a lost or repeated piece, since 1000 bytes a read is not a multiple of 26.
  std::string body(3 * bodyGrowthStep + 17, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  auto request =
      read("POST /api/upload HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body,
           1000);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body, body);
  EXPECT_FALSE(read("POST /api/upload HTTP/1.1\r\nContent-Length: 25000000\r\n\r\n" + body));
}

TEST(ResponseHead, ExactBytes) {
  EXPECT_EQ(responseHead(404, textPlain, 9),
            "HTTP/1.1 404 Not Found\r\ncontent-type: text/plain; charset=utf-8\r\n"
            "cache-control: no-store\r\nx-content-type-options: nosniff\r\ncontent-length: 9\r\n"
            "connection: close\r\n\r\n");
  EXPECT_TRUE(responseHead(500, textPlain, 0).starts_with("HTTP/1.1 500 Error\r\n"));
  EXPECT_TRUE(responseHead(413, textPlain, 0).starts_with("HTTP/1.1 413 Payload Too Large\r\n"));
  EXPECT_TRUE(responseHead(501, textPlain, 0).starts_with("HTTP/1.1 501 Not Implemented\r\n"));
}

// The end the head loop finds is where the reader stops reading the head: fed the bytes whole or
// a byte at a time, and for every head the reader itself takes.
TEST(FindHeadEnd, EndsWhereTheReaderEndsTheHead) {
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases{
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\nHost: a\n\nbody", 24},
      // A blank request line does not end the head; a line of white space after it does.
      {"\r\n \t\r\n", 6},
      {"GET / HTTP/1.1\r\nX: 1\r\n   \r\nrest", 27},
      {"GET / HTTP/1.1\r\nX: 1\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, end] : cases) {
    HeadScan whole;
    EXPECT_EQ(findHeadEnd(bytes, whole), end) << bytes;
    HeadScan trickled;
    std::optional<std::size_t> found;
    for (std::size_t n = 1; n <= bytes.size() && !found; ++n) {
      found = findHeadEnd(std::string_view(bytes).substr(0, n), trickled);
    }
    EXPECT_EQ(found, end) << bytes;
    if (!end) continue;
    // The reader reads the same head from those bytes alone.
    MemoryByteSource source(std::string_view(bytes).substr(0, *end), 1, true);
    RequestReader reader(source);
    EXPECT_TRUE(reader.readHead()) << bytes;
  }
}

}  // namespace
}  // namespace corvane
