// The settings shared by every daemon of the product, defined at global scope.
#pragma once

#include <gflags/gflags.h>

DECLARE_string(common_conf_dir);
DECLARE_string(common_work_dir);
DECLARE_string(common_deploy_dir);
DECLARE_string(common_log_dir);
DECLARE_int32(common_uds_send_timeout_ms);
DECLARE_int32(common_uds_recv_timeout_ms);
DECLARE_int32(common_socket_poller_num);
DECLARE_string(common_mountwarden_uds_path);
DECLARE_int32(common_runtime_monitor_check_interval_ms);
DECLARE_bool(common_enable_heartbeat);
DECLARE_string(common_region_id);
DECLARE_string(common_instance_id);
DECLARE_string(common_owner_account_id);
DECLARE_bool(common_client_disable_refresh_ap_auth);
DECLARE_int64(common_ecs_meta_retry_interval_s);
DECLARE_uint64(common_ecs_meta_token_ttl_s);
DECLARE_bool(common_resource_guard_calc_mode);
DECLARE_int32(common_metrics_mode);
DECLARE_int32(common_metrics_report_interval_secs);
DECLARE_int32(common_metrics_window_size_secs);
DECLARE_bool(common_metrics_enable_logging);
DECLARE_bool(common_metrics_sdk_enable_debug_log);
DECLARE_uint64(common_metrics_purge_metrics_timeout_ms);
DECLARE_string(common_metrics_default_tenant);
DECLARE_string(common_metrics_customized_tenant);
DECLARE_string(common_metrics_customized_prefix);
DECLARE_bool(common_metrics_disable_builtin_metrics);
DECLARE_bool(common_metrics_histogram_degraded_mode);
DECLARE_bool(common_metrics_use_counter_rate);
DECLARE_string(common_metrics_override_tags);
DECLARE_bool(common_metrics_hivelet_expire_checker_on);
DECLARE_uint64(common_metrics_hivelet_series_expire_interval);
DECLARE_string(common_metrics_prometheus_listening_endpoint);
DECLARE_uint32(common_metrics_prometheus_thread_num);
DECLARE_uint32(common_metrics_prometheus_request_timeout_ms);
DECLARE_uint32(common_metrics_prometheus_max_connections);
DECLARE_uint32(common_metrics_prometheus_cache_timeout_ms);
DECLARE_string(common_deploy_mode);
DECLARE_bool(common_tob_mode);
DECLARE_string(auth_ca_bundle_path);

// A validator that accepts every value. The flag library sets a flag through a
// set-flag request without `force` only when it has a validator, so flags
// meant to be changed at run time register this one.
template <typename T>
bool pass_validator(const char* /*name*/, T /*value*/) {
  return true;
}

// The logging library's own flags that get an always-true validator here.
DECLARE_int32(v);
DECLARE_int32(minloglevel);

