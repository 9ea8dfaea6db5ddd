// The real server beside clients that behave at random, many seeds: each
// client connects, sends requests whole, in pieces with pauses, or part of
// one and stops; half-closes; closes mid-request or mid-reply; reads its
// replies at full speed, slowly or never; and connects again. Requests of
// the largest size fill the set's input room. Whatever the clients do, a request sent whole by a
// client that still listens is answered, a probe on a new connection is
// answered throughout, and once every client has left the server holds
// nothing. (The cap is above what the clients open: a client cannot tell
// a newcomer refused at the cap from a request lost, so the cap's rules
// have tables of their own.)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/sockline/test_util.h"

namespace {

using sockline::BlockingClient;
using sockline::Connection;
using namespace sockline_test;

constexpr size_t kMiB = size_t{1} << 20;
constexpr int kClients = 10;
// Well above what the clients open: connections their clients closed count
// until the server has seen them end, which a busy machine delays.
constexpr size_t kCap = 6 * kClients;
// Each client takes this many steps; a step is one request, or part of one.
constexpr int kStepsPerClient = 6;

// Answers "big..." with a reply of 2 MiB, and every other request with its
// size.
std::shared_ptr<sockline::Handler> RandomHandler() {
  return std::make_shared<FnHandler>([](std::shared_ptr<Connection> c, char* data, size_t n) {
    if (n >= 3 && std::string(data, 3) == "big") return c->Send(std::string(2 * kMiB, 'b')) == 0;
    return c->Send(std::to_string(n)) == 0;
  });
}

// What a client does with one request.
enum class Act {
  kWhole,          // sends it in one go, reads the reply
  kWholeHalfClose,  // the same, then shuts its sending side
  kPieces,         // sends it in pieces with pauses, reads the reply
  kPartAndStop,    // sends part of it and closes after a pause
  kCloseMidReply,  // asks for a large reply, reads part, closes
  kNeverRead,      // asks for a large reply, never reads it, closes after a pause
  kSlowReader,     // asks for a large reply, reads it slowly
  kLast,
};

struct Tally {
  std::atomic<int> owed{0};      // requests sent whole by a client that listened for the reply
  std::atomic<int> answered{0};  // of those, the ones answered
  // Requests the server closed before they were all sent: of those the
  // socket takes at once (they arrived whole), and of larger ones (a client
  // a busy machine holds up mid-request looks stalled, and may be closed
  // for room).
  std::atomic<int> refused{0};
  std::atomic<int> large_cut{0};
};

size_t PickSize(std::mt19937& rng) {
  static const size_t kSizes[] = {5, 3000, 100 * 1024, 4 * kMiB, sockline::kMaxFrameBytes};
  return kSizes[std::uniform_int_distribution<size_t>(0, 4)(rng)];
}

void Sleep(std::mt19937& rng, int most_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, most_ms)(rng)));
}

// A request this small is taken by its socket at once: it has arrived as
// soon as it is sent.
constexpr size_t kArrivesAtOnce = 128 * 1024;

// A client that sent its request whole waits this long for its reply at
// most: only a request lost or starved for good takes it.
constexpr int kHonestWaitMs = 120000;

// Whether the reply (or the end of the stream) comes on `fd` in time.
bool Answered(int fd) {
  return ReadyBy(fd, POLLIN, std::chrono::steady_clock::now() + std::chrono::milliseconds(kHonestWaitMs));
}

