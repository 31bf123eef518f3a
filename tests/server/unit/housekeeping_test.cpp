// The rules about time on a clock the tests move: the end after the controller's silence, the
// state posts that put it off, the keep-alive to the event streams, and the deadlines of the
// request reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "endpoints/state_route.h"
#include "fake_clock.h"
#include "harness.h"
#include "http/http.h"
#include "service/startup.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

class Housekeeping : public testing::Test {
 protected:
  Housekeeping()
      : state_(clock_),
        home_({{"HOME", dir_.path().string()}, {"USERPROFILE", dir_.path().string()}}) {
    state_.serverDir = dir_.path();
    Lock hold(state_.lastStatePostLock);
    state_.lastStatePost = clock_.steadyNow();
  }

  void postState() { handleStatePost(state_, *parseJson(R"({"state":{}})")); }

  test::FakeClock clock_;
  ServerState state_;
  test::TempDir dir_;
  test::ScopedEnvironment home_;
};

TEST_F(Housekeeping, TheServerEndsOnlyAfterMoreThanTwoMinutesOfControllerSilence) {
  clock_.advance(120s);
  EXPECT_FALSE(housekeepingRound(state_)) << "exactly 120 s does not count";
  clock_.advance(1ms);
  EXPECT_TRUE(housekeepingRound(state_));
  // A state post starts the two minutes again.
  postState();
  clock_.advance(119s);
  EXPECT_FALSE(housekeepingRound(state_));
  postState();
  clock_.advance(110s);
  EXPECT_FALSE(housekeepingRound(state_));
  clock_.advance(11s);
  EXPECT_TRUE(housekeepingRound(state_));
}

// Tells on standard error where the clock stands after every sleep, for the death test to read.
class TellingClock : public test::FakeClock {
 public:
  void sleepFor(std::chrono::milliseconds duration) override {
    FakeClock::sleepFor(duration);
    slept_ += duration;
    std::fprintf(
        stderr, "slept %llds\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(slept_).count()));
  }

 private:
  std::chrono::milliseconds slept_{0};
};

TEST(HousekeepingThread, EndsTheProcessInTheRoundAfterTwoMinutesOfSilence) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Rounds every 15 s: the one at 120 s still finds exactly 120 s, the one at 135 s ends it.
  EXPECT_EXIT(
      {
        TellingClock clock;
        ServerState state(clock);
        test::TempDir dir;
        state.serverDir = dir.path();
        {
          Lock hold(state.lastStatePostLock);
          state.lastStatePost = clock.steadyNow();
        }
        housekeepingThread(state);
      },
      testing::ExitedWithCode(0), "slept 120s\nslept 135s\n$");
}

// A subscriber that keeps what it is sent.
class MemorySink : public FrameSink {
 public:
  struct Received {
    std::mutex mutex;
    std::string bytes;
  };
  explicit MemorySink(std::shared_ptr<Received> received) : received_(std::move(received)) {}
  bool write(std::string_view frame) override {
    std::lock_guard hold(received_->mutex);
    received_->bytes += frame;
    return true;
  }

 private:
  std::shared_ptr<Received> received_;
};

TEST_F(Housekeeping, EveryRoundSendsTheKeepAliveToTheSubscribers) {
  auto received = std::make_shared<MemorySink::Received>();
  state_.broadcaster.expect();
  state_.broadcaster.subscribe(std::make_unique<MemorySink>(received), 0, nullptr);
  auto bytes = [&] {
    std::lock_guard hold(received->mutex);
    return received->bytes;
  };
  housekeepingRound(state_);
  EXPECT_TRUE(test::waitUntil([&] { return bytes() == ": ping\n\n"; }, 5s, 5ms)) << bytes();
  housekeepingRound(state_);
  EXPECT_TRUE(test::waitUntil([&] { return bytes() == ": ping\n\n: ping\n\n"; }, 5s, 5ms))
      << bytes();
}

