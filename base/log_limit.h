// A repeated log line kept to a few per interval, with the count of those
// held back. Header-only on the standard library and glog, so that every
// library of the project can use it.
//
// The rule: a line that stands only for itself is written as it is; when
// lines like it were held back, the next line written ends with
// " (N more like this since the last line)", and when none comes before the
// interval that held them back ends, a line of its own says so then:
// "<lead>... (N more like this since the last line)".
//
//   static base::LimitedLine stopped(google::GLOG_INFO, "Stopped keeper ", std::chrono::seconds(10));
//   LOG_LIMITED(stopped.Take()) << "Stopped keeper " << name;
#pragma once

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <glog/logging.h>

namespace mirafs {
namespace base {

// The bare decision, for a line that needs no count (it names a few of many
// and another line counts them all); every line that counts what it held
// back uses LimitedLine and LOG_LIMITED below.
//
// Decides which occurrences of a repeated log line are written: at most
// `lines` in one interval (an interval opens with the first line written
// after the last one has passed), and counts the occurrences since the last
// line written, so that the next line written can say how many there were.
//
//   base::LogLimit limit_{std::chrono::seconds(10)};  // guarded by mu_
//   ...
//   uint64_t since = 0;
//   if (limit_.Allow(&since)) LOG(WARNING) << "...; " << since << " such events since the last line";
//
// Threads: no lock of its own; the caller serialises the calls.
class LogLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimit(Clock::duration interval, uint64_t lines = 1)
      : interval_(interval), lines_(lines < 1 ? 1 : lines) {}

  // Counts one occurrence at `now`; true when its line is to be written.
  // Then `*since` (when given) is the number of occurrences since the last
  // line written, this one included, and that count starts over.
  bool Allow(uint64_t* since = nullptr, Clock::time_point now = Clock::now()) {
    ++occurrences_;
    if (written_ == 0 || now - opened_ >= interval_) {
      opened_ = now;
      written_ = 0;
    } else if (written_ >= lines_) {
      return false;
    }
    ++written_;
    if (since != nullptr) *since = occurrences_;
    occurrences_ = 0;
    return true;
  }

  // Counts `n` occurrences that ask for no line of their own (a line that
  // stands for several counts the others here, then asks with Allow).
  void Count(uint64_t n) { occurrences_ += n; }

 private:
  Clock::duration interval_;
  uint64_t lines_;
  Clock::time_point opened_{};  // when the current interval opened
  uint64_t written_ = 0;        // lines written in it
  uint64_t occurrences_ = 0;    // since the last line written
};

class LimitedLine;

// What LimitedLine::Take decided: whether the line is written, and how many
// like it were held back since the last one written. Read by LOG_LIMITED.
struct LineTicket {
  bool write = false;
  uint64_t held_back = 0;
  google::LogSeverity severity = google::GLOG_INFO;
  const char* file = "";
  int line = 0;
};

// One log message of LOG_LIMITED: the caller's text, then the count of those
// held back when there were any.
class LimitedMessage {
 public:
  explicit LimitedMessage(const LineTicket& ticket)
      : message_(ticket.file, ticket.line, ticket.severity), held_back_(ticket.held_back) {}
  // Runs before message_ is destroyed, which writes the line.
  ~LimitedMessage() {
    if (held_back_ > 0) message_.stream() << " (" << held_back_ << " more like this since the last line)";
  }
  LimitedMessage(const LimitedMessage&) = delete;
  LimitedMessage& operator=(const LimitedMessage&) = delete;
  std::ostream& stream() { return message_.stream(); }

 private:
  google::LogMessage message_;
  uint64_t held_back_;
};

// Writes the counts of held-back lines whose interval has ended, when no
// later line of their kind came to carry them: one thread for the process,
// started with the first count it is given, never stopped; it blocks every
// signal. When that thread cannot be started, the counts due are written by
// the next LimitedLine::Take of any line instead (noted once in the log).
// Tests may make a flusher of their own, on a clock they hold.
//
// Threads: any; a lock of its own, never held while a line is flushed. A
// line must not be destroyed from within a log sink (the flush it waits for
// may be writing to that sink).
class HeldBackFlusher {
 public:
  using Clock = std::chrono::steady_clock;
  // Starts the thread that runs the given function; an empty thread leaves
  // the flushing to FlushDue.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  struct Options {
    // The least wait before a line whose interval has not ended (on a clock
    // of its own) is asked again.
    Clock::duration retry = std::chrono::seconds(1);
    // Empty: a thread of the standard library.
    ThreadStarter start_thread;
    // Empty: the steady clock. The thread waits as if it were.
    std::function<Clock::time_point()> clock;
  };

