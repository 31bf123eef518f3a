// Uploads stored in the temporary folder, and the model list from the cache or the model script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;

// Wall-clock time, since it is compared with the milliseconds the server puts into the names of
// stored files.
std::uint64_t millisNow() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The last component of a path as the server writes it, with either separator.
std::string fileName(const std::string& path) {
  // "/tmp/a/1-x.png" and "C:\a\1-x.png" both give "1-x.png"; a path without a separator is
  // returned whole.
  auto at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// Files stored by one test can still be in the folder when the next one runs, so the tests look up
// the name they were answered or compare counts, and do not expect an empty folder.
class Upload : public SharedServerTest {
 protected:
  // Where the harness's temporary folder puts uploads of the native server.
  static std::filesystem::path folder() { return server().dir->path() / "tmp" / "corvane-files"; }

  static Response upload(std::string_view target, std::string body,
                         std::optional<std::string> token = std::nullopt) {
    // A token left out means the server's own. An empty string is still a given value, so it
    // replaces the right token instead of falling back to it.
    RequestOptions options;
    options.token = token.value_or(server().token);
    options.body = std::move(body);
    return request(server().port, "POST", target, options);
  }

  // Checks the answer of a stored upload and gives the stored file's name.
  static std::string storedName(const Response& response, std::string_view body) {
    // These are EXPECT checks because the function returns a value, which the ASSERT macros do not
    // allow. After a wrong status the following lines still run and may throw, which the test
    // reports as a failure too.
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.headers.at("content-type"), "application/json; charset=utf-8");
    json answer = json::parse(response.body);
    EXPECT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer["ok"], true);
    std::string path = answer["path"].get<std::string>();
    std::string name = fileName(path);
    // A Windows build writes the path in its own form, so the full path is compared only for a
    // native server; the name and the content are checked for both.
    if (!serverIsWindowsBuild()) {
      EXPECT_EQ(std::filesystem::path(path), folder() / name);
    }
    // Under Wine too the file is stored under the answered name (Windows drops trailing dots).
    EXPECT_EQ(readFile(folder() / name), body) << path;
    return name;
  }
};

// One upload name and what is left of it. The first field becomes part of the test's name, so it
// may hold only letters, digits and underscores and must differ between cases.
struct NameCase {
  const char* name;
  std::string target;
  std::string cleaned;
};

class UploadName : public Upload, public testing::WithParamInterface<NameCase> {};

TEST_P(UploadName, StoredAsMillisHyphenCleanedName) {
  // The clock is read before and after the upload, so the time in the stored name must lie between
  // the two, both ends included.
  std::uint64_t before = millisNow();
  std::string name = storedName(upload(GetParam().target, "picture bytes"), "picture bytes");
  std::uint64_t after = millisNow();
  std::smatch parts;
  // The digits end at the first hyphen, and what follows is the cleaned name, which could hold
  // hyphens of its own.
  ASSERT_TRUE(std::regex_match(name, parts, std::regex("([0-9]+)-(.*)"))) << name;
  EXPECT_EQ(parts[2], GetParam().cleaned);
  std::uint64_t millis = std::stoull(parts[1]);
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after);
}

// The name is decoded before it is cut to its last component: "..%2F..%5Cx.png" becomes
// "../..\x.png" and then "x.png". Spaces and non-ASCII letters are dropped, as are dots and spaces
// at the end, and at most 80 characters stay. When nothing is left, as with "...", the name is
// "file". Of two name parameters the first counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadName,
    testing::Values(NameCase{"NoName", "/api/upload", "file"},
                    NameCase{"EmptyName", "/api/upload?name=", "file"},
                    NameCase{"Plain", "/api/upload?name=photo.png", "photo.png"},
                    NameCase{"ParentSteps", "/api/upload?name=../../x.png", "x.png"},
                    NameCase{"EncodedSeparators", "/api/upload?name=..%2F..%5Cx.png", "x.png"},
                    NameCase{"OnlyDots", "/api/upload?name=...", "file"},
                    NameCase{"TrailingDot", "/api/upload?name=a.b.", "a.b"},
                    NameCase{"TrailingSpaceAndDots", "/api/upload?name=a.b.%20.", "a.b"},
                    NameCase{"NonAscii", "/api/upload?name=%C3%A9t%C3%BC.png", "t.png"},
                    NameCase{"HundredLetters", "/api/upload?name=" + std::string(100, 'q'),
                             std::string(80, 'q')},
                    NameCase{"EncodedSpace", "/api/upload?name=my%20photo.png", "myphoto.png"},
                    NameCase{"PlusIsASpace", "/api/upload?name=my+photo.png", "myphoto.png"},
                    NameCase{"AmongOtherParameters", "/api/upload?x=1&name=a.txt&name=b.txt",
                             "a.txt"}),
    [](const auto& test) { return std::string(test.param.name); });

