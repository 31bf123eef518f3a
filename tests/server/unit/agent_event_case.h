// One row of an agent's table of hook events, and the check of the connector's plan against it,
// shared by the Codex CLI and Gemini CLI tables.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hook_plan.h"

namespace corvane::hook {

struct AgentEventCase {
  std::string event;
  std::string extra;  // more members of the payload, each with a leading comma
  int active;         // the hello's "active"; -1 = no hello
  bool takesRuns;
  std::string progress;  // "status|step|note", "" = none
};

// The plan of a row's payload: a hello holding every member of `common` (and a terminal session's
// marks) with the row's "active" and peek, and the row's progress, both for `session`.
inline void expectPlan(const HookPlan& plan, const AgentEventCase& c, const Json& common,
                       const std::string& session) {
  if (c.active < 0) {
    EXPECT_FALSE(plan.hello);
  } else {
    ASSERT_TRUE(plan.hello);
    const Json& hello = *plan.hello;
    EXPECT_EQ(hello["id"], session);
    for (const auto& [key, value] : common.items()) EXPECT_EQ(hello[key], value) << key;
    EXPECT_EQ(hello["isCli"], true);
    EXPECT_EQ(hello["hookControlled"], true);
    EXPECT_EQ(hello["active"], c.active);
    EXPECT_EQ(hello.contains("peek"), !c.takesRuns);
  }
  EXPECT_EQ(plan.takesRuns, c.takesRuns);
  if (c.progress.empty()) {
    EXPECT_FALSE(plan.progress);
  } else {
    ASSERT_TRUE(plan.progress);
    const Json& p = *plan.progress;
    EXPECT_EQ(p["from"], session);
    EXPECT_EQ(p["status"].get<std::string>() + "|" + p["step"].get<std::string>() + "|" +
                  p["note"].get<std::string>(),
              c.progress);
  }
}

}  // namespace corvane::hook
