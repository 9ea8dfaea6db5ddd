// The environment library: one snapshot of the process environment as the
// deployment platforms set it up (container platform, function platform, the
// host service framework, plain host), typed readers of single variables, and
// the host's addresses.
//
// Nothing here fails: an unset or malformed variable reads as the empty
// string, 0 or false. Threads: an Env is not changed after construction, so
// any number of threads may read it; DefaultEnv() and the first IDC() rely on
// the thread-safe initialisation of function-local statics.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kitbase {
namespace env {
namespace v2 {

// Variables of the snapshot, by conversion, in declaration order. STR: string,
// FLAG: GetBoolEnvVar, INT: 32-bit GetIntEnvVar, LONG, LLONG: 64-bit readers.
#define KITBASE_ENV_MAIN_VARS(STR, FLAG, INT, LONG, LLONG)                                                 \
  STR(TRELK_SVK) STR(TRELK_ENV) STR(TRELK_SVK_GROUP) STR(TRELK_PLATFORM_ADDR) STR(TRELK_PORTS)             \
  STR(TRELK_ZONE) STR(TRELK_CLUSTER) STR(TRELK_CONTAINER_NAME) STR(TRELK_HOST_ENV) STR(TRELK_ADDR)         \
  STR(TRELK_PHYSICAL_CLUSTER) STR(TRELK_SVK_OWNER) STR(TRELK_INTERNAL_IDC) STR(TRELK_SERVICE_NAME)         \
  STR(TRELK_STAGE) STR(TRELK_LOGICAL_CLUSTER) FLAG(TRELK_ENABLE_IPV6) FLAG(TRELK_IS_INJECTED)              \
  STR(TRELK_PRIMARY_SVK_IN_SIDECAR) STR(VANTO_HOST_IP) STR(VANTO_HOST_IPV6) STR(SERVICE_LOAD_PATH)         \
  STR(CURRENT_VERSION) STR(RUNTIME_CLASS_NAME) STR(MY_HOST_IP) STR(MY_HOST_IPV6) STR(MY_POD_NAME)          \
  STR(MY_POD_IP) STR(MY_POD_IPV6) STR(SEC_IDENTITY_DIR) STR(SEC_TOKEN_PATH) STR(SERVICE_ENV)               \
  INT(TRELK_INSTANCE_WEIGHT) INT(TRELK_CLUSTER_ID) INT(TRELK_ENABLE_SIDECAR) INT(TRELK_TERMINATION_SECOND) \
  INT(TRELK_PRIMARY_PORT) INT(SD_CONVERGENCE_SECONDS) INT(MY_CPU_REQUEST) INT(MY_CPU_LIMIT) INT(PORT0)     \
  INT(IS_FAAS_ENV)

// The function platform's variables, read only when IS_FAAS_ENV is not 0.
#define KITBASE_ENV_KELPRUN_VARS(STR, FLAG, INT, LONG, LLONG)                                                 \
  INT(_KELPRUN_FUNC_TIMEOUT) INT(_KELPRUN_COLD_START_TIMEOUT) INT(_KELPRUN_INITIALIZER_TIMEOUT)               \
  INT(_KELPRUN_MAX_CONCURRENCY) INT(_KELPRUN_CPU_LIMIT) INT(_KELPRUN_THROTTLE_LOG)                            \
  INT(_KELPRUN_THROTTLE_LOG_BYTES_PER_SEC) STR(_KELPRUN_FUNC_ID) STR(_KELPRUN_POD_NAME) STR(_KELPRUN_RUNTIME) \
  STR(_KELPRUN_POD_IP) STR(_KELPRUN_OWNER) STR(_KELPRUN_SVK) LLONG(_KELPRUN_MEM_LIMIT)

#define KITBASE_ENV_MORE_VARS(STR, FLAG, INT, LONG, LLONG)                                                   \
  LONG(MY_MEM_REQUEST) LONG(MY_MEM_LIMIT) FLAG(TRELK_ENABLE_SIDECAR_INGRESS)                                 \
  FLAG(TRELK_ENABLE_SIDECAR_EGRESS) FLAG(TRELK_ENABLE_MONGO_SIDECAR_EGRESS)                                  \
  FLAG(TRELK_ENABLE_HTTP_SIDECAR_INGRESS) FLAG(TRELK_ENABLE_REDIS_SIDECAR_EGRESS)                            \
  FLAG(TRELK_ENABLE_MYSQL_SIDECAR_EGRESS) FLAG(TRELK_ENABLE_HTTP_SIDECAR_EGRESS) FLAG(TRELK_INSTALL_SIDECAR) \
  FLAG(ENABLE_CONSUL) FLAG(IS_TRELK_DOCKER_ENV) FLAG(IS_DOCKER_ENV) FLAG(IS_CONTAINERD_ENV)                  \
  FLAG(IS_READY_CHECK) FLAG(IS_RUNTIME) FLAG(IS_HOST_NETWORK) FLAG(IS_PROD_RUNTIME) FLAG(ENABLE_KVA_TOKEN)   \
  STR(SERVICE_MESH_MYSQL_ADDR) STR(MESH_EGRESS_PORT)

// The host service framework's variables, read only when ZEPHIL_svk is set.
#define KITBASE_ENV_KEELOS_VARS(STR, FLAG, INT, LONG, LLONG)                                           \
  STR(ZEPHIL_svc) STR(ZEPHIL_cluster) STR(ZEPHIL_dc) STR(SVKMAN_INSTANCE_TYPE) STR(SVKMAN_INSTANCE_ID) \
  STR(LOAD_SERVICE_SVK) STR(SERIVCE_NAME_TO_REGISTER) INT(SERVICE_PORT) FLAG(AFTER_READY_REGISTER)     \
  FLAG(ZEPHIL_forceGenerateSettings)

// Network modes of the container platform.
enum TrelkNetworkMode : int32_t { kInvalid = -1, kBridge = 0, kAutoHost = 1, kHost = 2 };

class Env {
 public:
  // Takes the snapshot.
  Env();
  ~Env();
  Env(const Env&) = default;
  Env& operator=(const Env&) = default;

