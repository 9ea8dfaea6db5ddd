// Checks the control schema as the library registered it: file identity, every
// message and field (number, label, type, declaration order), reserved numbers
// and names, enumerations, and the generated classes' presence, required-field,
// copy and move behaviour.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "proto/base.h"

namespace mirafs::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptor;
using google::protobuf::util::MessageDifferencer;

// The path the schema is registered under in the generated descriptor pool. SchemaFile looks the
// file up by this exact string, so a different path makes it return null.
constexpr char kFileName[] = "mirafs/src/mirafs/proto/base.proto";
// The package prefix that Qualified puts in front of every table name, giving the full names the
// pool is searched by.
constexpr char kPackage[] = "mirafs.proto";

// Field labels of the expectation table: 'r' required, 'o' optional,
// '*' repeated, 'm' map (a repeated field of a map-entry message).
struct FieldSpec {
  // The wire field number, which need not follow the entry's position: StartMountKeeperReq lists
  // numbers 1 and 4 at indices 0 and 1.
  int number;
  char label;
  const char* type;  // scalar type name, or message/enum name within the package
  const char* name;
  // The expected text of the declared default as FieldDescriptorProto holds it, e.g. "false" for a
  // bool and "0" for a uint64. Null means the field must report no default at all.
  const char* default_value = nullptr;  // only for explicit defaults
};

// The expected shape of one message type: its name and its fields.
struct MessageSpec {
  const char* name;  // name within the package; nested names joined by '.'
  std::vector<FieldSpec> fields;  // in declaration order
};