// Hands out the first `fastBytes` at once, then `perRead` bytes a read, moving the clock by
// `pause` before each of those.
class PacedSource : public ByteSource {
 public:
  PacedSource(test::FakeClock& clock, std::string bytes, std::size_t perRead,
              std::chrono::milliseconds pause, std::size_t fastBytes = 0)
      : clock_(clock),
        bytes_(std::move(bytes)),
        perRead_(perRead),
        pause_(pause),
        fastBytes_(fastBytes) {}
  std::optional<std::size_t> read(std::span<char> buffer,
                                  std::chrono::milliseconds limit) override {
    std::size_t n = std::min(buffer.size(), bytes_.size() - offset_);
    if (offset_ < fastBytes_) {
      n = std::min(n, fastBytes_ - offset_);
    } else {
      // A read that would wait past its limit ends empty-handed, as a socket's does.
      if (pause_ > limit) {
        clock_.advance(limit);
        return std::nullopt;
      }
      clock_.advance(pause_);
      n = std::min(n, perRead_);
    }
    std::copy_n(bytes_.data() + offset_, n, buffer.data());
    offset_ += n;
    return n;
  }
  std::size_t offset() const { return offset_; }

 private:
  test::FakeClock& clock_;
  std::string bytes_;
  std::size_t perRead_;
  std::chrono::milliseconds pause_;
  std::size_t fastBytes_;
  std::size_t offset_ = 0;
};

TEST(ReaderDeadlines, AHeadTrickledByteByByteIsDroppedAtItsDeadline) {
  test::FakeClock clock;
  // One byte a second: each read well within its own timeout, the head not complete in time.
  std::string head = "GET /api/health HTTP/1.1\r\nX-Slow: " + std::string(60, 'a') + "\r\n\r\n";
  PacedSource source(clock, head, 1, 1s);
  auto start = clock.steadyNow();
  RequestReader reader(source, clock);
  EXPECT_FALSE(reader.readHead());
  EXPECT_EQ(source.offset(), 15u);
  EXPECT_EQ(clock.steadyNow() - start, headerSectionDeadline);
  // The same head a little faster than the deadline is read.
  PacedSource brisk(clock, head, 1, headerSectionDeadline / (head.size() + 1));
  RequestReader briskReader(brisk, clock);
  EXPECT_TRUE(briskReader.readHead());
}

TEST(ReaderDeadlines, ABodyTrickledIsDroppedASlowSteadyOneIsNot) {
  test::FakeClock clock;
  // The head at once, then a byte of the body a second: 100 s against 15.002 s allowed.
  std::string head = "POST /api/state HTTP/1.1\r\nContent-Length: 100\r\n\r\n";
  PacedSource trickled(clock, head + std::string(100, 'p'), 1, 1s, head.size());
  RequestReader reader(trickled, clock);
  std::optional<HttpRequest> request = reader.readHead();
  ASSERT_TRUE(request);
  auto bodyStart = clock.steadyNow();
  EXPECT_FALSE(reader.readBody(*request));
  EXPECT_EQ(clock.steadyNow() - bodyStart, bodyDeadline(100));
  EXPECT_EQ(trickled.offset(), head.size() + 15);

  // 1,000,000 bytes at 50,000 a second: 20 s, longer than the base allowance, within what the
  // length adds to it.
  std::string upload = "POST /api/upload?name=a HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n";
  PacedSource steady(clock, upload + std::string(1'000'000, 's'), 50'000, 1s, upload.size());
  RequestReader steadyReader(steady, clock);
  std::optional<HttpRequest> big = steadyReader.readHead();
  ASSERT_TRUE(big);
  auto uploadStart = clock.steadyNow();
  ASSERT_TRUE(steadyReader.readBody(*big));
  EXPECT_EQ(big->body.size(), 1'000'000u);
  // Reads end where the body's buffer grows, so a few seconds more than the sender's pace.
  EXPECT_GE(clock.steadyNow() - uploadStart, 20s);
  EXPECT_LE(clock.steadyNow() - uploadStart, bodyDeadline(1'000'000));
}

}  // namespace
}  // namespace corvane