// An upload without content is not an error: it is answered and stored like the others, as a file
// of no bytes.
TEST_F(Upload, EmptyBodyStoresAnEmptyFile) {
  storedName(upload("/api/upload?name=e", ""), "");
}

TEST_F(Upload, BytesAreStoredUnchanged) {
  std::string body;
  // Goes through all 256 byte values twice, so zero bytes and line breaks are among them. The tail
  // added next looks like the end of a multipart body and must be stored as plain content.
  for (int i = 0; i < 512; ++i) body += static_cast<char>(i);
  body += "\r\n\r\n--boundary\r\n";
  storedName(upload("/api/upload?name=raw.bin", body), body);
}

TEST_F(Upload, TwentyFiveMillionBytesAreAccepted) {
  // Exactly at the limit. The different first and last bytes would show a body that was shifted or
  // cut at either end.
  std::string body(25'000'000, 'z');
  body[0] = 'a';
  body.back() = 'b';
  std::string raw =
      "POST /api/upload?name=big HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server().port) +
      "\r\nX-Corvane-Token: " + server().token + "\r\nContent-Length: 25000000\r\n\r\n" + body;
  // The long limit leaves time to send and store the 25 MB.
  auto response = parseResponse(test::exchange(server().port, raw, 120s));
  ASSERT_TRUE(response);
  storedName(*response, body);
}

TEST_F(Upload, OneByteMoreIsTooLarge) {
  // The server refuses on the header alone, so the body is not sent.
  std::string raw =
      "POST /api/upload?name=big HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server().port) +
      "\r\nX-Corvane-Token: " + server().token + "\r\nContent-Length: 25000001\r\n\r\n";
  auto response = parseResponse(test::exchange(server().port, raw));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);
  EXPECT_EQ(response->body, "too large");
}

TEST_F(Upload, NeedsTheHeaderToken) {
  // Counts the stored files. The folder may not exist yet if no upload came before, for instance
  // when this test runs alone; the iterator then sets the error and the count is 0.
  auto storedFiles = [] {
    std::error_code error;
    auto entries = std::filesystem::directory_iterator(folder(), error);
    return error ? 0 : std::distance(entries, std::filesystem::directory_iterator());
  };
  auto before = storedFiles();
  // The right token is in the query throughout, so each 401 below shows that an upload does not
  // take it from there.
  std::string query = "/api/upload?name=t&t=" + server().token;
  for (const std::string& token : {std::string("wrong"), std::string("")}) {
    Response response = upload(query, "x", token);
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, "bad token");
  }
  RequestOptions noHeader;
  noHeader.body = "x";
  EXPECT_EQ(request(server().port, "POST", query, noHeader).status, 401);
  // A refused upload must not leave a file behind either.
  EXPECT_EQ(storedFiles(), before);
}

