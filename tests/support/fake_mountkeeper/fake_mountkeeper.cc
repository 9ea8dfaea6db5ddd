// fake_mountkeeper: answers set-state, list-mountpoint and get-metrics
// requests on its socket and sends heartbeats to the monitor's control socket.
//
// Options (all --name=value):
//   --instance       instance name (required unless --instances is given)
//   --socket         socket to serve (required unless --instances is given)
//   --instances      comma list of instance names served by this one process,
//                    each on <socket_dir>/mountkeeper_<name>.socket
//   --socket_dir     folder of those sockets
//   --series         number of generated series appended to --metrics (the
//                    same families for every keeper, some series unlabelled)
//   --answer         "never": requests are recorded ("UNANSWERED <name>") and
//                    never answered; the connection stays open
//   --monitor        monitor control socket to send heartbeats to (optional)
//   --heartbeat_ms   heartbeat period, default 500
//   --mounts         comma list of vip:mountpoint the keeper serves
//   --deploy_mode    deploy mode reported in list replies (optional)
//   --metrics        metrics text returned to get-metrics requests
//   --state_code     status code answered to set-state requests, default 200
//   --events         file to which each received request type is appended
//   --process_name   pool slot name; with it heartbeats are pool heartbeats
//   --generation     generation sent in pool heartbeats, default 1
//   --record_on_freeze  mount record file written when frozen (a mountpoint
//                    "/mnt/frozen" of the instance), to look busy to a shrink
// Ends on SIGTERM or SIGINT, and once the test process named by the
// environment's MW_TEST_PID is gone (a test killed at its time-out leaves no
// keeper behind).
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/string_util.h"
#include "platform/sockline/sockline.h"
#include "proto/base.h"