// Every message type of the schema, top-level ones in declaration order, each
// nested type right after its parent.
const std::vector<MessageSpec>& Messages() {
  // Built once on first call and returned by reference. Its order is checked. Top-level names must
  // follow the file's declaration order, and the whole list must match the pre-order walk of
  // AllMessages. So a new message goes where it is declared, and a nested one goes directly after
  // its parent. The entry messages of map fields, such as MountInfo.EnvsEntry, count as nested
  // types.
  static const std::vector<MessageSpec> kMessages = {
      {"Status", {{1, 'r', "StatusCode", "code"}, {2, 'o', "string", "message"}}},
      {"ResourceQuota", {{1, 'o', "uint64", "cpu"}, {2, 'o', "uint64", "mem"}}},
      {"ResourceCalc", {{1, 'o', "uint64", "mem_shared"}, {2, 'o', "uint64", "mem_exclusive"}}},
      {"ResourceConfig", {{1, '*', "ResourceConfig.Cell", "cells"}}},
      {"ResourceConfig.Cell",
       {{1, 'r', "string", "instance_name"},
        {2, 'r', "string", "tag"},
        {3, 'o', "string", "mount_opts"},
        {4, 'o', "uint32", "mountpoints"},
        {5, 'o', "ResourceQuota", "quota"},
        {6, 'o', "ResourceCalc", "calc"}}},
      {"MountInfo",
       {{1, 'r', "string", "instance_name"},
        {2, 'r', "string", "vip"},
        {3, 'r', "string", "mountpoint"},
        {4, 'o', "string", "opts"},
        {5, 'o', "bool", "reconnect"},
        {6, 'm', "MountInfo.EnvsEntry", "envs"},
        {7, 'o', "string", "trace_id"}}},
      {"MountInfo.EnvsEntry", {{1, 'o', "string", "key"}, {2, 'o', "string", "value"}}},
      {"DaemonInfo",
       {{1, 'r', "uint64", "daemon_id"},
        {2, 'r', "string", "daemon_uuid"},
        {3, 'o', "string", "deploy_mode"}}},
      {"FilesystemInfo",
       {{1, 'o', "string", "mount_id"},
        {2, 'o', "string", "fs_instance_id"},
        {3, 'o', "string", "fs_domain"},
        {4, 'o', "string", "fs_path"},
        {5, 'o', "uint64", "fs_attrcache_id"},
        {6, 'o', "string", "persist_dir"},
        {7, 'o', "uint64", "inflight_read"},
        {8, 'o', "uint64", "inflight_write"},
        {9, 'o', "uint64", "inflight_meta"},
        {10, 'o', "string", "fs_ap_id"},
        {11, 'o', "bool", "snapshot_restored", "false"},
        {12, 'o', "uint64", "snapshot_restore_time_unix_sec"},
        {13, 'o', "uint64", "snapshot_restore_count", "0"}}},
      {"FuseReqInfo",
       {{1, 'r', "string", "opcode"},
        {2, 'r', "uint64", "unique"},
        {3, 'r', "uint32", "slot_id"},
        {4, 'r', "uint64", "start_time"},
        {5, 'r', "uint64", "duration_us"},
        {6, 'o', "string", "stage"},
        {7, 'o', "uint64", "mark_time"},
        {8, 'o', "int32", "get_count"},
        {9, 'o', "int32", "put_count"}}},
      {"FuseInfo",
       {{1, 'r', "string", "fstag"},
        {2, 'r', "uint64", "vduse_bounce_size"},
        {3, 'r', "bool", "mount_done"},
        {4, 'r', "bool", "umounting"},
        {5, 'r', "uint32", "req_num"},
        {6, 'r', "uint64", "current_time"},
        {7, '*', "FuseReqInfo", "req_info"}}},
      {"CarrackTransportStatusInfo",
       {{1, 'o', "uint32", "server_count"},
        {2, '*', "string", "rdma_servers"},
        {3, '*', "string", "tcp_servers"},
        {4, '*', "string", "abnormal_servers"}}},
      {"MountpointInfo",
       {{1, 'r', "MountInfo", "mount_info"},
        {2, 'r', "FilesystemInfo", "fs_info"},
        {3, 'r', "FuseInfo", "fuse_info"},
        {4, 'o', "CarrackTransportStatusInfo", "carrack_transport_status"}}},
      {"FlagInfo",
       {{1, 'r', "string", "flag_name"},
        {2, 'r', "string", "flag_type"},
        {3, 'r', "bool", "has_validator"},
        {4, 'r', "string", "default_value"},
        {5, 'r', "string", "current_value"},
        {6, 'r', "bool", "is_default"},
        {7, 'r', "string", "description"},
        {8, 'o', "string", "filename"}}},
      {"MountReq", {{1, 'r', "MountInfo", "mount_info"}, {2, 'o', "string", "deploy_mode"}}},
      {"StartMountKeeperReq",
       {{1, 'o', "string", "instance_name"}, {4, 'o', "string", "deploy_mode"}}},
      {"UDSResp", {{1, 'r', "Status", "status"}}},
      {"MountKeeperHeartbeatReq",
       {{1, 'r', "string", "instance_name"},
        {2, 'r', "bool", "is_exist_mountpoint"},
        {3, '*', "MountInfo", "mount_info"},
        {4, 'o', "int32", "pid"},
        {5, 'o', "string", "process_name"},
        {6, 'o', "DaemonState", "daemon_state"},
        {7, 'o', "uint64", "generation"}}},
      {"SetDaemonStateReq", {{1, 'r', "DaemonState", "state"}}},
      {"ListMountpointReq", {{1, 'r', "string", "instance_name"}}},
      {"ListMountpointRsp",
       {{1, 'r', "Status", "status"},
        {2, 'r', "DaemonInfo", "daemon_info"},
        {3, '*', "MountInfo", "mount_info"}}},
      {"GetMountpointInfoReq",
       {{1, 'r', "string", "instance_name"}, {2, 'r', "string", "mountpoint"}}},
      {"GetMountpointInfoRsp", {{1, 'r', "Status", "status"}, {2, 'o', "MountpointInfo", "info"}}},
      {"GetFlagReq",
       {{1, 'r', "string", "instance_name"},
        {2, 'r', "string", "flag_name"},
        {3, 'r', "string", "type"}}},
      {"GetFlagRsp", {{1, 'r', "Status", "status"}, {2, '*', "FlagInfo", "flag_info"}}},
      {"SetFlagReq",
       {{1, 'r', "string", "instance_name"},
        {2, 'r', "string", "flag_name"},
        {3, 'r', "string", "flag_value"},
        {4, 'r', "string", "type"},
        {5, 'r', "bool", "force"}}},
      {"BypassCacheReq",
       {{1, 'r', "string", "instance_name"},
        {2, 'r', "string", "mountpoint"},
        {3, 'r', "string", "op"},
        {4, 'o', "BypassStatus", "get_status"},
        {5, 'o', "BypassStatus", "set_status"},
        {6, 'o', "uint64", "keep_status_seconds"}}},
      {"BypassCacheRsp",
       {{1, 'r', "Status", "status"},
        {2, 'o', "BypassStatus", "get_status"},
        {3, 'o', "double", "get_bypass_ratio"},
        {4, 'o', "BypassStatus", "set_status"},
        {5, 'o', "double", "set_bypass_ratio"}}},
      {"GetMetricsReq", {{1, 'r', "string", "instance_name"}}},
      {"GetMetricsRsp", {{1, 'r', "Status", "status"}, {2, 'r', "string", "metrics"}}},
      {"UpdateMountOptReq",
       {{1, 'r', "string", "instance_name"},
        {2, 'r', "string", "mountpoint"},
        {3, 'r', "string", "opt_key"},
        {4, 'r', "string", "opt_value"},
        {5, 'r', "bool", "persist"}}},
      {"MountpointQosConfig",
       {{1, 'o', "bool", "qos_enable"},
        {2, 'o', "uint64", "read_bps"},
        {3, 'o', "uint64", "read_iops"},
        {4, 'o', "uint64", "write_bps"},
        {5, 'o', "uint64", "write_iops"},
        {6, 'o', "uint64", "metadata_read_iops"},
        {7, 'o', "uint64", "metadata_write_iops"},
        {8, 'o', "uint64", "metadata_readdir_iops"},
        {9, 'o', "bool", "disable_data_write"},
        {10, 'o', "bool", "disable_metadata_write"}}},
      {"MountpointQosStatus",
       {{1, 'o', "MountpointQosConfig", "base_config"},
        {2, 'o', "MountpointQosConfig", "effective_config"},
        {3, 'o', "bool", "enabled"},
        {4, 'o', "MountpointQosUpdateSource", "source"},
        {5, 'o', "string", "config_id"},
        {6, 'o', "uint64", "update_time_us"}}},
      {"GetMountpointQosReq",
       {{1, 'r', "string", "instance_name"}, {2, 'r', "string", "mountpoint"}}},
      {"GetMountpointQosRsp",
       {{1, 'r', "Status", "status"}, {2, 'o', "MountpointQosStatus", "qos_status"}}},
      {"GetThreadPoolDebugReq",
       {{1, 'r', "string", "instance_name"}, {2, 'r', "string", "mountpoint"}}},
      {"GetThreadPoolDebugRsp", {{1, 'r', "Status", "status"}, {2, 'o', "string", "debug_info"}}},
      {"UpdateMountpointQosReq",
       {{1, 'r', "string", "instance_name"},
        {2, 'r', "string", "mountpoint"},
        {3, 'r', "MountpointQosConfig", "patch"}}},
      {"SwitchBackendReq",
       {{1, 'r', "string", "instance_name"},
        {2, 'r', "string", "mountpoint"},
        {3, 'r', "string", "vip"},
        {4, 'm', "SwitchBackendReq.OptsEntry", "opts"},
        {5, 'o', "int64", "timeout_ms"}}},
      {"SwitchBackendReq.OptsEntry", {{1, 'o', "string", "key"}, {2, 'o', "string", "value"}}},
      {"ReportMountKeeperEventReq",
       {{1, 'r', "MountKeeperEvent", "event"},
        {2, 'r', "uint32", "mountkeeper_pid"},
        {3, 'r', "string", "instance_name"}}},
      {"ReportQuarnUtilExecMsgReq",
       {{1, 'r', "string", "exec_mode"},
        {2, 'r', "string", "error_code"},
        {3, 'r', "string", "error_msg"}}},
      {"UmountReq", {{1, 'r', "string", "instance_name"}, {2, 'r', "string", "mountpoint"}}},
      {"AcquireDaemonReq",
       {{1, 'o', "string", "client_id"},
        {2, 'o', "string", "mountpoint"},
        {3, 'o', "string", "instance_name"}}},
      {"AcquireDaemonRsp",
       {{1, 'r', "Status", "status"}, {2, 'o', "int32", "pid"}, {3, 'o', "string", "uds_path"}}},
      {"GetDaemonFromMpReq",
       {{1, 'r', "string", "mountpoint"}, {2, 'o', "string", "instance_name"}}},
      {"GetDaemonFromMpRsp", {{1, 'r', "Status", "status"}, {2, 'o', "string", "uds_path"}}},
      {"ReleaseDaemonReq",
       {{1, 'r', "string", "uds_path"},
        {2, 'r', "string", "mountpoint"},
        {3, 'o', "string", "instance_name"}}},
      {"ReleaseDaemonRsp", {{1, 'r', "Status", "status"}}},
      {"PoolStateRsp",
       {{1, 'r', "Status", "status"},
        {2, 'r', "bool", "ready"},
        {3, 'r', "bool", "all_healthy"},
        {4, 'o', "string", "instance_state_json"}}},
      {"MountTraceReportReq",
       {{1, 'o', "string", "trace_id"},
        {2, 'o', "string", "instance_name"},
        {3, 'o', "string", "vip"},
        {4, 'o', "string", "mountpoint"},
        {7, 'o', "string", "ret_code"},
        {8, 'o', "int64", "total_latency_us"},
        {9, 'm', "MountTraceReportReq.PhaseLatencyUsEntry", "phase_latency_us"}}},
      {"MountTraceReportReq.PhaseLatencyUsEntry",
       {{1, 'o', "string", "key"}, {2, 'o', "int64", "value"}}},
      {"LockRecoveryReq",
       {{1, 'r', "string", "instance_name"},
        {2, 'r', "string", "mountpoint"},
        {3, 'r', "string", "op"},
        {4, 'o', "bool", "force"}}},
      {"LockRecoveryRsp",
       {{1, 'r', "Status", "status"},
        {2, '*', "uint64", "pids"},
        {3, 'o', "uint64", "lock_count"},
        {4, 'o', "uint64", "cleaned_lock_count"}}},
      {"UDSMessage",
       {{1, 'r', "UDSMessageType", "message_type"},
        {2, 'o', "MountReq", "mount_req"},
        {3, 'o', "MountKeeperHeartbeatReq", "mountkeeper_heartbeat_req"},
        {4, 'o', "StartMountKeeperReq", "start_mountkeeper_req"},
        {5, 'o', "UDSResp", "resp"},
        {6, 'o', "SetDaemonStateReq", "set_state_req"},
        {7, 'o', "ListMountpointReq", "list_req"},
        {8, 'o', "ListMountpointRsp", "list_rsp"},
        {9, 'o', "GetMountpointInfoReq", "get_mp_req"},
        {10, 'o', "GetMountpointInfoRsp", "get_mp_rsp"},
        {11, 'o', "GetFlagReq", "get_flag_req"},
        {12, 'o', "GetFlagRsp", "get_flag_rsp"},
        {13, 'o', "SetFlagReq", "set_flag_req"},
        {14, 'o', "BypassCacheReq", "bypass_cache_req"},
        {15, 'o', "GetMetricsReq", "get_metrics_req"},
        {16, 'o', "GetMetricsRsp", "get_metrics_rsp"},
        {17, 'o', "BypassCacheRsp", "bypass_cache_rsp"},
        {18, 'o', "UpdateMountOptReq", "update_mount_opt_req"},
        {19, 'o', "ReportMountKeeperEventReq", "report_mountkeeper_event_req"},
        {20, 'o', "ReportQuarnUtilExecMsgReq", "report_quarn_util_exec_msg_req"},
        {21, 'o', "SwitchBackendReq", "switch_backend_req"},
        {25, 'o', "MountTraceReportReq", "mount_trace_report_req"},
        {26, 'o', "LockRecoveryReq", "lock_recovery_req"},
        {27, 'o', "LockRecoveryRsp", "lock_recovery_rsp"},
        {28, 'o', "GetMountpointQosReq", "get_mountpoint_qos_req"},
        {29, 'o', "GetMountpointQosRsp", "get_mountpoint_qos_rsp"},
        {30, 'o', "UpdateMountpointQosReq", "update_mountpoint_qos_req"},
        {31, 'o', "UmountReq", "umount_req"},
        {32, 'o', "GetThreadPoolDebugReq", "get_thread_pool_debug_req"},
        {33, 'o', "GetThreadPoolDebugRsp", "get_thread_pool_debug_rsp"},
        {101, 'o', "AcquireDaemonReq", "acquire_daemon_req"},
        {102, 'o', "AcquireDaemonRsp", "acquire_daemon_rsp"},
        {103, 'o', "GetDaemonFromMpReq", "get_daemon_from_mp_req"},
        {104, 'o', "GetDaemonFromMpRsp", "get_daemon_from_mp_rsp"},
        {105, 'o', "ReleaseDaemonReq", "release_daemon_req"},
        {106, 'o', "ReleaseDaemonRsp", "release_daemon_rsp"},
        {108, 'o', "PoolStateRsp", "pool_state_rsp"}}},
  };
  return kMessages;
}

