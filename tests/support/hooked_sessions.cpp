/*
 * Reads live sessions over HTTP and progress reports from the server's captured output, and builds
 * the two waiting helpers by polling those readers with waitUntil.
 */
#include "hooked_sessions.h"

#include <sstream>

namespace corvane::test {

using nlohmann::json;

json onlySession(const StartedServer& server) {
  json sessions = json::parse(get(server, "/api/state").body)["state"]["sessions"];
  return sessions.size() == 1 ? sessions[0] : json();
}

std::vector<json> progressOf(const StartedServer& server, const std::string& id) {
  std::vector<json> reports;
  for (const std::string& text : server.process->lines()) {
    // With exceptions off, a line that is not JSON parses to a discarded value, which is_object()
    // then rejects.
    json line = json::parse(text, nullptr, false);
    if (line.is_object() && line["op"].is_object() && line["op"]["op"] == "progress" &&
        line["op"]["from"] == id) {
      reports.push_back(line["op"]);
    }
  }
  return reports;
}

json activeSession(const StartedServer& server, std::chrono::milliseconds limit) {
  json session;
  bool active = waitUntil(
      [&] {
        session = onlySession(server);
        // The number comparison accepts both 1 and 1.0, but not true.
        return session.is_object() && session["active"] == 1.0;
      },
      limit);
  return active ? session : json();
}

std::vector<json> reportsOnceLast(const StartedServer& server, const std::string& id,
                                  const std::string& key, const std::string& value,
                                  std::chrono::milliseconds limit) {
  std::vector<json> reports;
  bool reached = waitUntil(
      [&] {
        reports = progressOf(server, id);
        // back() needs a non-empty vector. Only the newest report counts, so a value that another
        // report follows between two polls is missed.
        return !reports.empty() && reports.back()[key] == value;
      },
      limit);
  return reached ? reports : std::vector<json>();
}

std::vector<std::string> fileLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream text(readFile(path));
  // A final newline adds no empty line: "a\nb\n" gives two lines.
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

}  // namespace corvane::test