namespace {

using mirafs::proto::UDSMessage;

std::map<std::string, std::string> g_opts;
std::atomic<int> g_state{mirafs::proto::kRunning};
std::mutex g_events_mu;

std::string Opt(const std::string& name, const std::string& def = "") {
  auto it = g_opts.find(name);
  return it == g_opts.end() ? def : it->second;
}

void Record(const std::string& line) {
  const std::string path = Opt("events");
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(g_events_mu);
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

std::vector<std::pair<std::string, std::string>> Mounts() {
  std::vector<std::pair<std::string, std::string>> out;
  std::string list = Opt("mounts");
  size_t pos = 0;
  while (!list.empty() && pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t colon = item.find(':');
    if (colon != std::string::npos) out.emplace_back(item.substr(0, colon), item.substr(colon + 1));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

void FillMount(mirafs::proto::MountInfo* info, const std::pair<std::string, std::string>& m) {
  info->set_instance_name(Opt("instance"));
  info->set_vip(m.first);
  info->set_mountpoint(m.second);
}

void WriteFrozenRecord(const std::string& path) {
  const std::string info = "{\\\"instanceName\\\":\\\"" + Opt("instance") +
                           "\\\",\\\"vip\\\":\\\"10.0.0.1\\\",\\\"mountpoint\\\":\\\"/mnt/frozen\\\"}";
  std::ofstream out(path, std::ios::trunc);
  out << "{\"mount_id\":\"frozen\",\"mount_info\":\"" << info << "\"}";
}

// --metrics followed by --series generated series in ten gauge families and
// one counter, one unlabelled sample per family.
std::string MetricsText() {
  std::string text = Opt("metrics");
  const int series = std::atoi(Opt("series", "0").c_str());
  if (series <= 0) return text;
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  const int families = 11;
  for (int f = 0; f < families; ++f) {
    const std::string name = f == 10 ? "fake_keeper_requests_total" : "fake_keeper_family" + std::to_string(f);
    text += "# TYPE " + name + (f == 10 ? " counter\n" : " gauge\n");
    for (int i = f; i < series; i += families) {
      if (i == f) {
        text += name + " " + std::to_string(i) + "\n";
      } else {
        text += name + "{op=\"op" + std::to_string(i) + "\",path=\"/mnt/\\\"q\\\"\"} " + std::to_string(i) + ".5\n";
      }
    }
  }
  return text;
}

class KeeperHandler : public sockline::Handler {
 public:
  explicit KeeperHandler(std::string instance) : instance_(std::move(instance)) {}

  bool HandleRequest(std::shared_ptr<sockline::Connection> connection, char* data, size_t length) override {
    if (Opt("answer") == "never") {
      Record("UNANSWERED " + instance_);
      std::lock_guard<std::mutex> lock(held_mu_);
      held_.push_back(std::move(connection));
      return true;
    }
    UDSMessage req;
    UDSMessage reply;
    if (!mirafs::common::JsonStringToMessage(std::string(data, length), &req).IsOk()) {
      return connection->Send(mirafs::common::GetRespMessage(mirafs::proto::INVALIDARGUMENT, "bad request")) == 0;
    }
    switch (req.message_type()) {
      case mirafs::proto::SETDAEMONSTATE: {
        Record("SETDAEMONSTATE " + std::to_string(static_cast<int>(req.set_state_req().state())));
        int code = std::atoi(Opt("state_code", "200").c_str());
        if (code == 200) g_state = req.set_state_req().state();
        if (req.set_state_req().state() == mirafs::proto::kFrozen && !Opt("record_on_freeze").empty()) {
          WriteFrozenRecord(Opt("record_on_freeze"));
        }
        return connection->Send(mirafs::common::GetRespMessage(static_cast<mirafs::proto::StatusCode>(code), "")) == 0;
      }
      case mirafs::proto::LISTMOUNTPOINTREQ: {
        Record("LISTMOUNTPOINTREQ");
        reply.set_message_type(mirafs::proto::LISTMOUNTPOINTRSP);
        auto* rsp = reply.mutable_list_rsp();
        rsp->mutable_status()->set_code(mirafs::proto::OK);
        rsp->mutable_daemon_info()->set_daemon_id(static_cast<uint64_t>(getpid()));
        rsp->mutable_daemon_info()->set_daemon_uuid(Opt("instance"));
        if (!Opt("deploy_mode").empty()) rsp->mutable_daemon_info()->set_deploy_mode(Opt("deploy_mode"));
        for (const auto& m : Mounts()) FillMount(rsp->add_mount_info(), m);
        break;
      }
      case mirafs::proto::GETMETRICSREQ: {
        Record("GETMETRICSREQ");
        reply.set_message_type(mirafs::proto::GETMETRICSRSP);
        auto* rsp = reply.mutable_get_metrics_rsp();
        rsp->mutable_status()->set_code(mirafs::proto::OK);
        rsp->set_metrics(MetricsText());
        break;
      }
      default:
        return connection->Send(mirafs::common::GetRespMessage(mirafs::proto::INVALIDARGUMENT, "unsupported")) == 0;
    }
    return connection->Send(mirafs::common::MessageToJsonString(reply).second) == 0;
  }

 private:
  const std::string instance_;
  // Connections left unanswered, kept open until the keeper ends.
  std::mutex held_mu_;
  std::vector<std::shared_ptr<sockline::Connection>> held_;  // guarded by held_mu_
};

void SendHeartbeat() {
  UDSMessage msg;
  msg.set_message_type(mirafs::proto::MOUNTKEEPERHEARTBEATREQ);
  auto* hb = msg.mutable_mountkeeper_heartbeat_req();
  hb->set_instance_name(Opt("instance"));
  auto mounts = Mounts();
  hb->set_is_exist_mountpoint(!mounts.empty());
  hb->set_pid(getpid());
  hb->set_daemon_state(static_cast<mirafs::proto::DaemonState>(g_state.load()));
  if (!Opt("process_name").empty()) {
    hb->set_process_name(Opt("process_name"));
    hb->set_generation(std::strtoull(Opt("generation", "1").c_str(), nullptr, 10));
  }
  for (const auto& m : mounts) FillMount(hb->add_mount_info(), m);
  sockline::BlockingClient client;
  sockline::BlockingClient::Options options;
  options.send_ms = 1000;
  options.recv_ms = 3000;
  if (!client.Start(Opt("monitor"), options)) return;
  std::string reply;
  client.SendAndReceive(mirafs::common::MessageToJsonString(msg).second, &reply);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) continue;
    size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      g_opts[arg.substr(2)] = "true";
    } else {
      g_opts[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
    }
  }
  std::vector<std::pair<std::string, std::string>> keepers;  // instance, socket
  for (const auto& name : mirafs::common::Split(Opt("instances"), ',')) {
    if (name.empty()) continue;
    keepers.emplace_back(name, Opt("socket_dir") + "/mountkeeper_" + name + ".socket");
  }
  if (keepers.empty() && !Opt("instance").empty() && !Opt("socket").empty()) {
    keepers.emplace_back(Opt("instance"), Opt("socket"));
  }
  if (keepers.empty()) {
    std::cerr << "usage: fake_mountkeeper --instance=NAME --socket=PATH [--monitor=PATH] ..." << std::endl;
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::vector<std::unique_ptr<sockline::Pollers>> servers;
  for (const auto& keeper : keepers) {
    unlink(keeper.second.c_str());
    auto pollers = std::make_unique<sockline::Pollers>(1, std::make_shared<KeeperHandler>(keeper.first));
    if (pollers->AddListener(std::make_shared<sockline::UnixStreamListener>(keeper.second), -1) != 0 ||
        pollers->Start() != 0) {
      std::cerr << "fake_mountkeeper: cannot serve " << keeper.second << std::endl;
      return 1;
    }
    servers.push_back(std::move(pollers));
  }
  Record("STARTED " + std::to_string(getpid()));

  const char* test_pid_text = std::getenv("MW_TEST_PID");
  const pid_t test_pid = test_pid_text == nullptr ? 0 : static_cast<pid_t>(std::atoi(test_pid_text));
  auto test_gone = [test_pid] { return test_pid > 0 && ::kill(test_pid, 0) != 0 && errno == ESRCH; };

  std::atomic<bool> stop{false};
  std::thread heartbeats([&] {
    const int period = std::atoi(Opt("heartbeat_ms", "500").c_str());
    while (!stop.load()) {
      if (!Opt("monitor").empty()) SendHeartbeat();
      for (int waited = 0; waited < period && !stop.load(); waited += 20) {
        if (test_gone()) {
          ::kill(getpid(), SIGTERM);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  });
  int sig = 0;
  sigwait(&set, &sig);
  stop = true;
  heartbeats.join();
  for (auto& server : servers) server->Stop();
  for (const auto& keeper : keepers) unlink(keeper.second.c_str());
  Record("STOPPED");
  return 0;
}
