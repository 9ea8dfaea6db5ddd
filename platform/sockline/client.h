// Client side of sockline: one blocking request/reply exchange over a Unix
// stream socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace sockline {

class BlockingClient {
 public:
  struct Options {
    // When true the send time-out also bounds the connect (a connect waits
    // only while the server's backlog is full).
    bool apply_to_connect = true;
    // Time-outs in milliseconds; a negative value means none, 0 expires at
    // once when the call cannot complete immediately.
    int32_t send_ms = -1;
    int32_t recv_ms = -1;
  };

  BlockingClient() = default;
  // Closes the connection.
  ~BlockingClient();

  BlockingClient(const BlockingClient&) = delete;
  BlockingClient& operator=(const BlockingClient&) = delete;

  // Connects to the socket at `path` (closing any earlier connection of this
  // client). Returns false when it cannot connect; error() then tells why
  // (ENAMETOOLONG for a path of 108 bytes or more, ENOENT, ECONNREFUSED,
  // EAGAIN for a connect time-out, ...).
  bool Start(const std::string& path, const Options& options);

  // Sends `request` as one message and waits for one whole reply message.
  // Returns 0 with the reply in *reply; 11 (EAGAIN) or 110 (ETIMEDOUT) when a
  // time-out expired first (the send time-out bounds the sending, the receive
  // time-out the wait for the whole reply); otherwise an error number of the
  // failure: ECONNRESET when the peer closed before the whole reply came,
  // EMSGSIZE for a request or an announced reply over kMaxFrameBytes, EPIPE
  // and the like from the socket, ENOTCONN without a connection, EINVAL for a
  // null `reply`. *reply is empty on failure. After a failed exchange the
  // connection is unusable (ENOTCONN) until Start() runs again; after a
  // successful one another exchange may follow on the same connection.
  int SendAndReceive(const std::string& request, std::string* reply);

  void Close();
  // Wakes an exchange blocked in another thread: it fails at once (as an I/O
  // failure). The caller keeps the client alive meanwhile (no Close or
  // destruction may run at the same time).
  void Interrupt();
  bool connected() const { return fd_ >= 0 && !broken_; }
  // Error number of the last failed Start(), 0 otherwise.
  int error() const { return error_; }

 private:
  using Clock = std::chrono::steady_clock;

  int SendFrame(const std::string& request);
  int ReceiveFrame(std::string* reply);
  // Points the socket's time-out `option` at `ms` (negative: none).
  int ArmTimeout(int option, int64_t ms, int64_t* armed_ms);
  // Milliseconds left before `deadline` (at least 1 when not yet passed),
  // -1 when there is no deadline, 0 when it has passed.
  static int64_t Remaining(bool bounded, Clock::time_point deadline);

  int fd_ = -1;
  bool broken_ = false;
  int error_ = 0;
  Options options_;
  int64_t send_armed_ms_ = -1;
  int64_t recv_armed_ms_ = -1;
};

}  // namespace sockline