// Uploads older than a week go, and the folder keeps at most 1 GiB, the oldest files going first;
// links and folders in it are left alone. Sizes come from sparse files.
TEST(UploadPruning, OldUploadsGoAndTheFolderStaysUnderAGibibyte) {
  // A server of its own, because the test needs to know everything that is in the upload folder.
  StartedServer server = startServer();
  std::filesystem::path folder = server.dir->path() / "tmp" / "corvane-files";
  std::filesystem::create_directories(folder);
  auto now = std::filesystem::file_time_type::clock::now();
  // The time is set last, since writing and resizing each change it. Resizing extends the one
  // written byte to the wanted size without writing the rest.
  auto put = [&](const std::string& name, std::uintmax_t bytes, std::chrono::hours age) {
    writeFile(folder / name, "x");
    std::filesystem::resize_file(folder / name, bytes);
    std::filesystem::last_write_time(folder / name, now - age);
  };
  put("1-eight-days", 10, std::chrono::hours(8 * 24));
  // Each big file is 600 MiB, so the two make 1200 MiB against a limit of 1024. Removing the older
  // one is enough to get under it.
  put("2-big-older", 600u << 20, std::chrono::hours(48));
  put("3-big-newer", 600u << 20, std::chrono::hours(24));
  put("4-recent", 10, std::chrono::hours(1));
  std::filesystem::create_directory(folder / "0-a-folder");
  // At thirty days the folder is the oldest entry by far, so it would be the first to go if
  // folders were pruned like files. Its time is set after it is made, as making it gives it the
  // current time.
  std::filesystem::last_write_time(folder / "0-a-folder", now - std::chrono::hours(30 * 24));

  RequestOptions options{.token = server.token};
  options.body = "fresh";
  // The old files were put there after the server had started, and this upload is the request
  // after which they are expected to go.
  Response stored = request(server.port, "POST", "/api/upload?name=fresh", options);
  ASSERT_EQ(stored.status, 200) << stored.body;
  // Collected into a set, because a directory is listed in no particular order.
  auto names = [&] {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      found.insert(entry.path().filename().string());
    }
    return found;
  };
  std::string fresh = fileName(json::parse(stored.body)["path"].get<std::string>());
  // "1-eight-days" goes for its age and "2-big-older" for the total size. The small recent file
  // and the new upload stay, together with the folder.
  std::set<std::string> expected{"0-a-folder", "3-big-newer", "4-recent", fresh};
  // The answer may arrive before the pruning is done, so the folder is looked at again for up to 5
  // s. The comparison after it prints the names that were found if the wait ran out.
  EXPECT_TRUE(waitUntil([&] { return names() == expected; }, 5s));
  EXPECT_EQ(names(), expected);
}

TEST(UploadFailure, AFolderThatCannotBeMadeAnswers500WithTheSystemText) {
  StartedServer server = startServer();
  // With a plain file in its place the upload folder cannot be created, so storing fails although
  // the request itself is right.
  writeFile(server.dir->path() / "tmp" / "corvane-files", "a file where the folder goes");
  RequestOptions options;
  options.token = server.token;
  options.body = "x";
  Response response = request(server.port, "POST", "/api/upload?name=a", options);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.headers["content-type"], "text/plain; charset=utf-8");
  // The whole body must be a message followed by the error number; both depend on the system, so
  // neither is spelled out.
  EXPECT_TRUE(std::regex_match(response.body, std::regex(".+ \\(os error [0-9]+\\)")))
      << response.body;
}

// A fake "node" that records its arguments and prints what the test put in its output file.
struct FakeNode {
  TempDir bin;
  std::filesystem::path arguments() const { return bin / "arguments"; }
  std::filesystem::path output() const { return bin / "output"; }
  // The script writes its arguments one per line, replacing those of an earlier run. The line on
  // the error stream must not end up in the model list. Without an output file the script prints
  // nothing.
  FakeNode() {
    writeScript(bin / "node", "printf '%s\\n' \"$@\" > '" + arguments().string() +
                                  "'\necho 'warnings on the error stream' >&2\n"
                                  "if [ -f '" +
                                  output().string() + "' ]; then cat '" + output().string() +
                                  "'; fi\n");
  }
  // The folder comes first, so its node is found before an installed one; the rest of PATH stays
  // because the script needs cat. The test's own environment must have PATH set.
  std::string path() const { return bin.path().string() + ":" + std::getenv("PATH"); }
  bool ran() const { return std::filesystem::exists(arguments()); }
  // Has to be called before each new check on a node that was already used, as ran() goes by the
  // arguments file and would still see the last run. Passing nothing removes the output file, so
  // the script prints nothing.
  void reset(const std::optional<std::string>& printed) {
    std::filesystem::remove(arguments());
    std::filesystem::remove(output());
    if (printed) writeFile(output(), *printed);
  }
};

