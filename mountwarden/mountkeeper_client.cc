// Requests the monitor sends to the mount keepers' own sockets.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iomanip>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include <glog/logging.h>

#include "common/common_flags.h"
#include "common/json.h"
#include "base/log_limit.h"
#include "common/metrics/embedded_metrics/exposition_merge.h"
#include "common/log_mask.h"
#include "common/string_util.h"
#include "common/uds.h"
#include "mountwarden/keeper_exchanges.h"
#include "mountwarden/keeper_lines.h"
#include "mountwarden/monitor_hooks.h"
#include "mountwarden/mountwarden_flags.h"
#include "mountwarden/mountwarden.h"
#include "platform/sockline/wire.h"

namespace mirafs {
namespace mountwarden {

namespace {

std::string MountKeeperSocket(const std::string& instance_name) {
  return common::GetSocketPath("mountkeeper_" + instance_name + ".socket", false).string();
}

std::string Quoted(const std::string& path) {
  std::ostringstream os;
  os << std::quoted(path);
  return os.str();
}

// While a keeper's reply is read and parsed it is held up to four times
// over (the reply, the parser's copy, the message's wire form, the text);
// once read, its part of the merge and its share of the answer are held,
// each at most the text plus an instance_name label on every sample.
constexpr size_t kReadCopies = 4;
constexpr size_t kHeldCopies = 2;
constexpr size_t kLabelBytes = sizeof(",instance_name=\"\"") - 1;
// The line about texts left out over the budget is written at most this
// often, naming at most this many keepers.
constexpr std::chrono::seconds kOverBudgetLogInterval(10);
constexpr size_t kOverBudgetNamesLogged = 8;

// One ERROR line for the keepers whose texts a scrape left out over the
// budget, at most every kOverBudgetLogInterval (with the count of such
// lines held back).
void LogOverBudget(const std::vector<std::string>& names) {
  static base::LimitedLine limit(google::GLOG_ERROR,
                                 "Scrape left out the metrics of mountkeepers over the memory budget ",
                                 kOverBudgetLogInterval);
  std::string shown;
  for (size_t i = 0; i < names.size() && i < kOverBudgetNamesLogged; ++i) shown += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > kOverBudgetNamesLogged) shown += ", ...";
  LOG_LIMITED(limit.Take()) << "Scrape left out the metrics of " << names.size()
                            << " mountkeepers over the memory budget of keeper texts "
                               "(mountwarden_scrape_keeper_texts_max_bytes="
                            << FLAGS_mountwarden_scrape_keeper_texts_max_bytes << "): " << shown;
}

// A scrape's stop signal: an eventfd, owned like a keeper connection, and
// listed in `wakers` while the scrape runs so that InterruptScrapes reaches
// it. Taken off the list, then closed, when the scrape ends however it ends
// (a callback may throw).
class ScrapeWaker {
 public:
  // `interrupted` is read under `mutex`: once set, the scrape asks nobody.
  ScrapeWaker(std::mutex* mutex, std::set<int>* wakers, const bool& interrupted)
      : mutex_(mutex), wakers_(wakers), fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_.get() < 0) {
      // A scraper may ask flat out while descriptors are short.
      static base::LimitedLine no_signal(google::GLOG_WARNING, "Scrape runs without a stop signal: ",
                                         kKeeperLineInterval);
      const int err = errno;
      LOG_LIMITED(no_signal.Take()) << "Scrape runs without a stop signal: " << sockline::ErrorText(err);
    }
    std::lock_guard<std::mutex> lock(*mutex_);
    interrupted_ = interrupted;
    if (!interrupted_ && fd_.get() >= 0) {
      wakers_->insert(fd_.get());
      listed_ = true;
    }
  }
  // Off the list first: the stop never writes to a number closed already.
  ~ScrapeWaker() {
    if (!listed_) return;
    std::lock_guard<std::mutex> lock(*mutex_);
    wakers_->erase(fd_.get());
  }
  ScrapeWaker(const ScrapeWaker&) = delete;
  ScrapeWaker& operator=(const ScrapeWaker&) = delete;

  int fd() const { return fd_.get(); }
  bool interrupted() const { return interrupted_; }

 private:
  std::mutex* const mutex_;
  std::set<int>* const wakers_;  // guarded by *mutex_
  Descriptor fd_;
  bool interrupted_ = false;
  bool listed_ = false;
};

std::pair<Error, proto::UDSMessage> Exchange(const std::string& path, const std::string& json) {
  return common::SendOneMessageToUDS(path, json, FLAGS_common_uds_send_timeout_ms, FLAGS_common_uds_recv_timeout_ms);
}

}  // namespace