  static HeldBackFlusher& Get() {
    // Never destroyed: lines destroyed at exit still cancel through it.
    static HeldBackFlusher* const flusher = [] {
      auto* made = new HeldBackFlusher(Options{});
      made->detach_ = true;
      return made;
    }();
    return *flusher;
  }
  // A flusher of a test's own: the lines that use it are destroyed before it.
  explicit HeldBackFlusher(Options options) : options_(std::move(options)) {}
  ~HeldBackFlusher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  HeldBackFlusher(const HeldBackFlusher&) = delete;
  HeldBackFlusher& operator=(const HeldBackFlusher&) = delete;

  // `line` is flushed once `after` has passed.
  inline void Schedule(LimitedLine* line, Clock::duration after);
  // Starts the thread now rather than with the first count: a process that
  // may run out of descriptors starts it while it has some (the sanitizers'
  // first check of a type needs a pipe).
  void Start() {
    std::string failed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      failed = StartLocked();
    }
    NoteUnstarted(failed);
  }
  // Once this returns, no flush of `line` starts or goes on: one under way is
  // waited for (unless it is this thread's own) and the line is never put
  // back.
  void Cancel(LimitedLine* line) {
    std::unique_lock<std::mutex> lock(mu_);
    for (auto it = due_.begin(); it != due_.end();) it = it->second == line ? due_.erase(it) : std::next(it);
    cv_.notify_all();
    if (flushing_ != line) return;
    flushing_cancelled_ = true;
    if (flushing_thread_ == std::this_thread::get_id()) return;
    if (cancel_waits_) cancel_waits_();
    cv_.wait(lock, [&] { return flushing_ != line; });
  }

  // Flushes on the caller's thread the lines whose time has come (and none
  // when another thread is flushing one). LimitedLine::Take calls it when the
  // thread could not be started; tests whose flusher has no thread call it.
  inline void FlushDue();
  // Whether the thread could not be started.
  bool Unstarted() const { return unstarted_.load(std::memory_order_relaxed); }

  // Tests: `hook` runs (under this flusher's lock) when a Cancel is about to
  // wait for a flush of its line under way.
  void OnCancelWaits(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    cancel_waits_ = std::move(hook);
  }
  // Tests: waits until no line is due and no flush is under way; false when
  // that takes longer than `limit`.
  bool WaitIdle(Clock::duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return due_.empty() && flushing_ == nullptr; });
  }

 private:
  Clock::time_point Now() const { return options_.clock ? options_.clock() : Clock::now(); }
  // Caller holds mu_. Empty, or why the thread could not be started (this
  // once: it is tried once).
  inline std::string StartLocked();
  // Logs, once, that the thread could not be started; `failed` as
  // StartLocked returned it.
  static void NoteUnstarted(const std::string& failed) {
    if (failed.empty()) return;
    LOG(WARNING) << "Failed to start the thread that writes the counts of held-back log lines (" << failed
                 << "); each is written when any limited line is next logged after its interval";
  }
  // Flushes the first line due by `now`; false when none is, or another
  // thread is flushing one. Caller holds mu_ through `lock`, which is let go
  // while the line is flushed.
  inline bool FlushFirstDue(std::unique_lock<std::mutex>& lock, Clock::time_point now);
  inline void Run();

  const Options options_;
  bool detach_ = false;  // the process's own, never joined
  std::thread thread_;
  std::atomic<bool> unstarted_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, LimitedLine*> due_;  // guarded by mu_
  LimitedLine* flushing_ = nullptr;                     // guarded by mu_: the line being flushed
  std::thread::id flushing_thread_;                     // guarded by mu_: the thread flushing it
  bool flushing_cancelled_ = false;                     // guarded by mu_: it was destroyed meanwhile
  bool started_ = false;                                // guarded by mu_
  bool stop_ = false;                                   // guarded by mu_
  std::function<void()> cancel_waits_;                  // guarded by mu_
};

