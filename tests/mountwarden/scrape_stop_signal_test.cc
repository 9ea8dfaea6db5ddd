// The stop signal of the monitor's scrapes reaches the scrapes under way and
// nothing else: in process, with real eventfds.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mountwarden/keeper_exchanges.h"
#include "mountwarden/mountwarden.h"
#include "tests/support/monitor_flags.h"

namespace mirafs {
namespace mountwarden {
namespace {

class ScrapeStopSignalTest : public testing_support::MonitorTreeTest {};

// A scrape that ended closed its stop signal, whose number a descriptor
// opened later may take: the stop writes to it all the same only when the
// scrape left the signal listed. Scrapes of a keeper nobody serves end at
// once; the eventfds opened after them take the lowest numbers free.
TEST_F(ScrapeStopSignalTest, TheStopWritesToNoDescriptorThatTookAnEndedScrapesNumber) {
  MountWarden monitor{MountWarden::Opts()};
  ASSERT_TRUE(monitor.Init().IsOk());
  KeeperExchangeLimits limits;
  limits.send_ms = 1000;
  limits.recv_ms = 1000;
  for (int scrape = 0; scrape < 3; ++scrape) {
    Error got;
    monitor.AskForMetrics({"nobody"}, limits, [&](size_t, std::pair<Error, std::string> reply) { got = reply.first; });
    EXPECT_FALSE(got.IsOk());
  }
  std::vector<Descriptor> later;
  for (int i = 0; i < 64; ++i) {
    later.emplace_back(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_GE(later.back().get(), 0);
  }
  ASSERT_TRUE(monitor.StopAllServices().IsOk());
  for (const auto& fd : later) {
    uint64_t written = 0;
    EXPECT_EQ(::read(fd.get(), &written, sizeof(written)), -1) << "the stop wrote " << written << " to " << fd.get();
    EXPECT_EQ(errno, EAGAIN);
  }
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