Error MountWarden::SetMountKeeperState(const std::string& instance_name, const proto::DaemonState& state,
                                       const std::string& uds_path) {
  proto::UDSMessage request;
  request.set_message_type(proto::SETDAEMONSTATE);
  request.mutable_set_state_req()->set_state(state);
  auto json = common::MessageToJsonString(request);
  if (!json.first.IsOk()) {
    LOG(ERROR) << "Failed to convert message to json format, error: " << json.first;
    return Error::kInvalidArgument;
  }
  // A keeper asked at its own socket is one named by heartbeats, which may
  // be invented names: those lines are limited (see keeper_lines.h). A pool
  // slot is configured: its lines are all written, as is every success.
  KeeperLines& lines = keeper_lines_;
  const auto take = [&](base::LimitedLine& line, const char* file = __builtin_FILE(), int at = __builtin_LINE()) {
    return uds_path.empty() ? lines.Take(line, instance_name, file, at) : line.Unlimited(file, at);
  };
  const std::string path = uds_path.empty() ? MountKeeperSocket(instance_name) : uds_path;
  auto reply = Exchange(path, json.second);
  if (!reply.first.IsOk()) {
    LOG_LIMITED(take(lines.set_state_send_failed))
        << "Failed to send set state request to mountkeeper, instance_name: " << instance_name
        << ", state: " << static_cast<int>(state) << ", error: " << reply.first;
    CountFailedOp("set_mountkeeper_state", instance_name, reply.first.Message());
    return reply.first;
  }
  if (!reply.second.has_resp() || !reply.second.resp().has_status()) {
    LOG_LIMITED(take(lines.set_state_malformed))
        << "operation=set_mountkeeper_state reason=malformed_response instance_name=" << instance_name
        << " state=" << static_cast<int>(state) << " uds_path=" << path;
    CountFailedOp("set_mountkeeper_state", instance_name, "malformed_response");
    return Error::kMonitorOperationFailed;
  }
  const auto& status = reply.second.resp().status();
  if (status.code() != proto::OK) {
    LOG_LIMITED(take(lines.set_state_refused))
        << "Failed to set mountkeeper state, instance_name: " << instance_name << ", state: " << static_cast<int>(state)
        << ", error code: " << static_cast<int>(status.code()) << ", err msg: " << common::MaskForLog(status.message());
    CountFailedOp("set_mountkeeper_state", instance_name, status.message());
    return Error::kMonitorOperationFailed;
  }
  LOG(INFO) << "Succeed to set mountkeeper state, instance_name: " << instance_name
            << ", state: " << static_cast<int>(state);
  return Error();
}

proto::ListMountpointRsp MountWarden::ListMountpoint(const std::string& instance_name) {
  proto::ListMountpointRsp rsp;
  proto::UDSMessage request;
  request.set_message_type(proto::LISTMOUNTPOINTREQ);
  request.mutable_list_req()->set_instance_name(instance_name);
  auto json = common::MessageToJsonString(request);
  if (!json.first.IsOk()) {
    LOG(ERROR) << "Failed to convert message to json format, error: " << json.first;
    rsp.mutable_status()->set_code(proto::EBADREQ);
    rsp.mutable_status()->set_message(json.first.Message());
    return rsp;
  }
  const std::string path = MountKeeperSocket(instance_name);
  auto reply = Exchange(path, json.second);
  if (!reply.first.IsOk()) {
    LOG_LIMITED(keeper_lines_.Take(keeper_lines_.list_send_failed, instance_name))
        << "Failed to send message to daemon, list req: " << json.second << ", socket path: " << Quoted(path)
        << ", error: " << reply.first;
    rsp.mutable_status()->set_code(proto::EBADSTREAM);
    rsp.mutable_status()->set_message(reply.first.Message());
    return rsp;
  }
  if (reply.second.message_type() == proto::LISTMOUNTPOINTRSP) {
    return reply.second.list_rsp();
  }
  LOG_LIMITED(keeper_lines_.Take(keeper_lines_.list_wrong_reply, instance_name))
      << "Failed to get list mountpoint response from mountkeeper: " << instance_name;
  rsp.mutable_status()->set_code(proto::EBADSTREAM);
  rsp.mutable_status()->set_message("list resp not found");
  return rsp;
}

std::string MountWarden::GetMetrics(const std::string& instance_name) {
  std::string text;
  KeeperExchangeLimits limits;
  limits.send_ms = FLAGS_common_uds_send_timeout_ms;
  limits.recv_ms = FLAGS_common_uds_recv_timeout_ms;
  AskForMetrics({instance_name}, limits, [&](size_t, std::pair<Error, std::string> got) { text = std::move(got.second); });
  return text;
}