// A log line written at most `lines` times in one interval (an interval
// opens with the first line written after the last one has passed); the
// others are held back and counted, and the count is written as the rule at
// the top of this file says. The clock is the steady clock unless one is
// given (tests move their own).
//
// Threads: any; a lock of its own, never held while a line is written.
class LimitedLine {
 public:
  using Clock = std::chrono::steady_clock;

  // `lead` opens the line that only counts those held back: the fixed text
  // the line begins with. `flusher` writes the counts no later line carries
  // (the process's own unless one is given).
  LimitedLine(google::LogSeverity severity, std::string lead, Clock::duration interval, uint64_t lines = 1,
              std::function<Clock::time_point()> clock = nullptr, HeldBackFlusher* flusher = nullptr)
      : severity_(severity),
        lead_(std::move(lead)),
        interval_(interval),
        lines_(std::max<uint64_t>(lines, 1)),
        clock_(std::move(clock)),
        flusher_(flusher != nullptr ? *flusher : HeldBackFlusher::Get()) {}
  ~LimitedLine() { flusher_.Cancel(this); }
  LimitedLine(const LimitedLine&) = delete;
  LimitedLine& operator=(const LimitedLine&) = delete;

  // Counts one occurrence, at the caller's place in the source; the ticket
  // says whether to write it. `lines` (when not 0) bounds this interval in
  // place of the line's own bound. When the flusher has no thread, the
  // counts due (of any line) are written here first.
  LineTicket Take(uint64_t lines = 0, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    LineTicket ticket;
    ticket.severity = severity_;
    ticket.file = file;
    ticket.line = line;
    Clock::duration flush_after{};
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const Clock::time_point now = Now();
      file_ = file;
      line_ = line;
      if (written_ == 0 || now - opened_ >= interval_) {
        opened_ = now;
        written_ = 0;
      }
      if (written_ < (lines == 0 ? lines_ : lines)) {
        ++written_;
        ticket.write = true;
        ticket.held_back = held_back_;
        held_back_ = 0;
      } else {
        ++held_back_;
        if (!scheduled_) {
          scheduled_ = true;
          schedule = true;
          flush_after = opened_ + interval_ - now;
        }
      }
    }
    if (schedule) flusher_.Schedule(this, flush_after);
    // With no thread to write them, the counts due are written now.
    if (flusher_.Unstarted()) flusher_.FlushDue();
    return ticket;
  }

  // Counts `n` occurrences that ask for no line of their own (a pass that
  // names a few of many counts the rest here); they are held back like any
  // other, and written as held back by the next line of the kind or at the
  // end of the interval (at once when none is open).
  void Count(uint64_t n) {
    if (n == 0) return;
    Clock::duration flush_after{};
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const Clock::time_point now = Now();
      held_back_ += n;
      if (!scheduled_) {
        scheduled_ = true;
        schedule = true;
        const bool open = written_ != 0 && now - opened_ < interval_;
        flush_after = open ? opened_ + interval_ - now : Clock::duration::zero();
      }
    }
    if (schedule) flusher_.Schedule(this, flush_after);
    if (flusher_.Unstarted()) flusher_.FlushDue();
  }

  // A ticket that writes the line, for a caller that need not limit this
  // occurrence; it counts nothing.
  LineTicket Unlimited(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    return LineTicket{true, 0, severity_, file, line};
  }

  // Starts afresh, as if nothing was written yet (tests that count lines).
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    written_ = 0;
    held_back_ = 0;
  }

  // Writes the count of those held back when their interval has ended;
  // otherwise returns how long until it ends. The flusher calls it; so may
  // a caller at the end of a pass.
  Clock::duration Flush() {
    LineTicket ticket;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (held_back_ == 0) {
        scheduled_ = false;
        return Clock::duration::zero();
      }
      const Clock::time_point now = Now();
      if (now - opened_ < interval_) return opened_ + interval_ - now;
      ticket = LineTicket{true, held_back_, severity_, file_, line_};
      held_back_ = 0;
      scheduled_ = false;
    }
    LimitedMessage(ticket).stream() << lead_ << "...";
    return Clock::duration::zero();
  }

 private:
  Clock::time_point Now() const { return clock_ ? clock_() : Clock::now(); }

  const google::LogSeverity severity_;
  const std::string lead_;
  const Clock::duration interval_;
  const uint64_t lines_;
  const std::function<Clock::time_point()> clock_;
  HeldBackFlusher& flusher_;
  std::mutex mu_;
  Clock::time_point opened_{};  // guarded by mu_: when the current interval opened
  uint64_t written_ = 0;        // guarded by mu_: lines written in it
  uint64_t held_back_ = 0;      // guarded by mu_: since the last line written
  bool scheduled_ = false;      // guarded by mu_: a flush is due
  const char* file_ = "";       // guarded by mu_: where the line is written
  int line_ = 0;                // guarded by mu_
};

