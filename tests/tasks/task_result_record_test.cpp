#include "tasks/scheduler.h"

#include <gtest/gtest.h>

namespace korvan::tasks::scheduler {
namespace {

TaskExecutionResult sample() {
  TaskExecutionResult r;
  r.task_id = "t-1";
  r.execution_id = "0b8f2c8e-6f34-4c1e-9a55-2d0b8a1c7e10";
  r.agent_id = "agent-7";
  r.started_at = 1'800'000'000;
  r.completed_at = 1'800'000'003;
  r.exit_code = 3;
  r.stdout_text = "line\n";
  r.stderr_text = "";
  r.success = false;
  r.error_message = "";
  return r;
}

TEST(TaskExecutionResult, WritesAllTenKeysCompactInOrder) {
  EXPECT_EQ(sample().to_json(),
            R"({"task_id":"t-1","execution_id":"0b8f2c8e-6f34-4c1e-9a55-2d0b8a1c7e10",)"
            R"("agent_id":"agent-7","started_at":1800000000,"completed_at":1800000003,)"
            R"("exit_code":3,"stdout":"line\n","stderr":"","success":false,"error_message":""})");
}

TEST(TaskExecutionResult, RefusedAndTimedOutRunsDifferOnlyInTheirMessage) {
  auto refused = sample();
  refused.exit_code = -1;
  refused.stdout_text.clear();
  refused.error_message =
      "Running commands is turned off on this computer - this scheduled run did not happen";
  auto timed_out = refused;
  timed_out.error_message = "Task timed out after 30s";
  EXPECT_EQ(refused.to_json().substr(0, refused.to_json().find("\"error_message\"")),
            timed_out.to_json().substr(0, timed_out.to_json().find("\"error_message\"")));
  EXPECT_NE(refused.to_json(), timed_out.to_json());
  EXPECT_NE(refused.to_json().find(R"("exit_code":-1,"stdout":"","stderr":"","success":false)"),
            std::string::npos);
}

TEST(TaskExecutionResult, EscapesTextsAndKeepsExtremeIntegers) {
  auto r = sample();
  r.stdout_text = "quote \" back \\ tab \t bell \x07 \xC3\xA9";
  r.started_at = INT64_MIN;
  r.completed_at = INT64_MAX;
  r.exit_code = INT32_MIN;
  std::string j = r.to_json();
  EXPECT_NE(j.find(R"("stdout":"quote \" back \\ tab \t bell \u0007 é")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("started_at":-9223372036854775808,"completed_at":9223372036854775807,)"
                   R"("exit_code":-2147483648)"),
            std::string::npos)
      << j;
}

TEST(TaskExecutionResult, InvalidUtf8IsReplacedNotThrown) {
  auto r = sample();
  r.stderr_text = "bad \xFF byte";
  std::string j;
  ASSERT_NO_THROW(j = r.to_json());
  EXPECT_NE(j.find("\"stderr\":\"bad \xEF\xBF\xBD byte\""), std::string::npos) << j;
}

}  // namespace
}  // namespace korvan::tasks::scheduler