namespace {

std::pair<Error, std::string> MetricsRequest(const std::string& instance_name) {
  proto::UDSMessage request;
  request.set_message_type(proto::GETMETRICSREQ);
  request.mutable_get_metrics_req()->set_instance_name(instance_name);
  auto json = common::MessageToJsonString(request);
  if (!json.first.IsOk()) LOG(ERROR) << "Failed to convert message to json format, error: " << json.first;
  return json;
}

// The metrics text of one keeper's exchange, or why there is none (logged).
std::pair<Error, std::string> MetricsFromReply(const std::string& instance_name, const KeeperRequest& request,
                                               KeeperReply raw, KeeperLines& lines) {
  std::pair<Error, proto::UDSMessage> reply{raw.error, proto::UDSMessage()};
  if (raw.error.IsOk()) {
    reply.first = common::JsonStringToMessage(raw.reply, &reply.second, common::JsonSource::kReply);
  }
  if (!reply.first.IsOk()) {
    LOG_LIMITED(lines.Take(lines.metrics_send_failed, instance_name))
        << "Failed to send message to daemon, get metrics req: " << request.request
        << ", socket path: " << Quoted(request.path) << ", error: " << reply.first;
    return {reply.first, std::string()};
  }
  if (reply.second.message_type() == proto::GETMETRICSRSP && reply.second.has_get_metrics_rsp()) {
    return {Error(), std::move(*reply.second.mutable_get_metrics_rsp()->mutable_metrics())};
  }
  LOG_LIMITED(lines.Take(lines.metrics_wrong_reply, instance_name))
      << "Failed to get metrics response from mountkeeper: " << instance_name;
  return {Error::kMonitorOperationFailed, std::string()};
}

}  // namespace

void MountWarden::AskForMetrics(const std::vector<std::string>& names, KeeperExchangeLimits limits,
                                const std::function<void(size_t, std::pair<Error, std::string>)>& done) {
  std::vector<KeeperRequest> requests;
  std::vector<size_t> asked;  // index in `names` of each request
  requests.reserve(names.size());
  asked.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    auto json = MetricsRequest(names[i]);
    if (!json.first.IsOk()) {
      done(i, {json.first, std::string()});
      continue;
    }
    requests.push_back(KeeperRequest{MountKeeperSocket(names[i]), std::move(json.second)});
    asked.push_back(i);
  }
  // The caller's admission sees the index in `names`.
  if (limits.admit_reply) {
    limits.admit_reply = [admit = std::move(limits.admit_reply), &asked](size_t k, size_t length) {
      return admit(asked[k], length);
    };
  }
  const ScrapeWaker waker(&scrape_wakers_mutex_, &scrape_wakers_, scrapes_interrupted_);
  limits.wake_fd = waker.fd();
  auto finished = [&](size_t k, KeeperReply reply) {
    // Neither a keeper never asked nor one whose text did not fit has
    // anything to log here.
    if (!reply.asked || reply.error == Error::kResourceLimited) {
      done(asked[k], {reply.error, std::string()});
      return;
    }
    done(asked[k], MetricsFromReply(names[asked[k]], requests[k], std::move(reply), keeper_lines_));
  };
  if (waker.interrupted()) {
    // The stop came first: nobody is asked.
    for (size_t k = 0; k < requests.size(); ++k) finished(k, KeeperReply{Error::kIOError, std::string(), false});
  } else {
    RunKeeperExchanges(requests, limits, finished);
  }
}

void MountWarden::InterruptScrapes() {
  std::lock_guard<std::mutex> lock(scrape_wakers_mutex_);
  scrapes_interrupted_ = true;
  for (int waker : scrape_wakers_) {
    const uint64_t one = 1;
    // A full counter is already readable.
    static_cast<void>(write(waker, &one, sizeof(one)));
  }
}

ByteBudget& MountWarden::ScrapeTextBudget() {
  // Never destroyed: a scrape may still end while the process exits.
  static ByteBudget* const budget = new ByteBudget(
      [] { return static_cast<size_t>(std::max<int64_t>(0, FLAGS_mountwarden_scrape_keeper_texts_max_bytes)); });
  return *budget;
}