  // Readers of one variable, read anew on every call.
  static void GetStrEnvVar(const char* name, std::string& out);
  static std::string GetStrEnvVar(const char* name);
  // Base-10, leading blanks and sign accepted, stops at the first other
  // character; 0 when unset or without digits; saturated to the type's range.
  static void GetIntEnvVar(const char* name, int& out);
  static int GetIntEnvVar(const char* name);
  static void GetLongEnvVar(const char* name, long& out);
  static long GetLongEnvVar(const char* name);
  static void GetLongLongEnvVar(const char* name, long long& out);
  static long long GetLongLongEnvVar(const char* name);
  // True for "true" in any case and for "1".
  static void GetBoolEnvVar(const char* name, bool& out);
  static bool GetBoolEnvVar(const char* name);
  static std::string BoolToString(bool value);

  // The host's data centre: RUNTIME_IDC_NAME, else the first line of the
  // data-centre file without spaces; decided once per process.
  std::string IDC() const;
  std::string SVK() const;
  bool InKeelos() const { return keelos_; }
  bool InTrelk() const { return IS_TRELK_DOCKER_ENV; }
  bool IsKiln() const;
  bool IsKilnCN() const;
  bool IsKilnI18n() const;
  bool IsForge() const { return TRELK_HOST_ENV == "forge"; }
  bool IsTesting() const;
  bool IsEdgeEnvironment() const;
  bool IsProduct() const;

  // In HOST network mode the port itself, else its mapped port, -1 when none.
  int GetTrelkMapPort(int port) const;
  std::map<int, int> GetPortsMap() const { return ports_; }
  int32_t network_mode() const { return network_mode_; }
  std::string TrelkNetworkModeString() const;
  // Data-centre name to region name.
  const std::map<std::string, std::string>& datacenter_regions() const { return idc_region_; }

  // Host addresses: the platform's variables first, then the interfaces.
  std::string HostIPV4() const;
  std::string HostIPV6() const;
  std::string IPV4() const;
  std::string IPV6() const;
  std::string HostIP() const;
  std::string IP() const;
  bool HasIPV4() const;
  bool HasIPV6() const;
  bool IsDualStack() const;
  bool IsIPV4Only() const;
  bool IsIPV6Only() const;

  // The process-wide Env, built on first use and kept until exit.
  static const Env& DefaultEnv();
  static void InitDefaultEnv();

#define KITBASE_ENV_STR(name) std::string name;
#define KITBASE_ENV_FLAG(name) bool name = false;
#define KITBASE_ENV_INT(name) int32_t name = 0;
#define KITBASE_ENV_LONG(name) long name = 0;
#define KITBASE_ENV_LLONG(name) long long name = 0;
  KITBASE_ENV_MAIN_VARS(KITBASE_ENV_STR, KITBASE_ENV_FLAG, KITBASE_ENV_INT, KITBASE_ENV_LONG, KITBASE_ENV_LLONG)
  KITBASE_ENV_KELPRUN_VARS(KITBASE_ENV_STR, KITBASE_ENV_FLAG, KITBASE_ENV_INT, KITBASE_ENV_LONG, KITBASE_ENV_LLONG)
  KITBASE_ENV_MORE_VARS(KITBASE_ENV_STR, KITBASE_ENV_FLAG, KITBASE_ENV_INT, KITBASE_ENV_LONG, KITBASE_ENV_LLONG)

 private:
  bool keelos_ = false;  // ZEPHIL_svk is set

 public:
  std::string ZEPHIL_svk;
  KITBASE_ENV_KEELOS_VARS(KITBASE_ENV_STR, KITBASE_ENV_FLAG, KITBASE_ENV_INT, KITBASE_ENV_LONG, KITBASE_ENV_LLONG)
#undef KITBASE_ENV_STR
#undef KITBASE_ENV_FLAG
#undef KITBASE_ENV_INT
#undef KITBASE_ENV_LONG
#undef KITBASE_ENV_LLONG

 private:
  void DecideNetworkMode();
  void FillPorts();
  void FillRegions();

  std::map<std::string, std::string> idc_region_;
  int32_t network_mode_ = kInvalid;
  std::map<int, int> ports_;
};

// The parent-process check of IsProduct: true when `user` is the platform's
// deploy account and the parent's command is "supervise" or "systemd".
bool ProductHost(const std::string* user, const std::string& parent_comm);

// Files read by the library, redirectable for tests (call before first use).
void SetDataCenterFileForTest(const std::string& path);
void SetProcRootForTest(const std::string& path);
// The process's user name as IsProduct sees it, instead of the user database.
void SetProcessUserForTest(const std::string& user);

}  // namespace v2
}  // namespace env
}  // namespace kitbase