// The expected reserved numbers and names of one message. Messages absent from Reserved() must
// have none.
struct ReservedSpec {
  const char* message;
  std::vector<std::pair<int, int>> ranges;  // [start, end)
  // Reserved field names in declaration order.
  std::vector<std::string> names;
};

// Ranges are compared element by element. So {{8, 9}, {9, 10}, {10, 11}} means three single-number
// reservations and would not equal one range {8, 11} over the same numbers. Likewise {2, 3}
// reserves only number 2, which leaves 3 unused and unreserved in StartMountKeeperReq.
const std::vector<ReservedSpec>& Reserved() {
  static const std::vector<ReservedSpec> kReserved = {
      {"StartMountKeeperReq", {{2, 3}}, {"mount_opts"}},
      {"MountKeeperHeartbeatReq",
       {{8, 9}, {9, 10}, {10, 11}},
       {"cgroup_memory_current_bytes", "cgroup_memory_limit_bytes", "cgroup_memory_oom_count"}},
      {"PoolStateRsp", {{5, 6}, {6, 7}}, {"cgroup_memory_bytes", "cgroup_memory_unknown_daemons"}},
  };
  return kReserved;
}

// The expected enumeration: its name and its (name, number) pairs.
struct EnumSpec {
  const char* name;
  std::vector<std::pair<const char*, int>> values;  // in declaration order
};

const std::vector<EnumSpec>& Enums() {
  // Paired with the file's enumerations by index, so this order must be the file's declaration
  // order. Each list's first value also matters: FieldDefaultsAreTheFirstDeclaredValue relies on
  // it as the default of fields of that type. That default is 200 (OK) for StatusCode and is 0
  // only for MountpointQosUpdateSource.
  static const std::vector<EnumSpec> kEnums = {
      {"StatusCode",
       {{"OK", 200},
        {"EBADREQ", 400},
        {"ESERVERCLOSED", 493},
        {"ETIMEOUT", 494},
        {"ESEGMENTSTATUS", 495},
        {"EBADSYSTEM", 496},
        {"ENOSEGMENT", 497},
        {"ENORECORD", 498},
        {"ETOOMANYREQUESTS", 499},
        {"EBADSTREAM", 596},
        {"EFENCED", 597},
        {"ENOTSUPPORTED", 598},
        {"EBADVERSION", 599},
        {"EBADDATA", 600},
        {"INVALIDARGUMENT", 601},
        {"INVALIDREMOTEADDR", 602},
        {"RESOURCELIMITED", 603}}},
      {"UDSMessageType",
       {{"MOUNTREQ", 1},
        {"MOUNTKEEPERHEARTBEATREQ", 2},
        {"STARTMOUNTKEEPERREQ", 3},
        {"UDSRESP", 4},
        {"SETDAEMONSTATE", 5},
        {"LISTMOUNTPOINTREQ", 6},
        {"LISTMOUNTPOINTRSP", 7},
        {"GETMOUNTPOINTREQ", 8},
        {"GETMOUNTPOINTRSP", 9},
        {"GETFLAGREQ", 10},
        {"GETFLAGRSP", 11},
        {"SETFLAGREQ", 12},
        {"CHECKMOUNTREQ", 13},
        {"CHECKMOUNTRSP", 14},
        {"BYPASSCACHEREQ", 15},
        {"GETMETRICSREQ", 16},
        {"GETMETRICSRSP", 17},
        {"BYPASSCACHERSP", 18},
        {"UPDATEMOUNTOPTREQ", 19},
        {"REPORTMOUNTKEEPEREVENTREQ", 20},
        {"REPORTQUARNUTILEXECMSG", 21},
        {"GETVERSIONREQ", 22},
        {"REPORTSTOPKMODTRACER", 23},
        {"SWITCHBACKENDREQ", 24},
        {"REPORTMOUNTTRACEREQ", 25},
        {"LOCKRECOVERYREQ", 26},
        {"LOCKRECOVERYRSP", 27},
        {"GETMOUNTPOINTQOSREQ", 28},
        {"GETMOUNTPOINTQOSRSP", 29},
        {"UPDATEMOUNTPOINTQOSREQ", 30},
        {"UMOUNTREQ", 31},
        {"GETTHREADPOOLDEBUGREQ", 32},
        {"GETTHREADPOOLDEBUGRSP", 33},
        {"ACQUIREDAEMONREQ", 101},
        {"ACQUIREDAEMONRSP", 102},
        {"GETDAEMONFROMMPREQ", 103},
        {"GETDAEMONFROMMPRSP", 104},
        {"RELEASEDAEMONREQ", 105},
        {"RELEASEDAEMONRSP", 106},
        {"GETPOOLSTATEREQ", 107},
        {"GETPOOLSTATERSP", 108},
        {"LAST", 600}}},
      {"DaemonState",
       {{"kInit", 1}, {"kRunning", 2}, {"kFrozen", 3}, {"kStopping", 4}, {"kStopped", 5},
        {"kLast", 100}}},
      {"BypassStatus", {{"BYPASS_NONE", 1}, {"BYPASS_PARTIAL", 2}, {"BYPASS_ALL", 3}}},
      {"MountpointQosUpdateSource",
       {{"MOUNTPOINT_QOS_SOURCE_MOUNT_OPTION", 0},
        {"MOUNTPOINT_QOS_SOURCE_CARRACK", 1},
        {"MOUNTPOINT_QOS_SOURCE_MOUNTCTL", 2}}},
      {"MountKeeperEvent", {{"RESTART", 1}}},
  };
  return kEnums;
}

