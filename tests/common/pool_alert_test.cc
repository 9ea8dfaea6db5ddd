/*
 * Checks that RecordPoolAlert passes each reason to the counter installed with
 * SetPoolAlertCounter, drops alerts while none is installed, and delivers calls from four threads
 * at once; the counter is a map behind a mutex, so the final tally can be compared exactly.
 */
#include "common/pool_alert.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirafs {
namespace common {
namespace {

std::mutex counted_mutex;
std::map<std::string, int> counted;

void CountInTest(const std::string& reason) {
  std::lock_guard<std::mutex> lock(counted_mutex);
  ++counted[reason];
}

TEST(PoolAlertTest, CountsThroughTheInstalledCounterOnly) {
  RecordPoolAlert("corrupt_record");  // nothing installed: not counted, no crash

  SetPoolAlertCounter(&CountInTest);
  RecordPoolAlert("corrupt_record");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) RecordPoolAlert("soft_limit");
    });
  }
  for (auto& th : threads) th.join();

  SetPoolAlertCounter(nullptr);
  RecordPoolAlert("corrupt_record");
  std::lock_guard<std::mutex> lock(counted_mutex);
  // Four threads of 100 calls give 400, and the alerts sent before installing and after removing
  // the counter leave corrupt_record at 1.
  EXPECT_EQ(counted, (std::map<std::string, int>{{"corrupt_record", 1}, {"soft_limit", 400}}));
}

}  // namespace
}  // namespace common
}  // namespace mirafs
