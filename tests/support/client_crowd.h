// A crowd of client processes of a framed Unix socket (the control socket):
// each process connects, sends a small request and either reads its reply
// and connects again, or sends the request again and again without reading
// a reply; the load a daemon serves beside other programs and must still
// stop beside.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mirafs {
namespace testing_support {

// Threads: built and destroyed on one thread; its processes are its own.
class ClientCrowd {
 public:
  // `readers` processes that read each reply and connect again, and
  // `never_reading` that keep sending without reading, each on a
  // connection of its own, at the socket `path`, sending `request` framed.
  ClientCrowd(const std::string& path, const std::string& request, int readers, int never_reading) {
    void* shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    answered_ = new (shared) std::atomic<long>(0);
    // Everything a process needs is made before the fork: after it, only
    // system calls.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const uint32_t size = static_cast<uint32_t>(request.size());
    std::string frame = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                         static_cast<char>(size)};
    frame += request;
    const pid_t parent = getpid();
    for (int i = 0; i < readers + never_reading; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // Ends with the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        Member(address, frame, i < readers, answered_);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~ClientCrowd() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    if (answered_ != nullptr) munmap(answered_, sizeof(std::atomic<long>));
  }
  ClientCrowd(const ClientCrowd&) = delete;
  ClientCrowd& operator=(const ClientCrowd&) = delete;

  // The processes started.
  size_t size() const { return pids_.size(); }
  // The replies the reading processes have read whole.
  long answered() const { return answered_ != nullptr ? answered_->load() : 0; }

 private:
  // One process of the crowd; never returns.
  [[noreturn]] static void Member(const sockaddr_un& address, const std::string& frame, bool reads,
                                  std::atomic<long>* answered) {
    char reply[65536];
    while (true) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0) close(fd);
        usleep(10000);
        continue;
      }
      if (reads) {
        if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
            recv(fd, reply, sizeof(reply), 0) > 0) {
          answered->fetch_add(1);
        }
      } else {
        while (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) > 0) {
        }
      }
      close(fd);
    }
  }

  std::vector<pid_t> pids_;
  std::atomic<long>* answered_ = nullptr;  // shared with the processes
};

}  // namespace testing_support
}  // namespace mirafs
