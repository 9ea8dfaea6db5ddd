// Clients of an HTTP endpoint (a Unix socket, or a loopback TCP port) that
// send a whole request, never read the answer, and connect again: the hostile
// load the Prometheus endpoint must bear without holding up honest scrapes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirafs {
namespace testing_support {

// `count` connections to `socket` (a path, or "127.0.0.1:<port>"); every `tick`, `per_tick` of them in turn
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
    const bool tcp = !socket_.empty() && socket_[0] != '/';
    const int fd = ::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un unix_addr{};
    sockaddr_in tcp_addr{};
    if (tcp) {
      tcp_addr.sin_family = AF_INET;
      tcp_addr.sin_port = htons(static_cast<uint16_t>(std::atoi(socket_.c_str() + socket_.rfind(':') + 1)));
      tcp_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      unix_addr.sun_family = AF_UNIX;
      std::strncpy(unix_addr.sun_path, socket_.c_str(), sizeof(unix_addr.sun_path) - 1);
    }
    const sockaddr* addr = tcp ? reinterpret_cast<const sockaddr*>(&tcp_addr) : reinterpret_cast<const sockaddr*>(&unix_addr);
    const socklen_t size = tcp ? sizeof(tcp_addr) : sizeof(unix_addr);
    if (fd >= 0 && ::connect(fd, addr, size) == 0) return fd;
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