// Looks the file up by path in the pool of descriptors compiled into the binary. Returns null when
// no file has that path.
const FileDescriptor* SchemaFile() {
  return DescriptorPool::generated_pool()->FindFileByName(kFileName);
}

// Builds a full name: "Status" becomes "mirafs.proto.Status" and "ResourceConfig.Cell" becomes
// "mirafs.proto.ResourceConfig.Cell". That second form is why nested names in the tables use '.'.
std::string Qualified(const std::string& name) { return std::string(kPackage) + "." + name; }

// Appends the message and then, recursively, each nested type. This gives a depth-first pre-order
// in which every nested type directly follows its parent.
void CollectMessages(const Descriptor* message, std::vector<const Descriptor*>* out) {
  out->push_back(message);
  for (int i = 0; i < message->nested_type_count(); ++i) {
    CollectMessages(message->nested_type(i), out);
  }
}

// Returns every message type of the schema file: top-level ones in declaration order, with nested
// ones placed after their parents. That is 55 descriptors in the order the Messages() table uses.
std::vector<const Descriptor*> AllMessages() {
  std::vector<const Descriptor*> all;
  const FileDescriptor* file = SchemaFile();
  for (int i = 0; i < file->message_type_count(); ++i) CollectMessages(file->message_type(i), &all);
  return all;
}

// ---------------------------------------------------------------------------
// The registered file.

TEST(SchemaFileTest, IdentityAndContentCounts) {
  const FileDescriptor* file = SchemaFile();
  // An ASSERT rather than an EXPECT, because the checks below dereference the file.
  ASSERT_NE(file, nullptr) << "schema not registered under " << kFileName;
  // Ties the file found by path to the one the compiled UDSMessage class belongs to, so the tables
  // describe the same classes the later tests use.
  EXPECT_EQ(file, UDSMessage::descriptor()->file());
  EXPECT_EQ(file->package(), kPackage);
  // The required labels, explicit defaults and closed enumerations checked below depend on proto2
  // rules.
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // No imports: every message and enum a field refers to lives in this file and package. That is
  // what lets Qualified build each expected type name.
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  // On failure, prints whichever file options are set.
  EXPECT_EQ(file->options().ByteSizeLong(), 0u) << file->options().ShortDebugString();

  // 51 top-level types plus four nested ones (ResourceConfig.Cell and three map entries) give the
  // 55 of the recursive walk.
  EXPECT_EQ(file->message_type_count(), 51);
  EXPECT_EQ(file->enum_type_count(), 6);
  EXPECT_EQ(AllMessages().size(), 55u);
  EXPECT_EQ(UDSMessage::descriptor()->full_name(), "mirafs.proto.UDSMessage");
}

TEST(SchemaFileTest, MessagesAreDeclaredInOrder) {
  const FileDescriptor* file = SchemaFile();
  std::vector<std::string> expected_top;
  for (const MessageSpec& spec : Messages()) {
    // A name without '.' is a top-level type.
    if (std::string(spec.name).find('.') == std::string::npos) expected_top.push_back(spec.name);
  }
  // Confirms the table agrees with the count checked in IdentityAndContentCounts before any names
  // are compared.
  ASSERT_EQ(expected_top.size(), 51u);
  std::vector<std::string> actual_top;
  for (int i = 0; i < file->message_type_count(); ++i) actual_top.push_back(file->message_type(i)->name());
  // Vector equality checks both content and order.
  EXPECT_EQ(actual_top, expected_top);

  // Each nested type sits in its parent, and nothing else is nested.
  std::vector<std::string> expected_all;
  for (const MessageSpec& spec : Messages()) expected_all.push_back(Qualified(spec.name));
  std::vector<std::string> actual_all;
  for (const Descriptor* message : AllMessages()) actual_all.push_back(message->full_name());
  // Fails on a nested type that is missing, extra, or not directly after its parent.
  EXPECT_EQ(actual_all, expected_all);
}

TEST(SchemaFileTest, EveryFieldMatchesTheTable) {
  for (const MessageSpec& spec : Messages()) {
    SCOPED_TRACE(spec.name);
    // The pool is searched by package-qualified name, hence Qualified.
    const Descriptor* message = DescriptorPool::generated_pool()->FindMessageTypeByName(Qualified(spec.name));
    ASSERT_NE(message, nullptr);
    // An ASSERT, so that field(i) below is never called with an index past the message's fields.
    ASSERT_EQ(message->field_count(), static_cast<int>(spec.fields.size()));
    // No oneofs, extensions or message-level enums are allowed. Every enum sits at file level,
    // where ValuesInDeclarationOrder checks it.
    EXPECT_EQ(message->oneof_decl_count(), 0);
    EXPECT_EQ(message->extension_range_count(), 0);
    EXPECT_EQ(message->extension_count(), 0);
    EXPECT_EQ(message->enum_type_count(), 0);

    for (size_t i = 0; i < spec.fields.size(); ++i) {
      const FieldSpec& want = spec.fields[i];
      // field(i) follows declaration order, not number order, which is why the table lists fields
      // as declared.
      const FieldDescriptor* field = message->field(static_cast<int>(i));
      SCOPED_TRACE(want.name);
      EXPECT_EQ(field->name(), want.name);
      EXPECT_EQ(field->number(), want.number);
      switch (want.label) {
        // In proto2 a field is exactly one of required, optional or repeated. A map is a repeated
        // field whose element is a synthesized entry message, so 'm' checks both flags.
        case 'r': EXPECT_TRUE(field->is_required()); break;
        case 'o': EXPECT_TRUE(field->is_optional()); break;
        case '*':
          EXPECT_TRUE(field->is_repeated());
          EXPECT_FALSE(field->is_map());
          break;
        case 'm':
          EXPECT_TRUE(field->is_repeated());
          EXPECT_TRUE(field->is_map());
          break;
        // FAIL is fatal and leaves the whole test, so a bad label in the table stops all remaining
        // checks.
        default: FAIL() << "bad label in table";
      }
      // Message and enum fields are compared by the full name of the type they refer to. Scalars
      // are compared by protobuf's type name, such as "uint64", "string" or "double".
      if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
        EXPECT_EQ(field->message_type()->full_name(), Qualified(want.type));
      } else if (field->type() == FieldDescriptor::TYPE_ENUM) {
        EXPECT_EQ(field->enum_type()->full_name(), Qualified(want.type));
      } else {
        EXPECT_STREQ(field->type_name(), want.type);
      }

      // Nothing but the two explicit defaults, no JSON names, no field options
      // (so the repeated scalars stay unpacked).
      FieldDescriptorProto proto;
      // The textual default is read from the descriptor proto, because the descriptor's own
      // default accessors are typed per field type.
      field->CopyTo(&proto);
      if (want.default_value != nullptr) {
        // has_default_value is true only for a default written in the schema, not for an implicit
        // zero or first enum value.
        EXPECT_TRUE(field->has_default_value());
        EXPECT_EQ(proto.default_value(), want.default_value);
      } else {
        EXPECT_FALSE(field->has_default_value());
      }
      // True only when the schema sets json_name itself.
      EXPECT_FALSE(field->has_json_name());
      EXPECT_EQ(field->options().ByteSizeLong(), 0u);
      // A proto2 repeated scalar is written unpacked unless packed is set. This keeps, for
      // example, LockRecoveryRsp.pids in unpacked wire form.
      EXPECT_FALSE(field->is_packed());
    }
  }
}

