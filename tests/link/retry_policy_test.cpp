// The waits between tries the programs promise: the line's 1 s, 2, 4 ... 30 s and a service's
// 1 s then every 2 s, as a sequence from the first failure on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/retry_policy.h"

namespace ravlo::link {
namespace {

std::vector<int64_t> Waits(const RetryPolicy& policy, int count) {
  std::vector<int64_t> waits;
  int64_t last = 0;
  for (int i = 0; i < count; ++i) waits.push_back(last = policy.NextMs(last));
  return waits;
}

TEST(RetryPolicy, WaitsGrowByTheFactorUpToTheMost) {
  struct Case {
    std::string what;
    RetryPolicy policy;
    std::vector<int64_t> waits;
  };
  const std::vector<Case> cases = {
      {"the line", kLineRetry, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
      {"a service", kServiceRetry, {1000, 2000, 2000, 2000}},
      {"the line held to a second", kLineRetry.UpTo(1000), {1000, 1000, 1000}},
      {"a most below the first", kLineRetry.UpTo(300), {300, 300}},
      {"a factor of three", RetryPolicy{500, 3, 10000}, {500, 1500, 4500, 10000, 10000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Waits(c.policy, int(c.waits.size())), c.waits) << c.what;
    EXPECT_EQ(c.policy.FirstMs(), c.waits.front()) << c.what;
  }
}

}  // namespace
}  // namespace ravlo::link
