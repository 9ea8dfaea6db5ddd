/*
 * Defines, with their defaults and help texts, the process-wide flags that common_flags.h
 * declares, so every file including that header reads and sets the same values once gflags has
 * parsed the command line. In the code shown here, common_work_dir feeds GetPersistDir, the two
 * metadata flags shape each token request and the retry window of EcsMeta, and auth_ca_bundle_path
 * names the certificate bundle of every metadata exchange. The unnamed namespace at the end
 * attaches the accept-all validator to the logging library's verbosity and minimum-level flags.
 */
#include "common/common_flags.h"

#include <glog/logging.h>

DEFINE_string(common_conf_dir, "/opt/tmp/quarn/", "the directory for quarn configuration files");
// GetPersistDir looks this flag up by name at each call and appends "shm", so a change made after
// start-up moves the persist folder of later calls; a mount whose options carry persist_dir= does
// not use it.
DEFINE_string(common_work_dir, "/opt/tmp/quarn", "the directory for quarn work files, if not set, will be set to ${FLAGS_common_conf_dir}.");
DEFINE_string(common_deploy_dir, "/opt/quarn/", "the path to quarn deploy directory");
DEFINE_string(common_log_dir, "/var/log/quarn/", "fuse log dir");
DEFINE_int32(common_uds_send_timeout_ms, 1000, "uds connect timeout in ms, -1 for no timeout");
DEFINE_int32(common_uds_recv_timeout_ms, 3000, "uds recv timeout in ms, -1 for no timeout");
DEFINE_int32(common_socket_poller_num, 3, "poller num, default 3");
DEFINE_string(common_mountwarden_uds_path, "", "monitor UDS; empty uses common_work_dir/socket/mountwarden.socket");
DEFINE_int32(common_runtime_monitor_check_interval_ms, 5000, "the interval milliseconds to checker in runtime monitor, default 5000 ms");
DEFINE_bool(common_enable_heartbeat, false, "mountkeeper whether to report heartbeat to mountwarden (default false)");
DEFINE_string(common_region_id, "", "The region ID where the QUARN client is deployed");
DEFINE_string(common_instance_id, "", "The ECS instance_id where the QUARN client is deployed");
DEFINE_string(common_owner_account_id, "", "The Account ID who used QUARN client");
DEFINE_bool(common_client_disable_refresh_ap_auth, false, "whether to disable Carrack SDK access-point auth refresh");
// EcsMeta::Get compares the whole seconds since the last failed fetch with this value: with 30, a
// failure at second 100 makes non-forced misses return "no_data" without any request until second
// 130.
DEFINE_int64(common_ecs_meta_retry_interval_s, 30, "ECS metrics tags get interval in secs");
// Sent in decimal as the token-lifetime header of every token request: 300 goes out as "300".
DEFINE_uint64(common_ecs_meta_token_ttl_s, 300, "ECS metadata token ttl in secs");
DEFINE_bool(common_resource_guard_calc_mode, true, "resource guard use calc mode instead of lookup mode");
DEFINE_int32(common_metrics_mode, 1, "metrics mode, 1: tallyhub + hivelet, 2: prometheus, 3: mode 1 + mode 2");
DEFINE_int32(common_metrics_report_interval_secs, 30, "metrics report interval in secs");
DEFINE_int32(common_metrics_window_size_secs, 30, "metric window size in second for counter and histogram");
DEFINE_bool(common_metrics_enable_logging, false, "whether to enable metrics logging");
DEFINE_bool(common_metrics_sdk_enable_debug_log, false, "whether to enable debug log for metrics sdk");
DEFINE_uint64(common_metrics_purge_metrics_timeout_ms, 7200000, "metrics purge timeout in ms");
DEFINE_string(common_metrics_default_tenant, "default", "default tenant name for tallyhub");
DEFINE_string(common_metrics_customized_tenant, "", "customized metrics tenant for user monitor tallyhub, default same as common_metrics_default_tenant");
DEFINE_string(common_metrics_customized_prefix, "", "customized metrics prefix for user monitor tallyhub");
DEFINE_bool(common_metrics_disable_builtin_metrics, false, "whether to disable buildin metrics for cpu/mem");
DEFINE_bool(common_metrics_histogram_degraded_mode, true, "whether to disable low-priority histogram percentile series");
DEFINE_bool(common_metrics_use_counter_rate, false, "whether to use metrics counter as rate");
DEFINE_string(common_metrics_override_tags, "", "comma-separated metric tag overrides in key=value form; bounded assigns reusable non-negative integer aliases");
DEFINE_bool(common_metrics_hivelet_expire_checker_on, true, "whether to open hivelet expire checker");
DEFINE_uint64(common_metrics_hivelet_series_expire_interval, 7200, "hivelet series expire interval in second");
DEFINE_string(common_metrics_prometheus_listening_endpoint, "metrics.socket", "prometheus metrics endpoint listening host_and_port or uds path with `.socket` suffix");
DEFINE_uint32(common_metrics_prometheus_thread_num, 1, "prometheus endpoint thread num");
DEFINE_uint32(common_metrics_prometheus_request_timeout_ms, 5000, "time in ms a prometheus endpoint client has from its connection to send its whole request head, and the longest it may take no byte of its answer before the answer is cut; 0 is taken as 1");
DEFINE_uint32(common_metrics_prometheus_max_connections, 1024, "most connections the prometheus endpoint holds open at once (0 is taken as 1); never more than a quarter of the soft descriptor limit allows. At the cap a new connection closes the one whose client would hold it longest (a request head still arriving, or an answer its client takes slowly or not at all), or waits to be accepted until one can be closed");
DEFINE_uint32(common_metrics_prometheus_cache_timeout_ms, 1000, "prometheus cache timeout in ms");
DEFINE_string(common_deploy_mode, "default", "The deploy mode of QUARN client, e.g. default, krell, faas");
DEFINE_bool(common_tob_mode, true, "whether to enable tob mode for quarn client");
// Looked up by name inside every metadata exchange rather than once, so each new exchange uses the
// value current at that moment.
DEFINE_string(auth_ca_bundle_path, "/etc/ssl/certs/ca-certificates.crt", "ssl auth ca bundle path");

namespace {

// Lets a set-flag request change the verbosity and the minimum log level
// without `force`.
const bool v_validator_registered = gflags::RegisterFlagValidator(&FLAGS_v, &pass_validator<int>);
// The two booleans exist only so that the registrations run during static initialization, before
// main and so before any command line is parsed; nothing reads them afterwards.
const bool minloglevel_validator_registered =
    gflags::RegisterFlagValidator(&FLAGS_minloglevel, &pass_validator<int>);

}  // namespace
