// Round trip of a 200-byte request and a 200-byte reply over a Unix socket:
// sockline (one-poller server, BlockingClient) against the simplest blocking
// echo server with the same framing.
//
//   BM_RoundTrip/sockline        what the product does: a fresh BlockingClient
//                                (connect, one exchange, close) per request
//   BM_RoundTrip/raw_echo        the same with a plain socket client and a
//                                blocking accept/read/write echo thread
//   BM_RoundTripReuse/...        one connection kept for all exchanges
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/sockline/sockline.h"

namespace {

constexpr size_t kPayload = 200;

const std::string& Payload() {
  static const std::string payload = [] {
    std::string s(kPayload, '\0');
    for (size_t i = 0; i < kPayload; ++i) s[i] = static_cast<char>(i * 37 + 11);
    return s;
  }();
  return payload;
}

// ------------------------------------------------------------ raw framing

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t k = send(fd, data, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t n) {
  while (n > 0) {
    const ssize_t k = recv(fd, data, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool SendFrame(int fd, const std::string& body) {
  char head[sockline::kFrameHeaderBytes];
  sockline::EncodeFrameHeader(static_cast<uint32_t>(body.size()), head);
  std::string out(head, sizeof(head));
  out += body;
  return WriteAll(fd, out.data(), out.size());
}

bool ReadFrame(int fd, std::string* body) {
  char head[sockline::kFrameHeaderBytes];
  if (!ReadAll(fd, head, sizeof(head))) return false;
  const uint32_t n = sockline::DecodeFrameHeader(head);
  if (n > sockline::kMaxFrameBytes) return false;
  body->resize(n);
  return n == 0 || ReadAll(fd, &(*body)[0], n);
}

int Connect(const std::string& path) {
  const int fd = sockline::ConnectUnix(path, -1);
  return fd >= 0 ? fd : -1;
}

// The simplest server with the same framing: one thread, blocking calls,
// one connection at a time, each request echoed back.
class RawEchoServer {
 public:
  explicit RawEchoServer(const std::string& path) : path_(path) {
    unlink(path.c_str());  // left by an earlier run of the benchmark
    sockaddr_un addr;
    socklen_t len = 0;
    sockline::MakeUnixAddress(path, &addr, &len);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || listen(listen_fd_, 128) != 0) {
      std::perror("raw echo listen");
      std::abort();
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~RawEchoServer() {
    stop_ = true;
    const int fd = Connect(path_);  // wakes the blocked accept
    if (fd >= 0) close(fd);
    thread_.join();
    close(listen_fd_);
  }

 private:
  void Run() {
    std::string body;
    while (!stop_) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      while (ReadFrame(fd, &body) && SendFrame(fd, body)) {
      }
      close(fd);
    }
  }

  std::string path_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// --------------------------------------------------------------- sockline

class EchoHandler : public sockline::Handler {
 public:
  bool HandleRequest(std::shared_ptr<sockline::Connection> c, char* data, size_t n) override {
    c->Send(std::string(data, n));
    return true;
  }
};

struct SocklineServer {
  explicit SocklineServer(const std::string& path)
      : listener((unlink(path.c_str()), std::make_shared<sockline::UnixStreamListener>(path))),
        set(1, std::make_shared<EchoHandler>()) {
    if (set.AddListener(listener, -1) != 0 || set.Start() != 0) std::abort();
  }
  std::shared_ptr<sockline::UnixStreamListener> listener;
  sockline::Pollers set;
};

// The product's client options: the common send and receive time-outs.
sockline::BlockingClient::Options ProductOptions() {
  sockline::BlockingClient::Options o;
  o.apply_to_connect = true;
  o.send_ms = 1000;
  o.recv_ms = 3000;
  return o;
}

std::string g_dir;

void BM_SocklineFresh(benchmark::State& state) {
  SocklineServer server(g_dir + "/sl.sock");
  const auto options = ProductOptions();
  std::string reply;
  for (auto _ : state) {
    sockline::BlockingClient client;
    if (!client.Start(server.listener->path(), options) || client.SendAndReceive(Payload(), &reply) != 0 ||
        reply.size() != kPayload) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawFresh(benchmark::State& state) {
  const std::string path = g_dir + "/raw.sock";
  RawEchoServer server(path);
  std::string reply;
  for (auto _ : state) {
    const int fd = Connect(path);
    const bool ok = fd >= 0 && SendFrame(fd, Payload()) && ReadFrame(fd, &reply) && reply.size() == kPayload;
    if (fd >= 0) close(fd);
    if (!ok) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SocklineReuse(benchmark::State& state) {
  SocklineServer server(g_dir + "/slr.sock");
  sockline::BlockingClient client;
  if (!client.Start(server.listener->path(), ProductOptions())) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string reply;
  for (auto _ : state) {
    if (client.SendAndReceive(Payload(), &reply) != 0 || reply.size() != kPayload) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawReuse(benchmark::State& state) {
  const std::string path = g_dir + "/rawr.sock";
  RawEchoServer server(path);
  const int fd = Connect(path);
  std::string reply;
  for (auto _ : state) {
    if (fd < 0 || !SendFrame(fd, Payload()) || !ReadFrame(fd, &reply) || reply.size() != kPayload) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  if (fd >= 0) close(fd);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/mwXXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = tmpl;
  benchmark::RegisterBenchmark("BM_RoundTrip/sockline", BM_SocklineFresh)->UseRealTime();
  benchmark::RegisterBenchmark("BM_RoundTrip/raw_echo", BM_RawFresh)->UseRealTime();
  benchmark::RegisterBenchmark("BM_RoundTripReuse/sockline", BM_SocklineReuse)->UseRealTime();
  benchmark::RegisterBenchmark("BM_RoundTripReuse/raw_echo", BM_RawReuse)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  int rc = 0;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    rc = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
