/*
 * Checks that a snapshot kept up to date piece by piece stays equal to one rendered afresh, and
 * that the changes reported on the way are enough to rebuild it. Each step takes a source from the
 * registry, updates the parts, compares the text, then applies the change to a JSON copy standing
 * for the page. Registry, parts and copy live through a whole test, so one missed change shows up
 * as a difference. Hand-written edits pin the form of each change, and a seeded random series
 * mixes them.
 */
#include "service/snapshot_parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "service/publisher.h"

namespace corvane {
namespace {

// What the page does with a change: set and unset whole members, patch entries of objects and of
// the sessions list (kept in the server's order: "active" descending, then id).
void applyChange(Json& snapshot, const Json& change) {
  // Each of the three parts may be absent: a change that does nothing is only its sequence number.
  if (const Json* set = member(change, "set")) {
    for (const auto& [key, value] : set->items()) snapshot[key] = value;
  }
  if (const Json* unset = member(change, "unset")) {
    for (const Json& key : *unset) snapshot.erase(key.get<std::string>());
  }
  const Json* patch = member(change, "patch");
  if (!patch) return;
  for (const auto& [key, entries] : patch->items()) {
    Json& target = snapshot[key];
    // The snapshot holds sessions as a list but a patch names them by id, so the list is turned
    // into a map, patched and sorted again.
    if (key == "sessions") {
      std::map<std::string, Json> byId;
      for (Json& session : target) byId[session["id"]] = session;
      for (const auto& [id, value] : entries.items()) {
        // Null deletes the entry; any other value replaces it whole, with no merging of fields.
        if (value.is_null()) {
          byId.erase(id);
        } else {
          byId[id] = value;
        }
      }
      std::vector<Json> list;
      for (auto& [id, session] : byId) list.push_back(session);
      // The map yields ids in ascending order and a stable sort keeps that for equal values: b and
      // a at 1 with c at 2 come out as c, a, b.
      std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
        return a["active"].get<double>() > b["active"].get<double>();
      });
      target = Json(list);
      continue;
    }
    for (const auto& [id, value] : entries.items()) {
      if (value.is_null()) {
        target.erase(id);
      } else {
        target[id] = value;
      }
    }
  }
}

class SnapshotPartsTest : public testing::Test {
 protected:
  // Takes what the publisher takes, updates the parts and checks them against a fresh render:
  // the whole text byte for byte, and the snapshot rebuilt from the changes so far.
  void step() {
    // The update and the fresh render share this source, so a difference between them can only
    // come from the parts.
    SnapshotSource source = takeSnapshotSource(registry_, now_);
    SnapshotChange change = parts_.update(source, takeSavedChatEdits(registry_), transcripts_);
    std::string fresh = renderSnapshot(source, transcripts_);
    ASSERT_EQ(parts_.text(), fresh);
    if (change.whole) {
      // A whole change carries no entries to apply, so the copy starts again from the full text.
      rebuilt_ = *parseJson(parts_.text());
    } else if (!change.empty()) {
      // The number rises only for a change that is applied, so empty steps leave no gap in the
      // sequence.
      std::optional<Json> event = parseJson(changeText(++seq_, change));
      ASSERT_TRUE(event);
      EXPECT_EQ((*event)["seq"], seq_);
      applyChange(rebuilt_, *event);
    }
    // Runs after empty changes too, which catches an update that altered the snapshot but reported
    // nothing.
    ASSERT_EQ(rebuilt_, *parseJson(fresh)) << "after " << changeText(seq_, change);
  }

  // Stores a copy, so later edits to the caller's document reach the registry only through another
  // call.
  void store(Json document) { registry_.stateDocument = std::make_shared<const Json>(document); }

  void hello(const std::string& id, double active, std::string label) {
    SessionEntry entry;
    entry.id = id;
    entry.active = active;
    entry.label = std::move(label);
    entry.lastSeenAt = now_;
    registry_.sessions[id] = std::make_shared<const SessionEntry>(withListing(entry));
  }

  void saveChat(const std::string& id, std::string label) {
    SavedChat chat = savedChatFromJson(Json{{"id", id}, {"label", std::move(label)}});
    // The edit names the one id it touches, and that name must match the entry changed below it.
    // Saving an id again replaces its chat.
    editSavedChats(registry_, {&id, 1}).insert_or_assign(id, std::move(chat));
  }

  Registry registry_;
  TranscriptView transcripts_;
  // Compares with what it saw last, so a test must pass its updates through this one object in
  // order.
  SnapshotParts parts_;
  Json rebuilt_;
  std::uint64_t seq_ = 0;
  std::uint64_t now_ = 1'000'000;
};

