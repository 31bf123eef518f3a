// The event stream's change events (changes=1) and the bound on event streams.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;

// The name decides how a frame is read: Rebuilt::apply takes "snapshot" and "change" only, so
// events of the whole-snapshot stream, whose name stays empty, are compared by their data and not
// applied.
struct Event {
  std::string name;  // empty for an unnamed (whole snapshot) event
  std::string data;
};

// The events of a stream's bytes, comments and the preamble left out.
std::vector<Event> parseEvents(const std::string& received) {
  std::vector<Event> events;
  // The HTTP headers end at the first blank line. Until that has arrived there are no events, so
  // callers can poll with a half-received response.
  std::size_t at = received.find("\r\n\r\n");
  if (at == std::string::npos) return events;
  at += 4;
  // Only frames closed by a blank line count. A frame still being received is left for a later
  // call, which parses the longer text from the start again.
  for (std::size_t end; (end = received.find("\n\n", at)) != std::string::npos; at = end + 2) {
    std::string_view frame(received.data() + at, end - at);
    Event event;
    bool data = false;
    while (!frame.empty()) {
      // The last line of a frame has no newline of its own, so find gives npos and min turns that
      // into the rest of the frame.
      std::size_t line = std::min(frame.find('\n'), frame.size());
      std::string_view text = frame.substr(0, line);
      if (text.starts_with("event: ")) event.name = text.substr(7);
      if (text.starts_with("data: ")) {
        event.data = text.substr(6);
        data = true;
      }
      // Steps over the line and its newline. The min matters on the last line, where line + 1 is
      // one past the size and remove_prefix would be undefined.
      frame.remove_prefix(std::min(line + 1, frame.size()));
    }
    // A frame without a data line, such as "retry: 1500" or a comment, is no event and must not
    // shift the indexes that nextEvent counts by.
    if (data) events.push_back(std::move(event));
  }
  return events;
}

// What the page does with the events: a snapshot replaces everything, a change applies when its
// seq follows the last one (else the page would reconnect: here a failure).
class Rebuilt {
 public:
  // Call it once per event, in stream order, on one object. A failed ASSERT returns from this call
  // only, so a caller's loop goes on with the next event.
  void apply(const Event& event) {
    json data = json::parse(event.data);
    std::uint64_t seq = data["seq"];
    if (event.name == "snapshot") {
      // Equal numbers are allowed: a snapshot may repeat the state of the last change. With seq_
      // at 0 the first snapshot may carry any number.
      EXPECT_GE(seq, seq_) << "a snapshot older than the changes before it";
      state_ = data["state"];
      seq_ = seq;
      ++snapshots_;
      return;
    }
    ASSERT_EQ(event.name, "change");
    // After a snapshot with seq 7 the next change must be 8; a 7 (repeated) or a 9 (one lost)
    // fails and leaves the state as it was.
    ASSERT_EQ(seq, seq_ + 1) << "a change out of order: " << event.data;
    seq_ = seq;
    // Each of the three parts may be missing from a change; the empty defaults make its loop do
    // nothing.
    json set = data.value("set", json::object());
    json unset = data.value("unset", json::array());
    json patch = data.value("patch", json::object());
    // A set replaces the whole value of a top-level key, while a patch below replaces or removes
    // single entries one level down.
    for (auto& [key, value] : set.items()) state_[key] = value;
    for (const json& key : unset) state_.erase(key.get<std::string>());
    for (auto& [key, entries] : patch.items()) {
      // The state holds sessions as an array but a patch names them by id, so they can't go
      // through the generic loop, which indexes by key.
      if (key == "sessions") {
        patchSessions(entries);
        continue;
      }
      for (auto& [id, value] : entries.items()) {
        if (value.is_null()) {
          state_[key].erase(id);
        } else {
          state_[key][id] = value;
        }
      }
    }
  }
  const json& state() const { return state_; }
  std::uint64_t seq() const { return seq_; }
  int snapshots() const { return snapshots_; }

 private:
  // Turns the array into a map by id, applies the entries, then writes it back as a sorted array.
  // The order counts, since comparing JSON arrays compares it too.
  void patchSessions(const json& entries) {
    std::map<std::string, json> byId;
    for (const json& session : state_["sessions"]) byId[session["id"]] = session;
    for (auto& [id, value] : entries.items()) {
      if (value.is_null()) {
        byId.erase(id);
      } else {
        byId[id] = value;
      }
    }
    json list = json::array();
    for (auto& [id, session] : byId) list.push_back(session);
    // Most active first; the stable sort keeps equal ones in the map's id order. For example b
    // with 1, c with 2 and a with 1 come out as c, a, b.
    std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
      return a["active"].get<double>() > b["active"].get<double>();
    });
    state_["sessions"] = list;
  }

  json state_;
  std::uint64_t seq_ = 0;
  int snapshots_ = 0;
};

