// Collects the lines that the logging library writes while it is alive, so a
// test can look for the exact texts the code logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

namespace mirafs {
namespace testing_support {

class LogCapture : public google::LogSink {
 public:
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  using google::LogSink::send;
  void send(google::LogSeverity severity, const char* /*full_filename*/, const char* /*base_filename*/,
            int /*line*/, const google::LogMessageTime& /*time*/, const char* message,
            size_t message_len) override {
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(severity, std::string(message, message_len));
    times_.push_back(now);
  }

  // (severity, message) pairs in logging order.
  std::vector<std::pair<int, std::string>> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // The messages that contain `text`, at `severity` (or any when negative).
  std::vector<std::string> Matching(const std::string& text, int severity = -1) const {
    std::vector<std::string> found;
    for (const auto& [sev, message] : Lines()) {
      if ((severity < 0 || sev == severity) && message.find(text) != std::string::npos) found.push_back(message);
    }
    return found;
  }

  size_t Count(const std::string& text, int severity = -1) const { return Matching(text, severity).size(); }

  // When the first message containing `text` was logged (steady clock);
  // none when no such message was.
  std::optional<std::chrono::steady_clock::time_point> FirstAt(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].second.find(text) != std::string::npos) return times_[i];
    }
    return std::nullopt;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    times_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;      // guarded by mutex_
  std::vector<std::chrono::steady_clock::time_point> times_;  // of lines_, guarded by mutex_
};

}  // namespace testing_support
}  // namespace mirafs