TEST_F(SnapshotPartsTest, EachKindOfChangeIsAnEntryOrAMemberOfItsOwn) {
  store(Json{{"status", {{"a", {{"state", "working"}}}}}, {"n", 1}, {"convo", {{"chat", ""}}}});
  for (int i = 0; i < 50; ++i) saveChat("chat-" + std::to_string(i), "saved");
  hello("a", 1, "first");
  // Takes in the starting state, so that the changes below hold only their own edit.
  step();

  // Applies one edit and returns its change, always numbered 7. It leaves the page's copy alone,
  // so a later step() in the same test would compare against a copy that missed these edits.
  auto changeOf = [&](auto edit) {
    edit();
    SnapshotSource source = takeSnapshotSource(registry_, now_);
    SnapshotChange change = parts_.update(source, takeSavedChatEdits(registry_), transcripts_);
    EXPECT_EQ(parts_.text(), renderSnapshot(source, transcripts_));
    return *parseJson(changeText(7, change));
  };
  EXPECT_EQ(changeOf([&] { hello("b", 2, "second"); }),
            Json::parse(R"({"seq":7,"patch":{"sessions":{"b":)" +
                        dumpJson(*parseJson(R"({"active":2.0,"claimed":0.0,"client":"","cwd":"",)"
                                            R"("hookControlled":false,"id":"b","isCli":false,)"
                                            R"("label":"second","model":"","uiBridge":false})")) +
                        "}}}"));
  // With 50 chats saved, a size of 1 shows that a rename sends that chat alone.
  EXPECT_EQ(changeOf([&] { saveChat("chat-3", "renamed"); })["patch"]["savedChats"].size(), 1u);
  EXPECT_EQ(changeOf([&] {
              std::string id = "chat-4";
              editSavedChats(registry_, {&id, 1}).erase(id);
            })["patch"],
            Json::parse(R"({"savedChats":{"chat-4":null}})"));
  // Three edits in one go, each reported its own way: a status entry is patched, convo is sent
  // whole although only its note is new, and the dropped number is unset.
  Json document = *registry_.stateDocument;
  document["status"]["a"]["state"] = "idle";
  document["convo"]["note"] = "hello";
  document.erase("n");
  Json change = changeOf([&] { store(document); });
  EXPECT_EQ(change["patch"], Json::parse(R"({"status":{"a":{"state":"idle"}}})"));
  EXPECT_EQ(change["set"]["convo"]["note"], "hello");
  EXPECT_EQ(change["unset"], Json::parse(R"(["n"])"));
  // A frame that changes nothing gives no change.
  EXPECT_EQ(changeOf([] {}), Json::parse(R"({"seq":7})"));
}

TEST_F(SnapshotPartsTest, ARandomSeriesOfChangesRebuildsTheFreshSnapshot) {
  // The seed is fixed and the standard defines this generator's output, so a failing series comes
  // back the same on each run.
  std::mt19937 random(35);
  // Gives 0 to n - 1, so n must be above zero.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  Json document = Json::object();
  store(document);
  step();
  for (int round = 0; round < 600; ++round) {
    // Twelve ids serve sessions, saved chats and the document alike, so 600 rounds often add,
    // change and remove the same one.
    std::string id = "id-" + std::to_string(pick(12));
    switch (pick(11)) {
      case 0:
        hello(id, pick(4), "label " + std::to_string(pick(3)));
        break;
      case 1:
        registry_.sessions.erase(id);
        break;
      case 2:
        saveChat(id, "label " + std::to_string(pick(3)));
        break;
      case 3:
        if (registry_.savedChats->contains(id)) editSavedChats(registry_, {&id, 1}).erase(id);
        break;
      case 4:
        // An edit that names no chat: every entry is compared.
        editSavedChats(registry_)[id] = savedChatFromJson(Json{{"id", id}, {"n", pick(3)}});
        break;
      case 5:
        document["status"][id] = {{"state", pick(2) ? "working" : "idle"}, {"at", pick(5)}};
        break;
      case 6:
        // The document's own saved chats, shown where the registry has none.
        if (pick(2)) {
          document["savedChats"][id] = {{"id", id}, {"from", "document"}, {"v", pick(3)}};
        } else if (document.contains("savedChats")) {
          document["savedChats"].erase(id);
        }
        break;
      case 7:
        document["convo"] = {{"chat", id}, {"items", Json::array()}, {"note", pick(2) ? "a" : ""}};
        break;
      case 8:
        appendChatLog(registry_, id, Json{{"kind", "user"}, {"at", round}, {"text", "hi"}});
        break;
      case 9: {
        // Members come and go and change type.
        std::string key = "k" + std::to_string(pick(3));
        int what = pick(4);
        if (what == 0) document.erase(key);
        if (what == 1) document[key] = pick(3);
        if (what == 2) document[key] = {{"x", pick(2)}, {id, "y"}};
        if (what == 3) document[key] = Json::array({pick(2)});
        break;
      }
      case 10:
        // Now and then the stored document is a number or null instead of an object. It is checked
        // at once because the store below may replace it; the local document is untouched, so the
        // next store brings the object back.
        if (pick(8) == 0) {
          store(pick(2) ? Json(5) : Json());
          step();
        }
        break;
    }
    // About a third of the rounds leave document edits unstored, so a later step meets several of
    // them at once.
    if (pick(3) != 0) store(document);
    step();
    // A failed assertion inside step() returns only from step(), so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
}

TEST(ChangeFrames, AreNamedEventsWithTheirSequence) {
  SnapshotChange change;
  change.set.emplace_back("convo", R"({"chat":"a"})");
  change.unset.emplace_back("gone");
  change.patch["savedChats"].emplace_back("a", std::nullopt);
  change.patch["savedChats"].emplace_back("b", R"({"id":"b"})");
  // Values are already JSON text and go in unquoted, and a missing value becomes null. The
  // members' order is fixed, with patch before set although it was filled last. The empty line at
  // the end closes the event.
  EXPECT_EQ(*changeFrame(4, change),
            "event: change\ndata: {\"seq\":4,\"patch\":{\"savedChats\":{\"a\":null,\"b\":"
            "{\"id\":\"b\"}}},\"set\":{\"convo\":{\"chat\":\"a\"}},\"unset\":[\"gone\"]}\n\n");
  EXPECT_EQ(*snapshotFrame(9, R"({"n":1})"),
            "event: snapshot\ndata: {\"seq\":9,\"state\":{\"n\":1}}\n\n");
}

}  // namespace
}  // namespace corvane