// Reads `n` bytes at about 256 KiB every 10 ms.
bool ReadSlowly(int fd, size_t n) {
  std::string buf(256 * 1024, '\0');
  for (size_t got = 0; got < n;) {
    const size_t part = std::min(buf.size(), n - got);
    if (ReadFull(fd, &buf[0], part) != static_cast<ssize_t>(part)) return false;
    got += part;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One request of a client on a new connection.
void Step(const std::string& path, std::mt19937& rng, Tally* tally) {
  const Act act = static_cast<Act>(std::uniform_int_distribution<int>(0, static_cast<int>(Act::kLast) - 1)(rng));
  const int fd = RawConnect(path);
  if (fd < 0) return;
  const size_t size = PickSize(rng);
  const std::string frame = Frame(std::string(size, 'r'));
  std::string reply;
  switch (act) {
    case Act::kWhole:
    case Act::kWholeHalfClose:
      if (!WriteAll(fd, frame, kHonestWaitMs)) {
        ++(frame.size() <= kArrivesAtOnce ? tally->refused : tally->large_cut);
        break;
      }
      if (act == Act::kWholeHalfClose) shutdown(fd, SHUT_WR);
      ++tally->owed;
      if (Answered(fd) && ReadFrame(fd, &reply) && reply == std::to_string(size)) ++tally->answered;
      break;
    case Act::kPieces: {
      bool sent = true;
      const size_t pieces = 4;
      for (size_t i = 0; i < pieces && sent; ++i) {
        const size_t from = frame.size() * i / pieces;
        const size_t to = frame.size() * (i + 1) / pieces;
        sent = WriteAll(fd, frame.substr(from, to - from));
        Sleep(rng, 50);
      }
      // Paused between pieces, it may be judged slow when room is short:
      // owed nothing.
      if (sent) ReadFrame(fd, &reply);
      break;
    }
    case Act::kPartAndStop:
      WriteAll(fd, frame.substr(0, std::uniform_int_distribution<size_t>(1, frame.size() - 1)(rng)), 2000);
      Sleep(rng, 300);
      break;
    case Act::kCloseMidReply:
      if (WriteAll(fd, Frame("big"))) {
        std::string part(64 * 1024, '\0');
        ReadFull(fd, &part[0], part.size());
      }
      break;
    case Act::kNeverRead:
      WriteAll(fd, Frame("big"));
      Sleep(rng, 300);
      break;
    case Act::kSlowReader:
      if (WriteAll(fd, Frame("big"))) {
        ++tally->owed;
        char head[sockline::kFrameHeaderBytes];
        if (Answered(fd) && ReadFull(fd, head, sizeof(head)) == static_cast<ssize_t>(sizeof(head)) &&
            sockline::DecodeFrameHeader(head) == 2 * kMiB && ReadSlowly(fd, 2 * kMiB)) {
          ++tally->answered;
        }
      } else {
        ++tally->refused;
      }
      break;
    case Act::kLast:
      break;
  }
  close(fd);
}

// A small request on a new connection every 50 ms while it lives; one that
// fails is tried a few times before it counts.
class Probe {
 public:
  explicit Probe(const std::string& path)
      : thread_([this, path] {
          for (int i = 0; !done_.load() && i < 100000; ++i) {
            bool ok = false;
            for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
              BlockingClient client;
              std::string reply;
              ok = client.Start(path, Opts()) && client.SendAndReceive("probe", &reply) == 0 && reply == "5";
              if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ++(ok ? answered_ : failed_);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~Probe() { Stop(); }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_.load(); }
  int failed() const { return failed_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

TEST(SocklineRandomClients, EveryWholeRequestOfAListeningClientIsAnsweredAndNothingStays) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    Server server(dir.File("s.sock"), RandomHandler(), 3);
    sockline::Limits limits;
    limits.max_connections = kCap;
    // Long beside what a busy machine may hold a client up for between its
    // connect and its first byte.
    limits.idle_timeout_ms = 10000;
    server.set->SetLimits(limits);
    const std::string path = server.listener->path();
    Tally tally;
    int probes_answered = 0;
    int probes_failed = 0;
    {
      Probe probe(path);
      std::vector<std::thread> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
          std::mt19937 rng(seed * 1000 + static_cast<unsigned>(i));
          for (int s = 0; s < kStepsPerClient; ++s) Step(path, rng, &tally);
        });
      }
      for (std::thread& t : clients) t.join();
      probe.Stop();
      probes_answered = probe.answered();
      probes_failed = probe.failed();
    }
    std::cout << "seed " << seed << ": " << tally.answered << " of " << tally.owed << " owed replies, "
              << tally.refused << " closed while sent (" << tally.large_cut << " large ones), probes "
              << probes_answered << " answered, "
              << probes_failed << " not" << std::endl;
    EXPECT_EQ(tally.owed.load(), tally.answered.load()) << "a whole request of a listening client went unanswered";
    EXPECT_EQ(0, tally.refused.load()) << "a request that arrived at once was closed";
    EXPECT_EQ(0, probes_failed);
    EXPECT_GT(probes_answered, 0);
    EXPECT_TRUE(AllFreed(server));
  }
}

}  // namespace
