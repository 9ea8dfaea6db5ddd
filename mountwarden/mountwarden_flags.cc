/*
 * Defines the process's command-line flags through gflags: each DEFINE_ macro creates a FLAGS_
 * global that holds the default shown until the command line or a flag file sets it. The four pool
 * map strings take the form ParsePoolConfigs reads, and it wants the same combination keys in all
 * four, so a key added to one default has to be added to the other three. The last group of limits
 * bounds how much mountkeeper peers can make the monitor hold.
 */
#include "mountwarden/mountwarden_flags.h"

#include "common/common_flags.h"

namespace mirafs {
namespace mountwarden {

// The pool map flags below are written "key=number,key=number" with the keys "nevo" and "obx"
// only; a space, a sign, an empty piece or a trailing comma gets the whole set refused rather than
// skipped.
DEFINE_bool(mountwarden_enable_pool_mode, false, "manage fixed daemon pools (FAAS only)");
// Each count must be 1 to kMaxPoolProcessCount (4096); the default asks for 10 slots for each of
// the two combinations.
DEFINE_string(mountwarden_pool_process_counts, "nevo=10,obx=10", "desired managed slots by combination");
// Must be at least 1 for every combination: 0 is refused as out of range here, while 0 passes in
// the two memory maps.
DEFINE_string(mountwarden_pool_affinity_soft_limits, "nevo=300,obx=300", "first-mount and unhealthy-home probing threshold by combination");
DEFINE_uint32(mountwarden_pool_reconcile_sec, 3, "startup record reconciliation window in seconds");
// Digits only, so a unit suffix such as "G" is refused; its keys must be exactly those of the
// process counts.
DEFINE_string(mountwarden_pool_daemon_memory_max_bytes, "nevo=0,obx=0", "systemd MemoryMax bytes by combination; zero means unlimited");
// Any 64-bit value, 0 included, passes parsing; the default is the same for both keys.
DEFINE_string(mountwarden_pool_memory_max_bytes, "nevo=107374182400,obx=107374182400", "aggregate systemd slice MemoryMax bytes by combination; zero means unlimited");
DEFINE_bool(mountwarden_enable_clean_daemon, true, "whether to clean mountkeeper without heartbeat clean_daemon_interval (default true)");
// In milliseconds, unlike the neighbouring intervals, which are in seconds.
DEFINE_int64(mountwarden_cleaned_mountkeeper_residence_time_ms, 3000, "cleaned mountkeeper residence time before wiped from memory(default 3000ms)");
DEFINE_int64(mountwarden_clean_daemon_interval_sec, 5, "clean daemon interval in seconds(default 5s)");
DEFINE_int64(mountwarden_daemon_heartbeat_timeout_sec, 30, "heartbeat timeout seconds (30s)");
DEFINE_int64(mountwarden_empty_mounts_mountkeeper_maximum_survival_time_sec, 300, "destroy time of mountkeeper without mountpoint(default 300s)");
// The help text sets a floor of 1 s, so 0 here does not mean no limit.
DEFINE_int64(mountwarden_script_time_limit_sec, 300, "time limit of a start or stop script in seconds, after which its process group is killed (default 300s, at least 1s)");
DEFINE_bool(mountwarden_enable_heartbeat, true, "whether to send heartbeat to ravik mgr(default true)");
DEFINE_int64(mountwarden_heartbeat_interval_sec, 60, "heartbeat interval time in seconds(default 60s)");
// These two timeouts are int32 seconds, unlike the int64 intervals above.
DEFINE_int32(mountwarden_heartbeat_openapi_conn_timeout_s, 10, "heartbeat openapi connection timeout in seconds");
DEFINE_int32(mountwarden_heartbeat_openapi_request_timeout_s, 10, "heartbeat openapi request timeout in seconds");
DEFINE_string(mountwarden_heartbeat_openapi_endpoint, "", "heartbeat openapi endpoint");
DEFINE_string(mountwarden_heartbeat_openapi_host, "ravik.openapi.zencastack.com", "default openapi host, for send heartbeat to ravik mgr");
DEFINE_string(mountwarden_heartbeat_openapi_kiln_host, "ravik.openapi-kiln.zencastack.com", "default openapi host of kiln, for send heartbeat to ravik mgr");
DEFINE_string(mountwarden_heartbeat_credential_path, "/opt/tmp/quarn/conf/credential.json", "credential file path for send heartbeat to ravik mgr");
DEFINE_bool(mountwarden_enable_metrics, true, "whether to enable metrics (default true)");
DEFINE_bool(mountwarden_enable_kernel_metrics, false, "whether to enable kernel metrics");

// Lets a set-flag request switch kernel metrics without `force`.
static const bool mountwarden_enable_kernel_metrics_validator_registered =
    gflags::RegisterFlagValidator(&FLAGS_mountwarden_enable_kernel_metrics, &pass_validator<bool>);

// These six values are carried to mountkeeper when it starts; the empty strings and 0 are their
// unset defaults.
DEFINE_string(mountwarden_metrics_agent_name, "", "quarn-agent name to preserve when starting mountkeeper");
DEFINE_string(mountwarden_metrics_agent_group, "", "quarn-agent group to preserve when starting mountkeeper");
DEFINE_string(mountwarden_metrics_agent_runtime_tag, "", "quarn-agent runtime tag to preserve when starting mountkeeper");
DEFINE_string(mountwarden_mountkeeper_common_metrics_override_tags, "", "mountkeeper metric tag overrides to preserve when starting mountkeeper");
DEFINE_uint64(mountwarden_mountkeeper_common_metrics_purge_metrics_timeout_ms, 0, "mountkeeper metric inactivity timeout to preserve when starting mountkeeper");
DEFINE_bool(mountwarden_mountkeeper_vhost_user_fast_fail_on_umount, false, "preserve vhost-user fast-fail-on-umount when starting mountkeeper");
DEFINE_int32(mountwarden_kmod_monitor_period_s, 10, "monitor pelk kernel module metrics period in seconds");
DEFINE_bool(mountwarden_kmod_monitor_enable_version_check, true, "whether to enable pelk version check");
// The default of 8000 ms lies inside the allowed range of 1 to 9500 ms.
DEFINE_int32(mountwarden_metrics_scrape_deadline_ms, 8000,
             "deadline in milliseconds for asking every mountkeeper during one prometheus scrape (1 to 9500); "
             "a mountkeeper that misses it is left out of that scrape");
DEFINE_int64(mountwarden_socket_idle_timeout_sec, 60,
             "close a control-socket connection that sends no request and takes no reply for this long; "
             "a request being sent at a pace that would not finish it in time counts as idle; "
             "0 or less never closes one");
// Worked from the help text: with a soft descriptor limit of 1024, half is 512 and the reserve a
// quarter, 256, giving 256 connections; with 8192, half is 4096 and the reserve is capped at 256,
// giving 3840.
DEFINE_int64(mountwarden_socket_max_connections, 0,
             "most control-socket connections held open at once; at the cap a new connection closes the one idle "
             "longest, or is closed itself when none is idle; 0 or less: half the soft descriptor limit at start, "
             "less a reserve of a quarter of that limit but at most 256 descriptors");
DEFINE_int64(mountwarden_mountkeeper_table_max_names, 4096,
             "most mountkeeper names the monitor tracks from heartbeats, and from restart events (at least 1); "
             "a heartbeat of a new name beyond it replaces the name silent longest past the heartbeat timeout, and is "
             "refused only while every name reports within it");

// What peers can make the monitor hold.
DEFINE_int64(mountwarden_scrape_keeper_texts_max_bytes, 256 << 20,
             "most bytes of mountkeeper metrics texts that all prometheus scrapes hold at once (four times a "
             "reply while it is read, then its merged part and share of the answer), buffers kept between "
             "scrapes included; a text beyond what is left is left out of its scrape");
DEFINE_int64(mountwarden_heartbeat_max_mounts_per_mountkeeper, 4096,
             "most mounts one mountkeeper heartbeat may report (at least 1); a heartbeat with more is refused "
             "with 603 and changes nothing");
// 32 << 20 is 33,554,432 bytes (32 MiB) for all mountkeepers together; spread over the default
// 4096 tracked names, that is 8 KiB each.
DEFINE_int64(mountwarden_heartbeat_mount_records_max_bytes, 32 << 20,
             "most bytes the mount records of all mountkeepers may take (reckoned from the reported texts); a "
             "heartbeat whose mounts would take more is refused with 603 and changes nothing");

}  // namespace mountwarden
}  // namespace mirafs
