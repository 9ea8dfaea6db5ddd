// Clients of an HTTP endpoint on a Unix socket that send a whole request,
// never read the answer, and connect again: the hostile load the Prometheus
// endpoint must bear without holding up honest scrapes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirafs {
namespace testing_support {

// `count` connections to `socket`; every `tick`, `per_tick` of them in turn
// are closed and opened again with a new request. Runs until destroyed, or
// for 6000 ticks at most.
//
// Threads: one of its own, started by the constructor and joined by the
// destructor.
class NeverReadingClients {
 public:
  NeverReadingClients(std::string socket, int count, int per_tick, std::chrono::milliseconds tick)
      : socket_(std::move(socket)), count_(count), per_tick_(per_tick), tick_(tick), thread_([this] { Run(); }) {}
  ~NeverReadingClients() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  NeverReadingClients(const NeverReadingClients&) = delete;
  NeverReadingClients& operator=(const NeverReadingClients&) = delete;

  // The connections opened that sent their whole request.
  long connects() const { return connects_; }
  // Whether it still connects (false once its ticks ran out).
  bool running() const { return running_; }

 private:
  void Run() {
    static const std::string kRequest = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::vector<int> fds(static_cast<size_t>(count_), -1);
    size_t next = 0;
    std::unique_lock<std::mutex> lock(mu_);
    for (int tick = 0; tick < 6000; ++tick) {
      lock.unlock();
      for (int i = 0; i < per_tick_; ++i, next = (next + 1) % fds.size()) {
        if (fds[next] >= 0) ::close(fds[next]);
        fds[next] = Connect();
        if (fds[next] >= 0 &&
            ::send(fds[next], kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size())) {
          ++connects_;
        }
      }
      lock.lock();
      if (cv_.wait_for(lock, tick_, [this] { return stop_; })) break;
    }
    running_ = false;
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int Connect() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  const std::string socket_;
  const int count_;
  const int per_tick_;
  const std::chrono::milliseconds tick_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::atomic<long> connects_{0};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace testing_support
}  // namespace mirafs