// emplace leaves an entry that is already there, so a caller that sets its own PATH keeps it and
// the fake node is not found.
StartedServer startWithScript(const FakeNode& node, StartOptions options = {}) {
  options.environment.emplace("PATH", node.path());
  StartedServer server = startServer(options);
  // The fake node never reads this file, so its content does not matter; it has to exist because
  // the server does not start node without it.
  writeFile(server.dir->path() / "cli" / "run-local.mjs", "// the model script\n");
  return server;
}

// Checks what a successful answer has in common in these tests, then gives just the list. An
// answer with an empty list also has status 200 here.
json models(const StartedServer& server, std::string_view target) {
  Response response = get(server, target);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers["content-type"], "application/json; charset=utf-8");
  json answer = json::parse(response.body);
  EXPECT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer["ok"], true);
  return answer["models"];
}

// Builds the text the fake node's printf leaves in its arguments file: each word ends with a line
// break, the last one too.
std::string lines(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += word + "\n";
  return text;
}

// The last field has three states: nothing means the cache must answer and the script stay unused,
// false means the script runs without --refresh, and true means it runs with it.
struct ModelsCase {
  const char* name;
  std::optional<std::string> cache;    // nothing: no cache file
  std::string query;                   // after /api/models
  std::optional<std::string> printed;  // nothing: the script prints nothing
  json expected;
  std::optional<bool> refreshArgument;  // nothing: the script must not run
};

class Models : public testing::TestWithParam<ModelsCase> {
 protected:
  // The suite's set-up is separate from the skip in the test body, so it needs this check as well.
  // Both pointers then stay null, and deleting them in the tear-down does nothing.
  static void SetUpTestSuite() {
    if (serverIsWindowsBuild()) return;
    node_ = new FakeNode;
    server_ = new StartedServer(startWithScript(*node_));
  }
  static void TearDownTestSuite() {
    // The server goes first, as its PATH points into the fake node's folder, which is removed with
    // the node.
    delete server_;
    delete node_;
    server_ = nullptr;
    node_ = nullptr;
  }
  static inline FakeNode* node_ = nullptr;
  static inline StartedServer* server_ = nullptr;
};

TEST_P(Models, FromCacheOrScript) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "the fake node is a shell script";
  const ModelsCase& c = GetParam();
  auto cache = server_->home() / ".corvane" / "models-cache.json";
  // The cases share one server and one fake node, so each starts by clearing the cache file and
  // the record of the last run. Otherwise a case without a cache would be answered from the one
  // before it.
  std::filesystem::remove(cache);
  if (c.cache) writeFile(cache, *c.cache);
  node_->reset(c.printed);

  EXPECT_EQ(models(*server_, "/api/models" + c.query), c.expected);
  // Stops here on a mismatch, since the arguments file read below exists only after a run.
  ASSERT_EQ(node_->ran(), c.refreshArgument.has_value());
  if (c.refreshArgument) {
    std::vector<std::string> expected{(server_->dir->path() / "cli" / "run-local.mjs").string(),
                                      "--models", "--json"};
    if (*c.refreshArgument) expected.push_back("--refresh");
    EXPECT_EQ(readFile(node_->arguments()), lines(expected));
  }
}

const std::string cached = R"([{"id":"cached-model","label":"Cached"}])";
// An object with its label before its id, a plain string and a number: the server passes the items
// on without checking their form, and a letter outside ASCII must survive.
const std::string printed = R"([{"label":"Modèle","id":"fresh"},"plain",3])";