std::string changesTarget(const StartedServer& server) {
  return "/api/events?t=" + server.token + "&changes=1";
}

// The snapshot text of GET /api/state, byte for byte.
std::string stateText(const StartedServer& server) {
  std::string body = get(server, "/api/state").body;
  std::string_view prefix = R"({"ok":true,"state":)";
  EXPECT_TRUE(body.starts_with(prefix)) << body;
  // Cuts the prefix and the closing brace of the outer object: of the 22 characters of
  // {"ok":true,"state":{}} the 19 of the prefix and the last one go, which leaves {}.
  return body.substr(prefix.size(), body.size() - prefix.size() - 1);
}

// The steps below rely on claimed: with 0 a hello is expected to change sessions, with 3
// savedChats.
std::string hello(std::string_view id, int active, std::string_view label, int claimed = 0) {
  return json{{"id", id}, {"active", active}, {"label", label}, {"claimed", claimed}, {"cwd", "/w"}}
      .dump();
}

// Waits until the stream has more than `seen` events and gives the next one.
std::optional<Event> nextEvent(const EventStream& stream, std::size_t seen) {
  // Since events are counted from 0, the number already seen is also the index of the next one. It
  // stays empty if none comes in time.
  std::optional<Event> event;
  waitUntil(
      [&] {
        auto events = parseEvents(stream.received());
        if (events.size() > seen) event = events[seen];
        return event.has_value();
      },
      5s);
  return event;
}

// Posts a marker and waits until the changes stream has shown it: every change before is in.
void settle(const StartedServer& server, json document, const EventStream& stream, int marker) {
  // The document is taken by value, so the marker reaches the server but not the caller's copy.
  document["marker"] = marker;
  post(server, "/api/state", json{{"state", document}}.dump());
  EXPECT_TRUE(waitUntil(
      [&] {
        // Every poll starts from an empty Rebuilt, because the received bytes hold the whole
        // stream and applying an event twice would break the seq rule.
        Rebuilt rebuilt;
        for (const Event& event : parseEvents(stream.received())) rebuilt.apply(event);
        // Before the first snapshot the state is null, and value() throws on anything but an
        // object.
        return rebuilt.state().is_object() && rebuilt.state().value("marker", -1) == marker;
      },
      10s))
      << "the marker " << marker << " did not arrive";
}

TEST(ChangeEvents, ASnapshotThenOneNumberedChangePerChange) {
  auto server = startServer();
  EventStream changes(server.port, changesTarget(server));
  EventStream whole(server.port, "/api/events?t=" + server.token);
  ASSERT_TRUE(changes.waitForText("retry: 1500\n\n"));
  json document = {{"status", json::object()},
                   {"convo", {{"chat", ""}, {"items", json::array()}, {"note", ""}}}};
  post(server, "/api/state", json{{"state", document}}.dump());
  std::optional<Event> first = nextEvent(changes, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "snapshot");
  json snapshot = json::parse(first->data);
  // Compares text, not values: dump() writes compact JSON with sorted keys, so the server's own
  // text must have that form too.
  EXPECT_EQ(snapshot["state"].dump(), stateText(server));
  std::uint64_t seq = snapshot["seq"];
  // The snapshot is event 0, so the first step is event 1 and the fifth, the deletion, is event 5,
  // the index used after the loop.
  std::size_t seen = 1;

  // Each step and what its change event patches or sets.
  struct Step {
    std::function<void()> act;
    std::string path;  // a JSON pointer into the change event that must be there
  };
  std::vector<Step> steps = {
      {[&] { post(server, "/api/hello", hello("s1", 2, "one")); }, "/patch/sessions/s1"},
      {[&] {
         document["status"]["s1"] = {{"state", "working"}, {"step", "Bash"}};
         post(server, "/api/state", json{{"state", document}}.dump());
       },
       "/patch/status/s1"},
      {[&] { post(server, "/api/hello", hello("c1", 1, "kept", 3)); }, "/patch/savedChats/c1"},
      {[&] { post(server, "/api/hello", hello("c1", 1, "renamed", 3)); },
       "/patch/savedChats/c1/label"},
      {[&] {
         // Both posts together must give a single change: the next step takes the very next event
         // and looks for its own path there.
         post(server, "/api/op", R"({"op":{"op":"delete-chat","session":"c1"}})");
         post(server, "/api/state", json{{"state", document}}.dump());
       },
       "/patch/savedChats/c1"},
      {[&] {
         document["convo"] = {{"chat", "s1"}, {"items", json::array()}, {"note", "a note"}};
         post(server, "/api/state", json{{"state", document}}.dump());
       },
       "/set/convo/note"},
  };
  for (Step& step : steps) {
    step.act();
    // Waiting here before the next step acts ties each event to one step.
    std::optional<Event> event = nextEvent(changes, seen++);
    ASSERT_TRUE(event) << step.path;
    EXPECT_EQ(event->name, "change");
    json change = json::parse(event->data);
    EXPECT_EQ(change["seq"], ++seq) << event->data;
    EXPECT_TRUE(change.contains(json::json_pointer(step.path))) << event->data;
  }
  // The removal is a null entry.
  EXPECT_TRUE(
      json::parse(parseEvents(changes.received())[5].data)["patch"]["savedChats"]["c1"].is_null());

  Rebuilt rebuilt;
  for (const Event& event : parseEvents(changes.received())) rebuilt.apply(event);
  EXPECT_EQ(rebuilt.state(), json::parse(stateText(server)));
  // The whole-snapshot subscriber is as it always was: unnamed events, the last one the state.
  // Its stream is written apart from the other, so the last frame may still be on its way.
  ASSERT_TRUE(whole.waitForText("data: " + stateText(server) + "\n\n")) << whole.received();
  std::vector<Event> events = parseEvents(whole.received());
  ASSERT_FALSE(events.empty());
  for (const Event& event : events) {
    EXPECT_EQ(event.name, "");
  }
  EXPECT_EQ(events.back().data, stateText(server));
  EXPECT_EQ(whole.received().find("event:"), std::string::npos);
}