TEST(SchemaFileTest, MapEntriesAreTheOnlyMessagesWithOptions) {
  // The synthesized entry types of the schema's three map fields.
  const std::set<std::string> entries = {"mirafs.proto.MountInfo.EnvsEntry",
                                         "mirafs.proto.SwitchBackendReq.OptsEntry",
                                         "mirafs.proto.MountTraceReportReq.PhaseLatencyUsEntry"};
  // Counted from the walk, so an entry type missing from the schema fails the final count even
  // though this set still names it.
  int map_entries = 0;
  for (const Descriptor* message : AllMessages()) {
    SCOPED_TRACE(message->full_name());
    if (entries.count(message->full_name()) != 0) {
      ++map_entries;
      // The compiler marks each synthesized map entry with this option.
      EXPECT_TRUE(message->options().map_entry());
      google::protobuf::MessageOptions only_marker;
      only_marker.set_map_entry(true);
      // Comparing serialized bytes with a message that holds only map_entry rejects any further
      // option on an entry.
      EXPECT_EQ(message->options().SerializeAsString(), only_marker.SerializeAsString());
    } else {
      EXPECT_EQ(message->options().ByteSizeLong(), 0u);
    }
  }
  EXPECT_EQ(map_entries, 3);

  // The entry classes and the nested alias exist under their generated names.
  static_assert(std::is_base_of_v<google::protobuf::Message, MountInfo_EnvsEntry_DoNotUse>);
  static_assert(std::is_base_of_v<google::protobuf::Message, SwitchBackendReq_OptsEntry_DoNotUse>);
  static_assert(
      std::is_base_of_v<google::protobuf::Message, MountTraceReportReq_PhaseLatencyUsEntry_DoNotUse>);
  // The nested-type alias names the same class as the flattened generated name.
  static_assert(std::is_same_v<ResourceConfig::Cell, ResourceConfig_Cell>);
  // The map accessor returns a const reference to a map from string to int64_t, following the
  // entry's key and value fields.
  static_assert(std::is_same_v<decltype(MountTraceReportReq().phase_latency_us()),
                               const google::protobuf::Map<std::string, int64_t>&>);
}

TEST(SchemaFileTest, ReservedNumbersAndNames) {
  std::set<std::string> with_reserved;
  for (const ReservedSpec& spec : Reserved()) {
    SCOPED_TRACE(spec.message);
    // Collected so the second loop can skip the messages checked here.
    with_reserved.insert(Qualified(spec.message));
    const Descriptor* message =
        DescriptorPool::generated_pool()->FindMessageTypeByName(Qualified(spec.message));
    ASSERT_NE(message, nullptr);
    std::vector<std::pair<int, int>> ranges;
    for (int i = 0; i < message->reserved_range_count(); ++i) {
      // start and end as the descriptor stores them, with end exclusive, matching the table's
      // pairs.
      ranges.emplace_back(message->reserved_range(i)->start, message->reserved_range(i)->end);
    }
    // The order and the splitting of ranges must match exactly.
    EXPECT_EQ(ranges, spec.ranges);
    std::vector<std::string> names;
    for (int i = 0; i < message->reserved_name_count(); ++i) names.push_back(message->reserved_name(i));
    EXPECT_EQ(names, spec.names);
  }
  // Every other message, nested ones included, must reserve nothing.
  for (const Descriptor* message : AllMessages()) {
    if (with_reserved.count(message->full_name()) != 0) continue;
    EXPECT_EQ(message->reserved_range_count(), 0) << message->full_name();
    EXPECT_EQ(message->reserved_name_count(), 0) << message->full_name();
  }
  // UDSMessage leaves its gaps (22-24, 34-100, 107) free, not reserved.
  EXPECT_EQ(UDSMessage::descriptor()->FindFieldByNumber(107), nullptr);
  // FindFieldByNumber returns null for an unused number. The enum UDSMessageType does declare 22
  // (GETVERSIONREQ) and 107 (GETPOOLSTATEREQ), so envelope field numbers and message type numbers
  // do not correspond one to one.
  EXPECT_EQ(UDSMessage::descriptor()->FindFieldByNumber(22), nullptr);
}

// ---------------------------------------------------------------------------
// Enumerations.

TEST(SchemaEnumTest, ValuesInDeclarationOrder) {
  const FileDescriptor* file = SchemaFile();
  // An ASSERT, so that enum_type(e) below stays in range.
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(Enums().size()));
  for (size_t e = 0; e < Enums().size(); ++e) {
    const EnumSpec& spec = Enums()[e];
    // Paired by index, so the table's order must be the file's.
    const EnumDescriptor* type = file->enum_type(static_cast<int>(e));
    SCOPED_TRACE(spec.name);
    EXPECT_EQ(type->name(), spec.name);
    EXPECT_EQ(type->options().ByteSizeLong(), 0u);
    // An ASSERT, so that value(v) below stays in range.
    ASSERT_EQ(type->value_count(), static_cast<int>(spec.values.size()));
    for (size_t v = 0; v < spec.values.size(); ++v) {
      EXPECT_EQ(type->value(static_cast<int>(v))->name(), spec.values[v].first);
      EXPECT_EQ(type->value(static_cast<int>(v))->number(), spec.values[v].second);
    }
  }
}