// Only refresh=1 skips the cache; refresh=true does not. A cache that is empty, is not an array or
// does not parse counts as no cache, and the script then runs without --refresh. Script output
// that is not one JSON array gives an empty list: "[1]" followed by "done" is refused whole, not
// read up to the first line.
INSTANTIATE_TEST_SUITE_P(
    Cases, Models,
    testing::Values(
        ModelsCase{"CacheUsed", cached, "", printed, json::parse(cached), {}},
        ModelsCase{"CacheUsedWithOtherRefreshValues",
                   cached,
                   "?refresh=true&x=1",
                   printed,
                   json::parse(cached),
                   {}},
        ModelsCase{"RefreshSkipsTheCache", cached, "?refresh=1", printed, json::parse(printed),
                   true},
        ModelsCase{"EmptyCacheRunsTheScript", "[]", "", printed, json::parse(printed), false},
        ModelsCase{"CachedObjectRunsTheScript", R"({"id":"m"})", "", printed, json::parse(printed),
                   false},
        ModelsCase{"BadCacheRunsTheScript", "[1", "", printed, json::parse(printed), false},
        ModelsCase{"NoCache", {}, "", printed, json::parse(printed), false},
        ModelsCase{"ScriptPrintsAnObject", {}, "", R"({"models":["m"]})", json::array(), false},
        ModelsCase{"ScriptPrintsAnEmptyArray", {}, "", "[]\n", json::array(), false},
        ModelsCase{"ScriptPrintsNothing", {}, "", {}, json::array(), false},
        ModelsCase{"ScriptPrintsMoreThanTheList", {}, "", "[1]\ndone\n", json::array(), false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ModelsAnswer, CompactWithModelsFirst) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "the fake node is a shell script";
  FakeNode node;
  node.reset(printed);
  StartedServer server = startWithScript(node);
  Response response = get(server, "/api/models");
  // Compared as text, because parsed JSON would hide the order of the keys: they come out sorted,
  // so id precedes label although the script printed them the other way round.
  EXPECT_EQ(response.body,
            "{\"models\":[{\"id\":\"fresh\",\"label\":\"Modèle\"},\"plain\",3],\"ok\":true}");
}

TEST(ModelsAnswer, WithoutAHomeFolderTheScriptStillRuns) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "the fake node is a shell script";
  FakeNode node;
  node.reset(printed);
  StartedServer server = startWithScript(
      node, {.environment = {{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}}});
  // The cache is written where it would be found if the home folder were known. It differs from
  // what the script prints, so the answer shows which of the two was used.
  writeFile(server.home() / ".corvane" / "models-cache.json", cached);
  EXPECT_EQ(models(server, "/api/models"), json::parse(printed));
  EXPECT_TRUE(node.ran());
}

TEST(ModelsAnswer, MissingScriptOrNodeGiveAnEmptyList) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "the fake node is a shell script";
  FakeNode node;
  node.reset(printed);
  // Here the fake node can be found but the script file is not written, so node must not be
  // started at all.
  StartedServer server = startServer({.environment = {{"PATH", node.path()}}});
  EXPECT_EQ(models(server, "/api/models"), json::array());
  EXPECT_FALSE(node.ran());

  TempDir emptyBin;
  // Now the script exists, but PATH holds nothing except an empty folder, so neither the fake node
  // nor an installed one can be found.
  StartedServer withoutNode =
      startWithScript(node, {.environment = {{"PATH", emptyBin.path().string()}}});
  EXPECT_EQ(models(withoutNode, "/api/models"), json::array());
}

// Needs no fake node: with the script missing, the answer is still 200 with an empty list, so the
// statuses depend on the token alone.
TEST(ModelsAnswer, TokenFromTheHeaderElseTheQuery) {
  StartedServer server = startServer();
  std::string query = "/api/models?t=" + server.token;
  EXPECT_EQ(request(server.port, "GET", query).status, 200);
  EXPECT_EQ(request(server.port, "GET", "/api/models").status, 401);
  RequestOptions wrongHeader;
  wrongHeader.token = "wrong";
  // The query still has the right token, but a header that is present decides, so a wrong one is
  // refused without falling back to the query.
  Response refused = request(server.port, "GET", query, wrongHeader);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "bad token");
}

}  // namespace
}  // namespace corvane::test