TEST(ChangeEvents, ARandomSeriesOfChangesRebuildsTheFreshSnapshot) {
  auto server = startServer();
  EventStream changes(server.port, changesTarget(server));
  EventStream whole(server.port, "/api/events?t=" + server.token);
  // The seed is fixed, and the remainder is taken by hand because the C++ standard defines the
  // output of mt19937 but not how uniform_int_distribution maps it.
  std::mt19937 random(29);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  json document = {{"status", json::object()}, {"chats", json::object()}};
  post(server, "/api/state", json{{"state", document}}.dump());
  for (int round = 0; round < 150; ++round) {
    // Only eight ids, so that 150 rounds keep updating, deleting and bringing back the same chats.
    std::string id = "chat-" + std::to_string(pick(8));
    switch (pick(6)) {
      case 0:
        post(server, "/api/hello", hello(id, pick(4), "label " + std::to_string(pick(3))));
        break;
      case 1:
        post(server, "/api/hello",
             hello(id, pick(4), "saved " + std::to_string(pick(3)), 1 + pick(2)));
        break;
      case 2:
        post(server, "/api/op", json{{"op", {{"op", "delete-chat"}, {"session", id}}}}.dump());
        break;
      case 3:
        // The round number makes each new status differ from the one before, even when the state
        // word is the same.
        document["status"][id] = {{"state", pick(2) ? "working" : "idle"}, {"at", round}};
        break;
      case 4:
        document["convo"] = {{"chat", id}, {"items", json::array()}, {"note", pick(2) ? "x" : ""}};
        break;
      case 5:
        if (pick(2)) {
          // A top-level key that comes and goes: Rebuilt can drop such a key only through unset or
          // a new snapshot.
          document["extra"] = {{"n", pick(3)}};
        } else {
          document.erase("extra");
        }
        break;
    }
    // Cases 3 to 5 edit only the local document. As about half the rounds post it, one post can
    // carry the edits of several rounds.
    if (pick(2)) post(server, "/api/state", json{{"state", document}}.dump());
  }
  settle(server, document, changes, 1);
  Rebuilt rebuilt;
  for (const Event& event : parseEvents(changes.received())) rebuilt.apply(event);
  EXPECT_EQ(rebuilt.state(), json::parse(stateText(server)));
  // With a second snapshot the final state could be right even if the changes before it were
  // wrong.
  EXPECT_EQ(rebuilt.snapshots(), 1);
  EXPECT_TRUE(waitUntil(
      [&] { return parseEvents(whole.received()).back().data == stateText(server); }, 5s));
}