TEST(SchemaEnumTest, ValidityTestsAcceptExactlyTheDeclaredValues) {
  // Pairs each enumeration's descriptor with its generated validity function. Wrapping them in
  // std::function lets one loop cover all six.
  const std::vector<std::pair<const EnumDescriptor*, std::function<bool(int)>>> checks = {
      {StatusCode_descriptor(), StatusCode_IsValid},
      {UDSMessageType_descriptor(), UDSMessageType_IsValid},
      {DaemonState_descriptor(), DaemonState_IsValid},
      {BypassStatus_descriptor(), BypassStatus_IsValid},
      {MountpointQosUpdateSource_descriptor(), MountpointQosUpdateSource_IsValid},
      {MountKeeperEvent_descriptor(), MountKeeperEvent_IsValid},
  };
  for (const auto& [type, is_valid] : checks) {
    // The range -2 to 700 covers every declared number (the largest is 603) plus negatives, zero
    // and every gap. For each number, IsValid must agree with whether the descriptor declares it.
    // For example, StatusCode 500 is neither valid nor declared.
    for (int n = -2; n <= 700; ++n) {
      EXPECT_EQ(is_valid(n), type->FindValueByNumber(n) != nullptr) << type->name() << " " << n;
    }
  }

  // One hand-picked number and the validity it must have.
  struct Edge {
    std::function<bool(int)> is_valid;
    int value;
    bool valid;
  };
  // Picks both sides of each gap so that a regression shows up as a named value. UDSMessageType is
  // valid at 33, 101, 108 and 600 but not at 34, 100, 109 or 599. DaemonState accepts 100 (kLast)
  // but not 6.
  const std::vector<Edge> edges = {
      {StatusCode_IsValid, 493, true},       {StatusCode_IsValid, 603, true},
      {StatusCode_IsValid, 401, false},      {StatusCode_IsValid, 500, false},
      {StatusCode_IsValid, 604, false},      {UDSMessageType_IsValid, 33, true},
      {UDSMessageType_IsValid, 101, true},   {UDSMessageType_IsValid, 108, true},
      {UDSMessageType_IsValid, 600, true},   {UDSMessageType_IsValid, 0, false},
      {UDSMessageType_IsValid, 34, false},   {UDSMessageType_IsValid, 100, false},
      {UDSMessageType_IsValid, 109, false},  {UDSMessageType_IsValid, 599, false},
      {DaemonState_IsValid, 100, true},      {DaemonState_IsValid, 0, false},
      {DaemonState_IsValid, 6, false},       {BypassStatus_IsValid, 0, false},
      {BypassStatus_IsValid, 4, false},      {MountpointQosUpdateSource_IsValid, 0, true},
      {MountpointQosUpdateSource_IsValid, 3, false}, {MountKeeperEvent_IsValid, 1, true},
      {MountKeeperEvent_IsValid, 0, false},
  };
  for (const Edge& edge : edges) EXPECT_EQ(edge.is_valid(edge.value), edge.valid) << edge.value;
}

TEST(SchemaEnumTest, FieldDefaultsAreTheFirstDeclaredValue) {
  // A proto2 enum field without a written default reads as its first declared value, so an unset
  // StatusCode gives OK (200), not 0.
  EXPECT_EQ(Status().code(), OK);
  EXPECT_EQ(UDSMessage().message_type(), MOUNTREQ);
  EXPECT_EQ(SetDaemonStateReq().state(), kInit);
  EXPECT_EQ(MountKeeperHeartbeatReq().daemon_state(), kInit);
  EXPECT_EQ(BypassCacheReq().get_status(), BYPASS_NONE);
  // The only enumeration here whose first declared value is 0.
  EXPECT_EQ(MountpointQosStatus().source(), MOUNTPOINT_QOS_SOURCE_MOUNT_OPTION);
  EXPECT_EQ(ReportMountKeeperEventReq().event(), RESTART);
}

TEST(SchemaEnumTest, StatusCodeNameLookup) {
  // Lookup by number returns the value descriptor with the schema's name.
  EXPECT_EQ(StatusCode_descriptor()->FindValueByNumber(494)->name(), "ETIMEOUT");
  EXPECT_EQ(StatusCode_Name(OK), "OK");
  EXPECT_EQ(StatusCode_Name(INVALIDARGUMENT), "INVALIDARGUMENT");
  // 201 is not a declared StatusCode, so neither this lookup nor the next one finds a name.
  EXPECT_EQ(StatusCode_descriptor()->FindValueByNumber(201), nullptr);
  EXPECT_EQ(StatusCode_Name(static_cast<StatusCode>(201)), "");
  StatusCode parsed = OK;
  // Parsing by name writes the matching value and returns true; an unknown name returns false.
  EXPECT_TRUE(StatusCode_Parse("EFENCED", &parsed));
  EXPECT_EQ(parsed, EFENCED);
  EXPECT_FALSE(StatusCode_Parse("NOSUCHCODE", &parsed));
}

// ---------------------------------------------------------------------------
// Generated classes.

TEST(SchemaPresenceTest, RequiredEnumNeedsExplicitSet) {
  UDSMessage envelope;
  // The getter returns the default even while the field is absent, so only has_message_type tells
  // presence.
  EXPECT_EQ(envelope.message_type(), MOUNTREQ);
  EXPECT_FALSE(envelope.has_message_type());
  // message_type is required, so reading its default does not make the message initialized.
  EXPECT_FALSE(envelope.IsInitialized());
  // Lists the paths of the missing required fields.
  EXPECT_EQ(envelope.InitializationErrorString(), "message_type");
  // Setting the value the getter already returned still records presence, and presence is what
  // initialization needs.
  envelope.set_message_type(MOUNTREQ);
  EXPECT_TRUE(envelope.has_message_type());
  EXPECT_TRUE(envelope.IsInitialized());

  Status status;
  EXPECT_EQ(status.code(), OK);
  EXPECT_FALSE(status.IsInitialized());
  // No field is present yet, so the partial serialization writes nothing.
  EXPECT_EQ(status.SerializePartialAsString(), "");
  status.set_code(OK);
  EXPECT_TRUE(status.has_code());
  EXPECT_TRUE(status.IsInitialized());
  // A code set to its default is still written: field 1, varint 200.
  EXPECT_EQ(status.SerializeAsString(), std::string("\x08\xc8\x01", 3));

  // An empty message text is present; an unset one is not.
  EXPECT_FALSE(status.has_message());
  status.set_message("");
  EXPECT_TRUE(status.has_message());
  status.clear_message();
  EXPECT_FALSE(status.has_message());

  // Optional scalars: present once set, even to their zero value.
  MountInfo mount;
  EXPECT_FALSE(mount.has_reconnect());
  mount.set_reconnect(false);
  EXPECT_TRUE(mount.has_reconnect());
  // Every FilesystemInfo field is optional, so an empty one is initialized.
  FilesystemInfo fs;
  EXPECT_TRUE(fs.IsInitialized());
  // Explicit defaults are read back without making the fields present.
  EXPECT_FALSE(fs.snapshot_restored());
  EXPECT_EQ(fs.snapshot_restore_count(), 0u);
  // Unset fields are not written, whether or not they have a declared default.
  EXPECT_EQ(fs.ByteSizeLong(), 0u);
}

// Sets exactly MountInfo's three required fields, so the result is initialized while its optional
// fields stay absent.
MountInfo CompleteMount(const std::string& mountpoint) {
  MountInfo mount;
  mount.set_instance_name("nevo");
  mount.set_vip("10.0.0.1:/share");
  mount.set_mountpoint(mountpoint);
  return mount;
}

// Sets all six required scalars of FuseInfo, several of them to zero or false. Presence, not
// value, satisfies the requirement, and req_info stays empty.
FuseInfo CompleteFuse() {
  FuseInfo fuse;
  fuse.set_fstag("tag");
  fuse.set_vduse_bounce_size(0);
  fuse.set_mount_done(true);
  fuse.set_umounting(false);
  fuse.set_req_num(0);
  fuse.set_current_time(1);
  return fuse;
}

