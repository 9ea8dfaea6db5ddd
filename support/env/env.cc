// The environment snapshot, its variable readers and its host addresses.
#include "support/env/env.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/env/host_ip.h"
#include "support/env/region_table.h"

namespace kitbase {
namespace env {
namespace v2 {

namespace {

// The platform's deploy account, under which production services run.
constexpr const char* kDeployAccount = "deploy";
// Reads the process environment into an Env snapshot and answers questions about deployment,
// network mode, ports and host addresses from it. The constructor reads ZEPHIL_svk and IS_FAAS_ENV
// first because they decide which extra variable lists are read; each list entry names both the
// variable and the member it fills. Outside a keelos environment it then derives the network mode,
// the port map and the data-centre-to-region map. DefaultEnv builds one process-wide snapshot on
// first use; IDC() caches separately, while IsTesting, IsEdgeEnvironment and IsProduct also read
// the live environment or /proc.
constexpr size_t kPasswdBufferBytes = 16384;
// Room for a numbered port variable's name and its terminator.
constexpr size_t kPortVarBytes = 8;

std::string& DataCenterFile() {
  static auto* path = new std::string("/opt/tmp/consul_agent/datacenter");
  return *path;
}

std::string& ProcRoot() {
  static auto* path = new std::string("/proc");
  return *path;
}

// Leading decimal number of `text` (leading blanks and a sign accepted),
// saturated to the long long range; 0 when there is no digit.
long long LeadingNumber(const char* text) { return std::strtoll(text, nullptr, 10); }

// The same number cut to its low 32 bits, as a narrowing to int does.
int NarrowToInt(long long n) { return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(n))); }

// Leading decimal number of the variable; 0 when unset.
long long ReadNumber(const char* name) {
  const char* v = std::getenv(name);
  // An unset or empty variable gives 0; "12abc" reads as 12 and "abc" as 0.
  return v == nullptr ? 0 : LeadingNumber(v);
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // A missing or unreadable file gives ""; getline drops the line end.
  if (in) std::getline(in, line);
  return line;
}

std::string ComputeIDC() {
  const char* name = std::getenv("RUNTIME_IDC_NAME");
  if (name != nullptr && *name != '\0') return name;
  std::string line = FirstLine(DataCenterFile());
  std::string idc;
  for (char c : line) {
    // Only spaces are removed, anywhere in the line: " kiln " becomes "kiln", while a tab stays.
    if (c != ' ') idc += c;
  }
  return idc;
}

std::string*& UserForTest() {
  static std::string* user = nullptr;
  // Null until SetProcessUserForTest stores a user; from then on ProcessUser skips the passwd
  // lookup.
  return user;
}

// The user name of the process, or false when it has none.
bool ProcessUser(std::string* user) {
  if (UserForTest() != nullptr) {
    *user = *UserForTest();
    return true;
  }
  std::vector<char> buf(kPasswdBufferBytes);
  passwd pw{};
  passwd* found = nullptr;
  errno = 0;
  const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // A nonzero rc covers lookup errors, including an entry too large for kPasswdBufferBytes; found
  // stays null when the uid has no entry.
  if (rc != 0 || found == nullptr) return false;
  *user = found->pw_name;
  return true;
}

}  // namespace

// Takes effect only before the first IDC() call, which caches its answer for the process.
void SetDataCenterFileForTest(const std::string& path) { DataCenterFile() = path; }
void SetProcRootForTest(const std::string& path) { ProcRoot() = path; }
void SetProcessUserForTest(const std::string& user) { UserForTest() = new std::string(user); }

void Env::GetStrEnvVar(const char* name, std::string& out) {
  const char* v = std::getenv(name);
  // An unset variable and one set to "" both give "".
  out = v == nullptr ? std::string() : std::string(v);
}

std::string Env::GetStrEnvVar(const char* name) {
  std::string out;
  GetStrEnvVar(name, out);
  return out;
}

// "4294967297" reads as 4294967297 and narrows to 1, since only the low 32 bits remain.
void Env::GetIntEnvVar(const char* name, int& out) { out = NarrowToInt(ReadNumber(name)); }

int Env::GetIntEnvVar(const char* name) {
  int out = 0;
  GetIntEnvVar(name, out);
  return out;
}

void Env::GetLongEnvVar(const char* name, long& out) { out = static_cast<long>(ReadNumber(name)); }

long Env::GetLongEnvVar(const char* name) {
  long out = 0;
  GetLongEnvVar(name, out);
  return out;
}

void Env::GetLongLongEnvVar(const char* name, long long& out) { out = ReadNumber(name); }

long long Env::GetLongLongEnvVar(const char* name) {
  long long out = 0;
  GetLongLongEnvVar(name, out);
  return out;
}

void Env::GetBoolEnvVar(const char* name, bool& out) {
  const char* v = std::getenv(name);
  // Only "1", or "true" in any letter case, counts; "yes", "01" and "true " are false.
  out = v != nullptr && (::strcasecmp(v, "true") == 0 || std::string(v) == "1");
}

bool Env::GetBoolEnvVar(const char* name) {
  bool out = false;
  GetBoolEnvVar(name, out);
  return out;
}

std::string Env::BoolToString(bool value) { return value ? "True" : "False"; }

// KITBASE_READ_STR(MY_HOST_IP) expands to GetStrEnvVar("MY_HOST_IP", MY_HOST_IP); with its
// semicolon, so the lists need none.
#define KITBASE_READ_STR(name) GetStrEnvVar(#name, name);
#define KITBASE_READ_FLAG(name) GetBoolEnvVar(#name, name);
#define KITBASE_READ_INT(name) name = GetIntEnvVar(#name);
#define KITBASE_READ_LONG(name) GetLongEnvVar(#name, name);
#define KITBASE_READ_LLONG(name) GetLongLongEnvVar(#name, name);

Env::Env() {
  GetStrEnvVar("ZEPHIL_svk", ZEPHIL_svk);
  // Read before the keelos list because a non-empty value gates it.
  keelos_ = !ZEPHIL_svk.empty();
  if (keelos_) {
    KITBASE_ENV_KEELOS_VARS(KITBASE_READ_STR, KITBASE_READ_FLAG, KITBASE_READ_INT, KITBASE_READ_LONG,
                            KITBASE_READ_LLONG)
  }
  IS_FAAS_ENV = GetIntEnvVar("IS_FAAS_ENV");
  if (IS_FAAS_ENV != 0) {
    KITBASE_ENV_KELPRUN_VARS(KITBASE_READ_STR, KITBASE_READ_FLAG, KITBASE_READ_INT, KITBASE_READ_LONG,
                             KITBASE_READ_LLONG)
  }
  KITBASE_ENV_MAIN_VARS(KITBASE_READ_STR, KITBASE_READ_FLAG, KITBASE_READ_INT, KITBASE_READ_LONG, KITBASE_READ_LLONG)
  KITBASE_ENV_MORE_VARS(KITBASE_READ_STR, KITBASE_READ_FLAG, KITBASE_READ_INT, KITBASE_READ_LONG, KITBASE_READ_LLONG)
  if (keelos_) return;
  // Reached only outside a keelos environment; there ports_ and idc_region_ stay empty.
  DecideNetworkMode();
  FillPorts();
  FillRegions();
}

#undef KITBASE_READ_STR
#undef KITBASE_READ_FLAG
#undef KITBASE_READ_INT
#undef KITBASE_READ_LONG
#undef KITBASE_READ_LLONG

Env::~Env() = default;

void Env::DecideNetworkMode() {
  // The first matching rule wins, and with none network_mode_ keeps its prior value. MY_HOST_IP,
  // VANTO_HOST_IP and MY_POD_IP all equal gives kHost; a MY_POD_IP differing from MY_HOST_IP gives
  // kBridge.
  if (IS_HOST_NETWORK) {
    network_mode_ = kAutoHost;
  } else if (!MY_HOST_IP.empty() && MY_HOST_IP == VANTO_HOST_IP && MY_HOST_IP == MY_POD_IP) {
    network_mode_ = kHost;
  } else if (!MY_HOST_IPV6.empty() && MY_HOST_IPV6 == VANTO_HOST_IPV6 && MY_HOST_IPV6 == MY_POD_IPV6) {
    network_mode_ = kHost;
  } else if (!MY_POD_IP.empty() && MY_POD_IP != MY_HOST_IP) {
    network_mode_ = kBridge;
  } else if (!MY_POD_IPV6.empty() && MY_POD_IPV6 != MY_HOST_IPV6) {
    network_mode_ = kBridge;
  }
}

// Token i of TRELK_PORTS (split at spaces only) maps to the value of PORT<i>;
// the variable name is cut to seven characters, as the platform writes it.
void Env::FillPorts() {
  size_t index = 0;
  size_t pos = 0;
  while (pos < TRELK_PORTS.size()) {
    if (TRELK_PORTS[pos] == ' ') {
      ++pos;
      continue;
    }
    const size_t end = std::min(TRELK_PORTS.find(' ', pos), TRELK_PORTS.size());
    const std::string token = TRELK_PORTS.substr(pos, end - pos);
    pos = end;
    char var[kPortVarBytes];
    // index counts every token: for TRELK_PORTS "8080 9090" with only PORT1 set, 9090 maps to
    // PORT1's value and 8080 is left out.
    std::snprintf(var, sizeof var, "PORT%zu", index++);
    if (std::getenv(var) == nullptr) continue;
    // A token without leading digits keys port 0; a repeated token keeps the last value.
    ports_[NarrowToInt(LeadingNumber(token.c_str()))] = GetIntEnvVar(var);
  }
}

void Env::FillRegions() {
  std::map<std::string, const RegionEntry*> by_name;
  // A region listed twice keeps its last entry.
  for (const RegionEntry& r : RegionTable()) by_name[r.region] = &r;
  for (const auto& entry : by_name) {
    // Regions are walked in name order, so a data centre under several regions ends mapped to the
    // one whose name sorts last.
    for (const std::string& dc : entry.second->datacenters) idc_region_[dc] = entry.first;
  }
}

std::string Env::IDC() const {
  // Decided once per process and never destroyed.
  static const std::string* idc = new std::string(ComputeIDC());
  return *idc;
}

std::string Env::SVK() const {
  if (!LOAD_SERVICE_SVK.empty()) return LOAD_SERVICE_SVK;
  return keelos_ ? ZEPHIL_svk : TRELK_SVK;
}

bool Env::IsKiln() const {
  const std::string idc = IDC();
  // Exact comparison with the cached IDC; any other case or extra character gives false.
  return idc == "kiln" || idc == "kilni18n";
}

bool Env::IsKilnCN() const { return IDC() == "kiln"; }
bool Env::IsKilnI18n() const { return IDC() == "kilni18n"; }

bool Env::IsTesting() const {
  const char* v = std::getenv("TESTING_PREFIX");
  // Read from the live environment on each call, not from the snapshot.
  return v != nullptr && ::strcasecmp(v, "offline") == 0;
}

bool Env::IsEdgeEnvironment() const {
  const char* v = std::getenv("IS_EDGE_ENVIRONMENT");
  return v != nullptr && std::string(v) == "1";
}

bool ProductHost(const std::string* user, const std::string& parent_comm) {
  // comm arrives without its line end, since FirstLine drops it.
  if (user == nullptr || *user != kDeployAccount) return false;
  return parent_comm == "supervise" || parent_comm == "systemd";
}

bool Env::IsProduct() const {
  // Testing and kiln rule out production before IS_PROD_RUNTIME is looked at.
  if (IsTesting() || IsKiln()) return false;
  if (IS_PROD_RUNTIME || !SERVICE_ENV.empty()) return true;
  std::string user;
  if (!ProcessUser(&user)) return false;
  // An unreadable comm file gives "" and so false.
  const std::string comm = FirstLine(ProcRoot() + "/" + std::to_string(::getppid()) + "/comm");
  return ProductHost(&user, comm);
}

int Env::GetTrelkMapPort(int port) const {
  // In host mode ports pass through; otherwise a port missing from ports_ gives -1.
  if (network_mode_ == kHost) return port;
  const auto it = ports_.find(port);
  return it == ports_.end() ? -1 : it->second;
}

std::string Env::TrelkNetworkModeString() const {
  switch (network_mode_) {
    case kInvalid:
      return "INVALID";
    case kBridge:
      return "BRIDGE";
    case kAutoHost:
      return "AUTOHOST";
    case kHost:
      return "HOST";
    default:
      return "";
  }
}

std::string Env::HostIPV4() const {
  // Keelos host address, then trelk pod address, then MY_HOST_IP, and only then get_host_ip.
  if (InKeelos() && !VANTO_HOST_IP.empty()) return VANTO_HOST_IP;
  if (InTrelk() && !MY_POD_IP.empty()) return MY_POD_IP;
  if (!MY_HOST_IP.empty()) return MY_HOST_IP;
  return get_host_ip(kIPV4);
}

std::string Env::HostIPV6() const {
  if (InKeelos() && !VANTO_HOST_IPV6.empty()) return VANTO_HOST_IPV6;
  if (InTrelk() && !MY_POD_IPV6.empty()) return MY_POD_IPV6;
  if (!MY_HOST_IPV6.empty()) return MY_HOST_IPV6;
  return get_host_ip(kIPV6);
}

std::string Env::IPV4() const { return HostIPV4(); }
std::string Env::IPV6() const { return HostIPV6(); }

std::string Env::HostIP() const {
  std::string v4 = HostIPV4();
  // IPv6 is asked for only when no IPv4 address is found.
  return v4.empty() ? HostIPV6() : v4;
}

std::string Env::IP() const { return HostIP(); }
// Each call redoes the HostIPV4 lookup; the checks below repeat both lookups.
bool Env::HasIPV4() const { return !HostIPV4().empty(); }
bool Env::HasIPV6() const { return !HostIPV6().empty(); }
bool Env::IsDualStack() const { return HasIPV4() && HasIPV6(); }
bool Env::IsIPV4Only() const { return HasIPV4() && !HasIPV6(); }
bool Env::IsIPV6Only() const { return !HasIPV4() && HasIPV6(); }

const Env& Env::DefaultEnv() {
  // Never destroyed: the metrics SDK may ask during shutdown.
  static const Env* env = new Env();
  return *env;
}

// The function-local static makes concurrent first calls build the snapshot once.
void Env::InitDefaultEnv() { static_cast<void>(DefaultEnv()); }

}  // namespace v2
}  // namespace env
}  // namespace kitbase