std::vector<MountWarden::KeeperText> MountWarden::FetchAllKeeperMetrics(const std::vector<std::string>& names,
                                                                         std::vector<std::string> storage,
                                                                         BudgetShare* share) {
  std::vector<KeeperText> texts(names.size());
  if (names.empty()) return texts;
  const int deadline_ms = std::clamp(FLAGS_mountwarden_metrics_scrape_deadline_ms, 1, kMaxScrapeDeadlineMs);
  KeeperExchangeLimits limits;
  limits.deadline = KeeperExchangeLimits::Clock::now() + std::chrono::milliseconds(deadline_ms);
  limits.send_ms = FLAGS_common_uds_send_timeout_ms;
  limits.recv_ms = FLAGS_common_uds_recv_timeout_ms;
  limits.in_flight = kScrapeParallelism;
  // What each keeper's text holds of the budget: taken before room is made
  // for its reply, then set to what its part and answer share hold.
  std::vector<size_t> charged(names.size(), 0);
  limits.admit_reply = [share, &charged](size_t i, size_t length) {
    if (!share->Take(kReadCopies * length)) return false;
    charged[i] = kReadCopies * length;
    return true;
  };
  AskForMetrics(names, limits, [&](size_t i, std::pair<Error, std::string> got) {
    texts[i].missed = got.first == Error::kUDSTimeout && KeeperExchangeLimits::Clock::now() >= limits.deadline;
    texts[i].over_budget = got.first == Error::kResourceLimited;
    // Read as it comes, while other keepers are still answering.
    if (got.second.empty()) {
      share->Give(charged[i]);
      return;
    }
    std::string buffer;
    if (!storage.empty()) {
      buffer = std::move(storage.back());
      storage.pop_back();
    }
    auto& part = texts[i].part.emplace(got.second, names[i], std::move(buffer));
    const size_t held = kHeldCopies * (got.second.size() + part.samples() * (kLabelBytes + names[i].size()));
    if (held <= charged[i]) {
      share->Give(charged[i] - held);
    } else if (!share->Take(held - charged[i])) {
      texts[i].part.reset();
      texts[i].over_budget = true;
      share->Give(charged[i]);
    }
  });
  return texts;
}

std::string MountWarden::GetAllMetrics() {
  const std::shared_ptr<const std::string> own = PullRegistryMetrics();
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(daemons_mutex_);
    names.reserve(daemons_.size());
    for (const auto& entry : daemons_) names.push_back(entry.first);
  }
  if (names.empty()) return *own;
  std::vector<std::string> storage;
  {
    // A scrape running beside this one finds none and allocates its own.
    // The texts read into these buffers are taken from the budget anew.
    std::lock_guard<std::mutex> lock(scrape_storage_mutex_);
    storage.swap(scrape_storage_);
    scrape_storage_share_.GiveAll();
  }
  // Given back when the scrape ends, however it ends.
  BudgetShare share(&ScrapeTextBudget());
  std::vector<KeeperText> texts = FetchAllKeeperMetrics(names, std::move(storage), &share);
  // One exposition: keeper families merged with the monitor's own, each
  // keeper's samples labelled with its instance name.
  embedded_metrics::ExpositionMerger merger;
  size_t samples = 0;
  for (const auto& text : texts) samples += text.part ? text.part->samples() : 0;
  merger.Reserve(samples);
  merger.AddOwn(*own);
  std::vector<std::string> over_budget;
  for (size_t i = 0; i < names.size(); ++i) {
    if (texts[i].over_budget) {
      CountFailedOp("get_metrics", names[i], "scrape_memory_budget_exceeded");
      over_budget.push_back(names[i]);
      continue;
    }
    if (texts[i].missed) {
      LOG_LIMITED(keeper_lines_.Take(keeper_lines_.metrics_missed_deadline, names[i]))
          << "Mountkeeper missed the scrape deadline, left out of this scrape: " << names[i];
      CountFailedOp("get_metrics", names[i], "scrape_deadline_exceeded");
      continue;
    }
    if (texts[i].part) merger.Add(std::move(*texts[i].part));
  }
  if (merger.dropped_lines() > 0) {
    static base::LimitedLine dropped_log(google::GLOG_WARNING, "Scrape left out malformed or conflicting lines ",
                                         kKeeperLineInterval);
    LOG_LIMITED(dropped_log.Take()) << "Scrape left out " << merger.dropped_lines()
                                    << " malformed or conflicting lines of mountkeeper metrics";
  }
  if (!over_budget.empty()) LogOverBudget(over_budget);
  std::string merged = merger.Finish();
  // The texts are in the answer now: their share goes before the buffers
  // are offered to the budget for keeping.
  share.GiveAll();
  KeepScrapeStorage(merger.ReleaseStorage());
  return merged;
}

void MountWarden::KeepScrapeStorage(std::vector<std::string> storage) {
  std::lock_guard<std::mutex> lock(scrape_storage_mutex_);
  if (storage.size() <= scrape_storage_.size()) return;
  // Those kept already go (and give their room back) for these.
  std::vector<std::string>().swap(scrape_storage_);
  scrape_storage_share_.GiveAll();
  size_t kept = 0;
  for (; kept < storage.size(); ++kept) {
    const size_t bytes = storage[kept].capacity();
    if (scrape_storage_share_.taken() + bytes > kScrapeStorageKeptBytes || !scrape_storage_share_.Take(bytes)) break;
    storage[kept].clear();
  }
  storage.resize(kept);
  scrape_storage_.swap(storage);
}

}  // namespace mountwarden
}  // namespace mirafs