TEST(ChangeEvents, ASubscriberThatFallsBehindGetsASnapshotAgain) {
  auto server = startServer();
  json document = {{"n", 0}};
  post(server, "/api/state", json{{"state", document}}.dump());
  // One that reads keeps the server rendering; the other stops reading for a while.
  EventStream reader(server.port, changesTarget(server));
  int behind = openEventStream(server.port, server.token + "&changes=1", 4096);
  ASSERT_GE(behind, 0);
  ASSERT_TRUE(reader.waitForText("event: snapshot"));
  std::string pad(200000, 'x');
  for (int n = 1; n <= 30; ++n) {
    document["n"] = n;
    // The number at the end makes every pad a new value, so each of the 30 states differs by some
    // 200 kB, about 6 MB in all for a stream that nobody reads.
    document["pad"] = pad + std::to_string(n);
    post(server, "/api/state", json{{"state", document}}.dump());
  }
  // Now it reads everything, well within the send limit.
  std::string received;
  char buffer[65536];
  // Reads until nothing has come for the quiet time, or the connection ends. The wait goes into
  // the microseconds alone, which must stay below 1,000,000, so quiet has to be under a second
  // (500 ms gives 500,000).
  auto readFor = [&](std::chrono::milliseconds quiet) {
    timeval wait{0, static_cast<suseconds_t>(quiet.count() * 1000)};
    ::setsockopt(behind, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (ssize_t n; (n = ::recv(behind, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, n);
  };
  readFor(500ms);
  // The first read takes the backlog; the marker seen by the other stream then shows that the
  // server has handled every post, and the second read fetches the rest.
  settle(server, document, reader, 1);
  readFor(500ms);
  ::close(behind);
  Rebuilt rebuilt;
  for (const Event& event : parseEvents(received)) rebuilt.apply(event);
  // One snapshot from connecting and at least one more from catching up.
  EXPECT_GE(rebuilt.snapshots(), 2) << "no snapshot after falling behind";
  EXPECT_EQ(rebuilt.state(), json::parse(stateText(server)));
}

// The server's open descriptors, or nothing off Linux.
std::optional<std::size_t> openDescriptors(pid_t pid) {
  std::error_code error;
  // With an error code the constructor doesn't throw where /proc is missing; the error becomes an
  // empty result.
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return std::nullopt;
  return static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

TEST(EventStreams, AtMostAFewDozenAndAClosedOneIsFreedAtOnce) {
  auto server = startServer();
  // The server's descriptors are 1,024 (a resource limit of Linux; under Wine the cap alone).
  bool onLinux = !serverIsWindowsBuild();
  if (onLinux) {
    rlimit limit{1024, 1024};
    ASSERT_EQ(prlimit(server.process->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  }
  post(server, "/api/state", R"({"state":{"n":1}})");
  // Must equal the server's own bound: a lower one there fails this loop, a higher one the
  // refusals after it.
  constexpr int cap = 32;
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < cap; ++i) {
    // Even streams are whole-snapshot ones and odd ones take changes, so both kinds count towards
    // the same cap.
    streams.push_back(std::make_unique<EventStream>(
        server.port, i % 2 ? changesTarget(server) : "/api/events?t=" + server.token));
    ASSERT_TRUE(streams.back()->waitForEvents(1)) << "stream " << i;
  }
  // Beyond the cap, every attempt (many more than the descriptors would allow) is refused.
  for (int i = 0; i < 1100; ++i) {
    Response refused = request(server.port, "GET", changesTarget(server));
    ASSERT_EQ(refused.status, 503) << "attempt " << i;
    if (i == 0) {
      EXPECT_NE(refused.body.find("too many event streams"), std::string::npos);
    }
  }
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(request(server.port, "GET", "/api/health").status, 200);
  EXPECT_EQ(post(server, "/api/hello", hello("a", 1, "agent")).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  for (auto& stream : streams) {
    EXPECT_TRUE(stream->waitForText("\"a\"")) << "a stream missed the hello";
  }

  // Closed streams give their descriptors and places back without waiting for a frame or a
  // keep-alive (the next one would come in 15 s).
  std::optional<std::size_t> before;
  // Counted while all 32 streams are open. Without a count the descriptor check is skipped, and
  // only the reconnecting below shows that places were freed.
  if (onLinux) before = openDescriptors(server.process->pid());
  constexpr int closed = 10;
  for (int i = 0; i < closed; ++i) streams[i]->close();
  auto closedAt = std::chrono::steady_clock::now();
  if (before) {
    EXPECT_TRUE(
        waitUntil([&] { return openDescriptors(server.process->pid()) <= *before - closed; }, 1s))
        << "descriptors still held: " << openDescriptors(server.process->pid()).value_or(0);
  }
  // Every place freed takes a new stream (one refused meanwhile is tried again).
  for (int i = 0; i < closed; ++i) {
    EXPECT_TRUE(waitUntil(
        [&] {
          auto stream = std::make_unique<EventStream>(server.port, changesTarget(server));
          // A refused attempt also ends its headers, so the status line has to be checked; its
          // stream is closed on return, before the next try.
          if (!stream->waitForText("\r\n\r\n", 2s) ||
              !stream->received().starts_with("HTTP/1.1 200")) {
            return false;
          }
          // Keeping the new stream open holds the place, so the loop needs ten separate places.
          streams[i] = std::move(stream);
          return true;
        },
        3s, 50ms))
        << "stream " << i << " found no place";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 2s);
  // The 22 streams left open and the 10 new ones make 32 again, so the cap still holds after
  // places were given back.
  EXPECT_EQ(request(server.port, "GET", changesTarget(server)).status, 503);
}

}  // namespace
}  // namespace corvane::test