TEST(SchemaPresenceTest, RequiredFieldsAcrossNestedMessages) {
  // One way to fill the envelope's bodies, and the error string expected afterwards.
  struct Case {
    const char* what;
    std::function<void(UDSMessage*)> fill;
    const char* missing;  // InitializationErrorString(); empty when initialized
  };
  // Each case shows either how a missing required field deep inside a body appears in the
  // envelope's path-qualified error string, or that a present but empty body is accepted.
  const std::vector<Case> cases = {
      {"envelope only", [](UDSMessage*) {}, ""},
      {"resp without status", [](UDSMessage* m) { m->mutable_resp(); }, "resp.status"},
      {"status without code", [](UDSMessage* m) { m->mutable_resp()->mutable_status()->set_message("x"); },
       "resp.status.code"},
      {"heartbeat with one incomplete mount",
       [](UDSMessage* m) {
         // The first mount is complete, but the second has only instance_name. So the expected
         // string names index 1 and lists each missing field in declaration order, joined by ", ".
         auto* hb = m->mutable_mountkeeper_heartbeat_req();
         hb->set_instance_name("nevo");
         hb->set_is_exist_mountpoint(true);
         *hb->add_mount_info() = CompleteMount("/mnt/a");
         hb->add_mount_info()->set_instance_name("nevo");
       },
       "mountkeeper_heartbeat_req.mount_info[1].vip, mountkeeper_heartbeat_req.mount_info[1].mountpoint"},
      {"heartbeat without is_exist_mountpoint",
       [](UDSMessage* m) { m->mutable_mountkeeper_heartbeat_req()->set_instance_name("nevo"); },
       "mountkeeper_heartbeat_req.is_exist_mountpoint"},
      {"mount with empty vip",
       [](UDSMessage* m) {
         *m->mutable_mount_req()->mutable_mount_info() = CompleteMount("/mnt/a");
         // A required string set to an empty value is still present, so this case is initialized.
         m->mutable_mount_req()->mutable_mount_info()->set_vip("");
       },
       ""},
      {"listing without daemon_info",
       [](UDSMessage* m) { m->mutable_list_rsp()->mutable_status()->set_code(OK); }, "list_rsp.daemon_info"},
      {"listing with incomplete daemon_info",
       [](UDSMessage* m) {
         m->mutable_list_rsp()->mutable_status()->set_code(OK);
         // A partly filled required sub-message reports its own missing field under
         // list_rsp.daemon_info.
         m->mutable_list_rsp()->mutable_daemon_info()->set_daemon_id(42);
       },
       "list_rsp.daemon_info.daemon_uuid"},
      {"mountpoint info with empty fs_info",
       [](UDSMessage* m) {
         auto* rsp = m->mutable_get_mp_rsp();
         rsp->mutable_status()->set_code(OK);
         *rsp->mutable_info()->mutable_mount_info() = CompleteMount("/mnt/a");
         // Creating fs_info is enough, because FilesystemInfo has only optional fields.
         rsp->mutable_info()->mutable_fs_info();
         *rsp->mutable_info()->mutable_fuse_info() = CompleteFuse();
       },
       ""},
      {"fuse request without duration",
       [](UDSMessage* m) {
         auto* rsp = m->mutable_get_mp_rsp();
         rsp->mutable_status()->set_code(OK);
         *rsp->mutable_info()->mutable_mount_info() = CompleteMount("/mnt/a");
         rsp->mutable_info()->mutable_fs_info();
         *rsp->mutable_info()->mutable_fuse_info() = CompleteFuse();
         FuseReqInfo* req = rsp->mutable_info()->mutable_fuse_info()->add_req_info();
         req->set_opcode("READ");
         req->set_unique(1);
         req->set_slot_id(0);
         // Sets four of the five required FuseReqInfo fields. duration_us is left out and is
         // reported with the repeated index [0].
         req->set_start_time(5);
       },
       "get_mp_rsp.info.fuse_info.req_info[0].duration_us"},
      {"qos update with empty patch",
       [](UDSMessage* m) {
         auto* req = m->mutable_update_mountpoint_qos_req();
         req->set_instance_name("nevo");
         req->set_mountpoint("/mnt/a");
         // Creating the patch marks it present. MountpointQosConfig has no required fields, so the
         // empty patch passes.
         req->mutable_patch();
       },
       ""},
      {"qos update without patch",
       [](UDSMessage* m) {
         auto* req = m->mutable_update_mountpoint_qos_req();
         req->set_instance_name("nevo");
         // Without mutable_patch, the required patch stays absent.
         req->set_mountpoint("/mnt/a");
       },
       "update_mountpoint_qos_req.patch"},
      {"set flag without force",
       [](UDSMessage* m) {
         auto* req = m->mutable_set_flag_req();
         req->set_instance_name("");
         req->set_flag_name("v");
         req->set_flag_value("1");
         // Empty strings count as set, so force is the only missing field.
         req->set_type("");
       },
       "set_flag_req.force"},
      {"pool state without all_healthy",
       [](UDSMessage* m) {
         m->mutable_pool_state_rsp()->mutable_status()->set_code(OK);
         // ready is present even though it is false; all_healthy was never set.
         m->mutable_pool_state_rsp()->set_ready(false);
       },
       "pool_state_rsp.all_healthy"},
      {"bodies without required fields",
       [](UDSMessage* m) {
         m->mutable_start_mountkeeper_req();
         m->mutable_acquire_daemon_req();
         // These three bodies have only optional fields, so creating them empty keeps the envelope
         // initialized.
         m->mutable_mount_trace_report_req();
       },
       ""},
      {"restart report with pid 0",
       [](UDSMessage* m) {
         auto* report = m->mutable_report_mountkeeper_event_req();
         report->set_event(RESTART);
         // A zero pid still counts as set.
         report->set_mountkeeper_pid(0);
         report->set_instance_name("nevo");
       },
       ""},
      {"lock recovery reply without code",
       [](UDSMessage* m) { m->mutable_lock_recovery_rsp()->mutable_status(); },
       "lock_recovery_rsp.status.code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UDSMessage envelope;
    // The envelope's own required field is set in every case, so any missing path comes from a
    // body. The type does not have to match the body.
    envelope.set_message_type(UDSRESP);
    c.fill(&envelope);
    EXPECT_EQ(envelope.InitializationErrorString(), c.missing);
    // IsInitialized holds exactly when no path is listed.
    EXPECT_EQ(envelope.IsInitialized(), std::string(c.missing).empty());

    // The strict parse refuses what the partial parse accepts.
    const std::string wire = envelope.SerializePartialAsString();
    UDSMessage strict;
    UDSMessage partial;
    {
      // Silences the error that the strict parse logs when required fields are missing.
      google::protobuf::LogSilencer quiet;  // the refusal is expected here
      // The strict parse returns false exactly when the parsed result lacks a required field.
      EXPECT_EQ(strict.ParseFromString(wire), envelope.IsInitialized());
    }
    // The partial parse accepts the same bytes in every case and rebuilds a message equal to the
    // original.
    EXPECT_TRUE(partial.ParsePartialFromString(wire));
    EXPECT_TRUE(MessageDifferencer::Equals(partial, envelope));
  }

  ResourceConfig config;
  EXPECT_TRUE(config.IsInitialized());
  ResourceConfig::Cell* cell = config.add_cells();
  cell->set_instance_name("nevo");
  // A required field inside a repeated element is reported with the element's index.
  EXPECT_EQ(config.InitializationErrorString(), "cells[0].tag");
  cell->set_tag("default");
  // Creating the optional quota and calc adds no requirement, since ResourceQuota and ResourceCalc
  // have only optional fields.
  cell->mutable_quota();
  cell->mutable_calc();
  EXPECT_TRUE(config.IsInitialized());
}

TEST(SchemaClassTest, CopyFromItselfLeavesTheMessageUnchanged) {
  UDSMessage envelope;
  // CHECKMOUNTRSP has no body of its own. The envelope carries unrelated bodies, because only the
  // self-copy matters here.
  envelope.set_message_type(CHECKMOUNTRSP);
  envelope.mutable_resp()->mutable_status()->set_code(RESOURCELIMITED);
  envelope.mutable_resp()->mutable_status()->set_message("no room");
  MountInfo* mount = envelope.mutable_mount_req()->mutable_mount_info();
  *mount = CompleteMount("/mnt/a");
  (*mount->mutable_envs())["A"] = "1";
  (*mount->mutable_envs())["B"] = "2";
  // A snapshot taken before the self-copy, to compare against.
  const UDSMessage before = envelope;

  // Copying a message from itself must keep every field, the two map entries included.
  envelope.CopyFrom(envelope);
  EXPECT_TRUE(MessageDifferencer::Equals(envelope, before));
  EXPECT_EQ(envelope.mount_req().mount_info().envs().size(), 2u);

  ResourceQuota quota;
  quota.set_mem(1 << 20);
  // The same check on a flat message: mem stays present and cpu stays absent. 1 << 20 is 1048576.
  quota.CopyFrom(quota);
  EXPECT_TRUE(quota.has_mem());
  EXPECT_FALSE(quota.has_cpu());
  EXPECT_EQ(quota.mem(), 1u << 20);
}

TEST(SchemaClassTest, MoveConstructionEmptiesTheSource) {
  UDSMessage source;
  source.set_message_type(ACQUIREDAEMONRSP);
  source.mutable_acquire_daemon_rsp()->mutable_status()->set_code(OK);
  source.mutable_acquire_daemon_rsp()->set_pid(1234);
  source.mutable_acquire_daemon_rsp()->set_uds_path("/tmp/a.socket");
  const UDSMessage original = source;

  // The target must hold everything the source held.
  UDSMessage target(std::move(source));
  EXPECT_TRUE(MessageDifferencer::Equals(target, original));
  // The moved-from message is deliberately inspected: it must be empty.
  EXPECT_FALSE(source.has_message_type());  // NOLINT(bugprone-use-after-move)
  // The getter is back to the unset default.
  EXPECT_EQ(source.message_type(), MOUNTREQ);
  EXPECT_FALSE(source.has_acquire_daemon_rsp());
  // Nothing is left to serialize.
  EXPECT_EQ(source.ByteSizeLong(), 0u);

  // Move assignment exchanges: the source ends up with the target's content.
  UDSMessage other;
  other.set_message_type(GETVERSIONREQ);
  other = std::move(target);
  EXPECT_TRUE(MessageDifferencer::Equals(other, original));
  // target now holds what other had: the GETVERSIONREQ type and no body.
  EXPECT_TRUE(target.has_message_type());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(target.message_type(), GETVERSIONREQ);
  EXPECT_FALSE(target.has_acquire_daemon_rsp());

  MountReq left;
  MountReq right;
  *left.mutable_mount_info() = CompleteMount("/mnt/l");
  right.set_deploy_mode("krell");
  // Swap exchanges the whole contents, including each field's presence.
  left.Swap(&right);
  EXPECT_FALSE(left.has_mount_info());
  EXPECT_EQ(left.deploy_mode(), "krell");
  EXPECT_EQ(right.mount_info().mountpoint(), "/mnt/l");
}

TEST(SchemaClassTest, MergeReplacesMapEntriesAndAppendsRepeated) {
  MountInfo target = CompleteMount("/mnt/a");
  (*target.mutable_envs())["A"] = "0";
  (*target.mutable_envs())["B"] = "2";
  MountInfo source;
  (*source.mutable_envs())["A"] = "1";
  // Merging a map overwrites keys present in the source and keeps the rest. A goes from "0" to "1"
  // and B stays "2", so two entries remain.
  target.MergeFrom(source);
  EXPECT_EQ(target.envs().size(), 2u);
  EXPECT_EQ(target.envs().at("A"), "1");
  EXPECT_EQ(target.envs().at("B"), "2");

  MountpointQosConfig base;
  base.set_read_bps(10);
  base.set_write_bps(20);
  MountpointQosConfig patch;
  patch.set_write_bps(30);
  patch.set_qos_enable(false);
  // Each field present in the patch overwrites the target and the others keep their values:
  // read_bps stays 10 and write_bps becomes 30.
  base.MergeFrom(patch);
  EXPECT_EQ(base.read_bps(), 10u);
  EXPECT_EQ(base.write_bps(), 30u);
  // qos_enable was set to false in the patch, and presence rather than value decides that it is
  // merged.
  EXPECT_TRUE(base.has_qos_enable());
  // A field absent on both sides stays absent.
  EXPECT_FALSE(base.has_read_iops());

  LockRecoveryRsp pids;
  pids.add_pids(3);
  LockRecoveryRsp more;
  more.add_pids(1);
  // Repeated values are appended in order, not sorted or deduplicated: [3] then [1] gives [3, 1].
  pids.MergeFrom(more);
  ASSERT_EQ(pids.pids_size(), 2);
  EXPECT_EQ(pids.pids(0), 3u);
  EXPECT_EQ(pids.pids(1), 1u);
}

TEST(SchemaClassTest, UndeclaredEnumNumbersStayUnknown) {
  // Field 4 of BypassCacheReq (get_status) and of MountpointQosStatus (source)
  // carrying a number their enumeration does not declare.
  struct Case {
    // Held through the base Message type so one loop can parse both message kinds.
    google::protobuf::Message* message;
    std::string wire;
    // Captures the typed message by reference, since presence needs the generated accessor.
    std::function<bool()> has_field;
  };
  BypassCacheReq bypass_zero;
  BypassCacheReq bypass_four;
  MountpointQosStatus qos;
  const std::vector<Case> cases = {
      {&bypass_zero, std::string("\x20\x00", 2), [&] { return bypass_zero.has_get_status(); }},
      {&bypass_four, std::string("\x20\x04", 2), [&] { return bypass_four.has_get_status(); }},
      {&qos, std::string("\x20\x03", 2), [&] { return qos.has_source(); }},
  };
  for (const Case& c : cases) {
    // Parsing succeeds even though the number is not a declared value.
    ASSERT_TRUE(c.message->ParsePartialFromString(c.wire));
    // Proto2 enumerations are closed: an undeclared number is kept as an unknown field, so the
    // typed field stays absent.
    EXPECT_FALSE(c.has_field());
    // The unknown field is written back, reproducing the input bytes exactly.
    EXPECT_EQ(c.message->SerializePartialAsString(), c.wire);
  }
  // Because the field is absent, the getter returns the first declared value.
  EXPECT_EQ(bypass_four.get_status(), BYPASS_NONE);
}

}  // namespace
}  // namespace mirafs::proto
