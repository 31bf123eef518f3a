#include "service/running_sessions_watch.h"

#include <chrono>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agents/agent.h"
#include "service/publisher.h"
#include "service/running_sessions.h"

namespace corvane {

namespace {

constexpr auto lookPeriod = std::chrono::seconds(2);

}  // namespace

void watchRunningSessions(ServerState& state) {
  // Transcripts found at earlier looks, by session id: finding one may list project folders.
  std::unordered_map<std::string, std::string> transcripts;
  for (;;) {
    std::vector<FoundSession> found;
    std::unordered_map<std::string, std::string> kept;
    for (const Agent* agent : knownAgents()) {
      if (!agent->runningSessions) continue;
      for (CliSessionRecord& record : agent->runningSessions()) {
        auto known = transcripts.find(record.sessionId);
        std::string transcript;
        if (known != transcripts.end()) {
          transcript = known->second;
        } else if (agent->runningTranscript) {
          transcript = agent->runningTranscript(record).value_or("");
        }
        kept.insert_or_assign(record.sessionId, transcript);
        found.push_back({std::move(record), std::move(transcript)});
      }
    }
    transcripts = std::move(kept);
    {
      Lock hold(state.registryLock);
      if (applyRunningSessions(state.registry, found, nowMillis()) &&
          state.registry.stateDocument) {
        noteChange(state);
      }
    }
    std::this_thread::sleep_for(lookPeriod);
  }
}

}  // namespace corvane
