// Start and stop of mount keepers through the product's scripts. The scripts
// run through bash with an argument vector (no shell command line, so no text
// from a request or a flag is ever expanded); their output is appended to the
// monitor's script logs, which are cut to their last lines afterwards. Log
// lines name the equivalent shell command. A script runs in a process group of
// its own, which is killed when the script outlives its time limit or the
// monitor stops.
#include <cstdio>
#include <iomanip>
#include <regex>
#include <system_error>
#include <utility>

#include <glog/logging.h>

#include "base/log_limit.h"
#include "common/dir_util.h"
#include "common/log_mask.h"
#include "common/flag_util.h"
#include "common/request_lines.h"
#include "common/string_util.h"
#include "common/subprocess.h"
#include "mountwarden/keeper_lines.h"
#include "mountwarden/monitor_hooks.h"
#include "mountwarden/mountwarden.h"
#include "mountwarden/mountwarden_flags.h"

namespace mirafs {
namespace mountwarden {

namespace {

constexpr char kBash[] = "/bin/bash";
constexpr size_t kScriptLogLines = 10000;

// One script argument: the text the script receives, and its form in the
// equivalent command line (values quoted as the shell would need them).
struct Arg {
  std::string value;
  std::string shown;
};

Arg Plain(const std::string& text) { return {text, text}; }

Arg Option(const std::string& name, const std::string& value) {
  return {name + value, name + common::SlowPatter(std::quoted(value))};
}

// An option whose value comes from a request: the command shown holds at
// most common::kLoggedTextBytes of it, then its length (the value is checked
// to need no quoting inside the quotes).
Arg RequestOption(const std::string& name, const std::string& value) {
  if (value.size() <= common::kLoggedTextBytes) return Option(name, value);
  return {name + value, name + common::SlowPatter(std::quoted(value.substr(0, common::kLoggedTextBytes))) + "... (" +
                            std::to_string(value.size()) + " bytes)"};
}

Arg PathOption(const std::string& name, const std::filesystem::path& value) {
  return {name + value.string(), common::SlowPatter(name, value)};
}

struct ScriptRun {
  int exit_code;
  // The wait status the equivalent shell command line reports: the shell
  // exits with the script's exit code (128 plus the signal number when a
  // signal ended the script); -1 when nothing could be run.
  int raw_status;
  std::string command;
};

int RawStatus(int exit_code) { return exit_code < 0 ? exit_code : (exit_code & 0xff) << 8; }

ScriptRun RunScript(const std::filesystem::path& script, const std::vector<Arg>& args,
                    const std::filesystem::path& log_path, const common::CommandLimits& limits) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(script.string());
  std::string command = common::SlowPatter("bash ", script);
  for (const auto& a : args) {
    argv.push_back(a.value);
    command += " " + a.shown;
  }
  command += common::SlowPatter(" >> ", log_path, " 2>&1;");
  // The folder holds script output only the monitor's users may read.
  // Start-up made it; it is made again only when gone, so that a run writes
  // no line about a folder already there.
  std::error_code ec;
  if (!std::filesystem::is_directory(log_path.parent_path(), ec)) {
    common::MakeDirWithMode(log_path.parent_path(), 0750);
  }
  common::CommandResult result = common::RunCommandToLog(kBash, argv, log_path, limits);
  if (result.timed_out) {
    LOG(ERROR) << "Script " << script << " ran past its time limit of " << limits.time_limit.count() / 1000
               << "s, killed its process group";
  } else if (result.cancelled) {
    LOG(WARNING) << "Script " << script << " ended because the monitor is stopping";
  } else if (result.exit_code == -1 && !result.output.empty()) {
    // A missing script fails every start request at once.
    static base::LimitedLine run_failed(google::GLOG_ERROR, "Failed to run script ", common::kRequestLineInterval,
                                        common::kRequestDoneLinesPerInterval);
    LOG_LIMITED(run_failed.Take()) << "Failed to run script " << script << ": " << result.output;
  }
  // A killed script failed, whatever its exit code says.
  if ((result.timed_out || result.cancelled) && result.exit_code == 0) result.exit_code = -1;
  return {result.exit_code, RawStatus(result.exit_code), command};
}

std::filesystem::path ScriptLog(const std::filesystem::path& log_dir, const std::string& name) {
  return log_dir / "mountwarden" / name;
}

}  // namespace

common::CommandLimits MountWarden::ScriptLimits() const {
  common::CommandLimits limits;
  limits.time_limit = std::chrono::seconds(opts_.script_time_limit_sec);
  limits.canceller = &script_canceller_;
  return limits;
}

uint8_t GetType(const std::string& instance_name) {
  static const std::pair<std::regex, uint8_t> rule2type[] = {
      {std::regex("^nas$", std::regex::ECMAScript), 1},   {std::regex("^dovan$", std::regex::ECMAScript), 2},
      {std::regex("^obx$", std::regex::ECMAScript), 3},   {std::regex("^nevo$", std::regex::ECMAScript), 4},
      {std::regex("^hdfs$", std::regex::ECMAScript), 5},  {std::regex("^moxa$", std::regex::ECMAScript), 6},
  };
  for (const auto& rule : rule2type) {
    if (std::regex_match(instance_name, rule.first)) return rule.second;
  }
  return 0;
}

void ShellLogControl(const std::filesystem::path& log_dir, const std::string& log_name, KeeperLines* lines) {
  const std::filesystem::path log = ScriptLog(log_dir, log_name);
  const std::filesystem::path tmp = ScriptLog(log_dir, log_name + "_tmp");
  const std::string command = common::SlowPatter("tail -n -10000 ", " ", log, " ", " > ", " ", tmp, " ",
                                                 "; mv -f ", " ", tmp, "   ", log);
  // One cut follows every script run: the cleaning pass may run many.
  static KeeperLines own_lines;
  if (lines == nullptr) lines = &own_lines;
  std::string detail;
  Error err = common::CutLogToLastLines(log, kScriptLogLines, &detail);
  if (err.IsOk()) {
    LOG_LIMITED(lines->Take(lines->log_cut, "")) << "Succeed to execute shell command: " << command;
    return;
  }
  // The reason goes with the line it explains, or is held back with it.
  const base::LineTicket failed = lines->Take(lines->log_cut_failed, "");
  LOG_LIMITED(failed) << "Failed to execute shell command: " << command;
  if (failed.write) LOG(ERROR) << "Failed to cut script log " << log << ": " << detail;
}

Error MountWarden::StartMountKeeperService(const proto::StartMountKeeperReq& req) {
  std::lock_guard<std::mutex> lock(scripts_mutex_);
  std::string deploy_mode = opts_.deploy_mode;
  if (!req.has_instance_name()) {
    LOG_LIMITED(request_lines_.start_no_name.Take()) << "Mountkeeper request do not have instance name.";
    return Error::kInvalidArgument;
  }
  if (req.has_deploy_mode() && !req.deploy_mode().empty()) {
    deploy_mode = req.deploy_mode();
  }
  const std::string& name = req.instance_name();
  if (GetType(name) == 0) {
    LOG_LIMITED(request_lines_.start_unknown_name.Take()) << "Instance name Unknown: " << common::BoundedForLog(name);
    return Error::kInvalidArgument;
  }
  const std::filesystem::path conf = opts_.work_dir / "conf" / name;
  std::error_code ec;
  std::filesystem::create_directory(conf, ec);
  if (ec) {
    LOG_LIMITED(request_lines_.start_conf_dir.Take())
        << "Failed to prepare instance work conf directory: " << conf << ", error: " << ec.value() << " "
        << std::quoted(ec.message());
    return Error::kMonitorOperationFailed;
  }

  std::vector<Arg> args = {
      Option("--mountkeeper_combination_name=", name),
      Option("--mountkeeper_support_instance_list=", name),
      RequestOption("--common_deploy_mode=", deploy_mode),
      PathOption("--common_conf_dir=", opts_.conf_dir),
      PathOption("--common_work_dir=", opts_.work_dir),
      PathOption("--common_log_dir=", opts_.log_dir),
      Plain("--common_socket_poller_num=" + std::to_string(opts_.socket_poller_num)),
      Plain("--wait_time_s=60"),
  };
  if (FLAGS_mountwarden_mountkeeper_vhost_user_fast_fail_on_umount) {
    args.push_back(Plain("--mountkeeper_vhost_user_fast_fail_on_umount"));
  }
  const std::string agent_name = common::GetStringFlag("mountwarden_metrics_agent_name");
  if (!agent_name.empty()) args.push_back(Option("--mountkeeper_metrics_agent_name=", agent_name));
  const std::string override_tags = common::GetStringFlag("mountwarden_mountkeeper_common_metrics_override_tags");
  if (!override_tags.empty()) args.push_back(Option("--common_metrics_override_tags=", override_tags));
  const uint64_t purge = FLAGS_mountwarden_mountkeeper_common_metrics_purge_metrics_timeout_ms;
  if (purge != 0) args.push_back(Plain("--common_metrics_purge_metrics_timeout_ms=" + std::to_string(purge)));
  const std::string agent_group = common::GetStringFlag("mountwarden_metrics_agent_group");
  if (!agent_group.empty()) args.push_back(Option("--mountkeeper_metrics_agent_group=", agent_group));
  const std::string runtime_tag = common::GetStringFlag("mountwarden_metrics_agent_runtime_tag");
  if (!runtime_tag.empty()) args.push_back(Option("--mountkeeper_metrics_agent_runtime_tag=", runtime_tag));

  ScriptRun run = RunScript(opts_.deploy_dir / "tools" / "start_mountkeeper.sh", args,
                            ScriptLog(opts_.log_dir, "start_mountkeeper.log"), ScriptLimits());
  if (run.exit_code == 0) {
    ShellLogControl(opts_.log_dir, "start_mountkeeper.log", &keeper_lines_);
    LOG_LIMITED(request_lines_.started.Take()) << "Succeed to start mountkeeper, combo_name: " << name;
    return Error();
  }
  LOG_LIMITED(request_lines_.start_failed.Take())
      << "Failed to execute start mountkeeper command, command: " << run.command << ", ret: " << run.raw_status
      << ", exit_code: " << run.exit_code;
  CountFailedOp("start_mountkeeper", name, std::to_string(run.exit_code));
  ShellLogControl(opts_.log_dir, "start_mountkeeper.log", &keeper_lines_);
  return Error::kMonitorOperationFailed;
}

Error MountWarden::StopMountKeeperService(const std::string& instance_name) {
  std::lock_guard<std::mutex> lock(scripts_mutex_);
  const std::filesystem::path log = ScriptLog(opts_.log_dir, "stop_mountkeeper.log");
  ScriptRun run = RunScript(opts_.deploy_dir / "tools" / "stop_mountkeeper.sh",
                            {{instance_name, common::SlowPatter(std::quoted(instance_name))}}, log, ScriptLimits());
  // The equivalent command keeps the spacing of the product's command line.
  run.command = common::SlowPatter("bash", " ", opts_.deploy_dir / "tools" / "stop_mountkeeper.sh", " ",
                                   std::quoted(instance_name), " ", " >> ", " ", log, " ", " 2>&1;");
  // The cleaning pass may stop many keepers (see keeper_lines.h).
  KeeperLines& lines = keeper_lines_;
  if (run.exit_code == 0) {
    ShellLogControl(opts_.log_dir, "stop_mountkeeper.log", &keeper_lines_);
    LOG_LIMITED(lines.Take(lines.script_stopped, instance_name))
        << "Succeed to stop mountkeeper service, combo_name: " << instance_name;
    return Error();
  }
  LOG_LIMITED(lines.Take(lines.script_stop_failed, instance_name))
      << "Failed to execute stop mountkeeper command, command: " << run.command << ", ret: " << run.raw_status
      << ", exit_code: " << run.exit_code;
  CountFailedOp("stop_mountkeeper", instance_name, std::to_string(run.exit_code));
  ShellLogControl(opts_.log_dir, "stop_mountkeeper.log", &keeper_lines_);
  return Error::kMonitorOperationFailed;
}

}  // namespace mountwarden
}  // namespace mirafs