void HeldBackFlusher::Schedule(LimitedLine* line, Clock::duration after) {
  std::string failed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    due_.emplace(Now() + std::max(after, Clock::duration::zero()), line);
    cv_.notify_all();
    failed = StartLocked();
  }
  NoteUnstarted(failed);
}

void HeldBackFlusher::FlushDue() {
  std::unique_lock<std::mutex> lock(mu_);
  // Those due when it began: a line put back is not asked twice.
  const Clock::time_point now = Now();
  while (FlushFirstDue(lock, now)) {
  }
}

std::string HeldBackFlusher::StartLocked() {
  if (started_) return std::string();
  started_ = true;
  std::string failed;
  // The thread inherits the signal mask in force when it is made.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  try {
    std::function<void()> run = [this] { Run(); };
    thread_ = options_.start_thread ? options_.start_thread(std::move(run)) : std::thread(std::move(run));
    if (detach_) thread_.detach();
  } catch (const std::exception& e) {
    failed = e.what();
    unstarted_.store(true, std::memory_order_relaxed);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return failed;
}

bool HeldBackFlusher::FlushFirstDue(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
  if (flushing_ != nullptr || due_.empty() || due_.begin()->first > now) return false;
  LimitedLine* line = due_.begin()->second;
  due_.erase(due_.begin());
  flushing_ = line;
  flushing_thread_ = std::this_thread::get_id();
  flushing_cancelled_ = false;
  lock.unlock();
  // A line on a clock of its own that has not reached the end of its
  // interval is asked again, at least `retry` later; one destroyed meanwhile
  // never is.
  Clock::duration left = Clock::duration::zero();
  try {
    left = line->Flush();
  } catch (const std::exception&) {
    // Its count is lost; the flusher goes on (writing a line allocates
    // nothing, so this is not expected).
  }
  lock.lock();
  if (left > Clock::duration::zero() && !flushing_cancelled_) {
    due_.emplace(Now() + std::max(left, options_.retry), line);
  }
  flushing_ = nullptr;
  flushing_thread_ = std::thread::id();
  cv_.notify_all();
  return true;
}

void HeldBackFlusher::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (FlushFirstDue(lock, Now())) continue;
    if (due_.empty() || flushing_ != nullptr) {
      cv_.wait(lock);
    } else {
      // A copy: the entry may go (Cancel) while this waits.
      const Clock::time_point when = due_.begin()->first;
      cv_.wait_for(lock, when - Now());
    }
  }
}

}  // namespace base
}  // namespace mirafs

// Writes the line of `ticket` (a LineTicket from LimitedLine::Take) when it
// is to be written, with the count of those held back:
//   LOG_LIMITED(line.Take()) << "text " << value;
#define LOG_LIMITED(ticket)                                                                       \
  for (::mirafs::base::LineTicket mw_limited_ticket = (ticket); mw_limited_ticket.write;       \
       mw_limited_ticket.write = false)                                                          \
  ::mirafs::base::LimitedMessage(mw_limited_ticket).stream()
