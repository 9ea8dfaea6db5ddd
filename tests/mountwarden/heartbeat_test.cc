/*
 * Unit tests of HeartBeat, which gathers mountkeepers' mount records and reports them, signed, to
 * an HTTPS management API. Static helpers are tested on their own: credential file parsing, the
 * host list and region rule, filesystem info from volume addresses, option masking and byte
 * reckoning. Records go in through UpdateMountInfo and are read back from
 * SerializeHeartbeatReqBody, whose JSON is compared exactly. The HeartbeatReport fixture points
 * global flags at a loopback HTTPS server with a test CA before SendHeartBeatToRAVIK, Start and
 * Stop run. Tests that change flags hold a FlagSaver, so each flag returns to its value
 * afterwards.
 */
#include "mountwarden/heartbeat.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gflags/gflags.h>
#include <nlohmann/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/common_flags.h"
#include "common/ecs_meta.h"
#include "common/metrics/metric_tags.h"
#include "mountwarden/monitor_metrics.h"
#include "mountwarden/mountwarden_flags.h"
#include "tests/support/http_server/no_metadata_service.h"
#include "tests/support/http_server/signature_check.h"
#include "tests/support/http_server/test_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace mountwarden {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::SizeIs;
using testing_support::LogCapture;
using testing_support::RecordedRequest;
using testing_support::TempDir;
using testing_support::TestCertificates;
using testing_support::TestHttpServer;
using testing_support::TestReply;
using testing_support::WriteFile;

// The expiration is a string here; the credential test shows that a file without it logs null.
constexpr char kCredentials[] =
    R"({"access_key":"AK-TEST","secret_key":"SK-SECRET-VALUE","token":"TOKEN-SECRET-VALUE","expiration":"2030-01-01"})";

// The report interval is read once per process; metadata look-ups go to a
// closed loopback port.
class HeartbeatEnvironment : public testing_support::NoMetadataServiceEnvironment {
 public:
  void SetUp() override {
    // With 60 seconds between reports, a Start followed by Stop sees only the stop's report and no
    // timed one.
    FLAGS_mountwarden_heartbeat_interval_sec = 60;
    NoMetadataServiceEnvironment::SetUp();
  }
};
// Registered during static initialisation, so gtest runs this SetUp before the first test.
testing::Environment* const kEnvironment = testing::AddGlobalTestEnvironment(new HeartbeatEnvironment);

QuarnInfo Info(const std::string& deploy_type) {
  // The body tests below show this version, account 1000, instance i-test, kernel 5.10 and cluster
  // c-1 with node n-1 coming out of these fields.
  return QuarnInfo{"1.2.3", deploy_type, "r", "1000", "i-test", "5.10", "c-1", "n-1"};
}

// Builds a list from (kind, vip, mountpoint, opts) tuples. An empty opts leaves the field unset,
// so mounts without options are covered.
google::protobuf::RepeatedPtrField<proto::MountInfo> Mounts(
    std::initializer_list<std::tuple<std::string, std::string, std::string, std::string>> items) {
  google::protobuf::RepeatedPtrField<proto::MountInfo> out;
  for (const auto& [kind, vip, mountpoint, opts] : items) {
    auto* m = out.Add();
    m->set_instance_name(kind);
    m->set_vip(vip);
    m->set_mountpoint(mountpoint);
    if (!opts.empty()) m->set_opts(opts);
  }
  return out;
}

constexpr char kNevoVip[] = "ap-1.fs-9.r.nevo.example.com.cn:/sub";

// Hands `mounts` to `hb` as one keeper's heartbeat would; they must fit.
void Record(HeartBeat& hb, const std::string& instance_name,
            const google::protobuf::RepeatedPtrField<proto::MountInfo>& mounts, const std::string& process_name) {
  // An empty refusal in the outcome means the list was recorded.
  EXPECT_EQ(hb.UpdateMountInfo(instance_name, mounts, process_name).refusal, "");
}
// Three credential options among one-access-point fields, used to check masking in both body and
// logs.
constexpr char kSecretOpts[] =
    "rw,one_access_point_id=oap-1,access_key_id=AKSECRET,secret_access_key=SKSECRET,security_token=TSECRET,"
    "one_access_point_version=v2";

// Every failure case must return 22 with all three strings empty and log its reason exactly once.
// No captured line may show the secret value written into the file.
TEST(HeartbeatCredentials, FailureCasesNeverLogTheFile) {
  TempDir dir;
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file; "fifo": a FIFO
    std::string log;
  };
  const Case cases[] = {
      {"missing file", nullptr, " errno 2"},
      {"FIFO", "fifo", "HeartBeat::GetCredentialInfo failed to parse "},
      {"not JSON", "{\"access_key\":\"SK-SECRET-VALUE\"", "HeartBeat::GetCredentialInfo failed to parse "},
      {"array", R"(["SK-SECRET-VALUE"])", "creds_json missing access_key, secret_key or token"},
      {"member missing", R"({"access_key":"a","secret_key":"SK-SECRET-VALUE"})", "missing or invalid: token"},
      {"member not a string", R"({"access_key":1,"secret_key":"SK-SECRET-VALUE","token":"t"})",
       "missing or invalid: access_key"},
      {"token with a line break", R"({"access_key":"a","secret_key":"SK-SECRET-VALUE","token":"t\r\nX: y"})",
       "missing or invalid: token"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / ("cred" + std::to_string(n++) + ".json");
    // A FIFO that nobody writes to would block a plain read. It must instead fail as unparsable.
    if (c.content != nullptr && std::string(c.content) == "fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (c.content != nullptr) {
      WriteFile(path, c.content);
    }
    LogCapture logs;
    const auto [rc, ak, sk, token] = HeartBeat::GetCredentialInfo(path.string());
    EXPECT_EQ(rc, 22);
    EXPECT_EQ(ak + sk + token, "");
    EXPECT_EQ(logs.Count(c.log), 1u);
    for (const auto& [severity, line] : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr("SK-SECRET-VALUE")));
  }
  LogCapture logs;
  // An empty path fails with 22 before any file is opened, and it logs its own line.
  EXPECT_EQ(std::get<0>(HeartBeat::GetCredentialInfo("")), 22);
  EXPECT_EQ(logs.Count("HeartBeat::GetCredentialInfo failed to parse empty credential_path"), 1u);

  // An empty token is accepted; a missing expiration is logged as null.
  WriteFile(dir / "ok.json", R"({"access_key":"a","secret_key":"s","token":""})");
  const auto ok = HeartBeat::GetCredentialInfo((dir / "ok.json").string());
  EXPECT_EQ(ok, std::make_tuple(0, std::string("a"), std::string("s"), std::string("")));
  EXPECT_EQ(logs.Count(", expiration: null"), 1u);
}

TEST(HeartbeatHosts, HostListAndRegionRule) {
  // The saver restores the two host flags set below when the test ends.
  gflags::FlagSaver saver;
  FLAGS_mountwarden_heartbeat_openapi_host = "last.example";
  FLAGS_mountwarden_heartbeat_openapi_kiln_host = "kiln-last.example";
  // An ordinary region gives two hosts built from it, followed by the flag host.
  EXPECT_THAT(HeartBeat::OpenAPIHosts("cn-east-1"),
              ElementsAre("ravik.cn-east-1.openapi.zencastack.com", "ravik.cn-east-1.openapi.zencastack-inc.com",
                          "last.example"));
  // The test region gives one built host, followed by the kiln flag host.
  EXPECT_THAT(HeartBeat::OpenAPIHosts("cn-kiln"),
              ElementsAre("ravik.cn-kiln.openapi-kiln.zencastack.com", "kiln-last.example"));
  // "kiln-test-1" also gets the two-host list. "-kiln", with nothing before the dash, falls back
  // to the three-host ordinary list.
  EXPECT_THAT(HeartBeat::OpenAPIHosts("kiln-test-1"), SizeIs(2));
  EXPECT_THAT(HeartBeat::OpenAPIHosts("-kiln"), SizeIs(3)) << "nothing before the dash is no test region";

  struct Case {
    const char* region;
    bool valid;
  };
  // Besides the empty string, an underscore, upper case, dots with a slash and a trailing newline
  // each make a region invalid.
  for (const Case& c : {Case{"cn-east-1", true}, Case{"no_data", false}, Case{"", false}, Case{"CN", false},
                        Case{"a.evil.com/x", false}, Case{"r\n", false}}) {
    SCOPED_TRACE(c.region);
    EXPECT_EQ(HeartBeat::IsValidRegion(c.region), c.valid);
  }
}

TEST(HeartbeatMounts, FilesystemInfoFromVolumeAddresses) {
  struct Case {
    const char* what;
    std::string kind, vip;
    int code;
    std::string resource, accesspoint, subpath;
  };
  // Each case gives the return code, resource, access point and sub-path. For example, kNevoVip
  // splits into seven dot labels: the second, fs-9, becomes nevo-fs-9, the first, ap-1, becomes
  // the access point, and the text after the colon, /sub, becomes the sub-path. A nas path gets a
  // leading slash and defaults to "/". An obx address is a bucket with at most one colon.
  const Case cases[] = {
      {"pelmo is skipped", "obx", "/pelmo/b", 38, "", "", ""},
      {"bucket", "obx", "bucket-a", 0, "bucket-a", "", ""},
      {"bucket and path", "obx", "bucket-a:/p", 0, "bucket-a", "", "/p"},
      {"two colons", "obx", "b:c:d", 22, "", "", ""},
      {"empty address", "obx", "", 22, "", "", ""},
      {"nas domain", "nas", "fs-1.ap-2.nas.keskfs.io:data", 0, "fs-1.ap-2", "fs-1.ap-2.nas.keskfs.io", "/data"},
      {"nas without path", "nas", "fs-1.ap-2.nas.keskfs.io", 0, "fs-1.ap-2", "fs-1.ap-2.nas.keskfs.io", "/"},
      {"nas empty", "nas", "", 22, "", "", ""},
      {"nevo", "nevo", kNevoVip, 0, "nevo-fs-9", "ap-1", "/sub"},
      {"dovan without path", "dovan", "a.b.c.d.e.f.g", 0, "dovan-b", "a", ""},
      {"nevo with six labels", "nevo", "a.b.c.d.e.f", 22, "", "", ""},
      {"unknown kind of seven labels", "hdfs", "a.b.c.d.e.f.g", 22, "", "", ""},
      {"unknown kind of three labels", "hdfs", "a.b.c", 22, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HeartBeat::GetFilesystemInfo(c.kind, c.vip),
              std::make_tuple(c.code, c.resource, c.accesspoint, c.subpath));
  }
}

TEST(HeartbeatMounts, OptionsAreReadAndCredentialsMasked) {
  std::map<std::string, std::string> out;
  // Entries split on commas, and a key ends at its first '=', so a=b=c keeps b=c as the value. A
  // bare rw maps to an empty string.
  HeartBeat::GetComplianceOpts("a=b=c,rw,access_key_id=SECRET", out);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"a", "b=c"}, {"access_key_id", "***"}, {"rw", ""}}));
  out.clear();
  // The later x=3 overwrites x=1, and the empty entry between commas yields the key "".
  HeartBeat::GetComplianceOpts("x=1,,y=2,x=3", out);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"", ""}, {"x", "3"}, {"y", "2"}}));
  // Keys in any case and with blanks around them still carry credentials.
  out.clear();
  HeartBeat::GetComplianceOpts("access_key_id = AK1 , secret_access_key=SK2&security_token=ST3,Security_Token=ST4",
                               out);
  // The '&' does not split an entry, so security_token=ST3 is part of the masked value of
  // secret_access_key. Keys keep their blanks and case as written.
  EXPECT_EQ(out, (std::map<std::string, std::string>{
                     {"access_key_id ", "***"}, {" secret_access_key", "***"}, {"Security_Token", "***"}}));
  // The last one_access_point_id wins. The empty entry and the bare x are ignored.
  EXPECT_EQ(HeartBeat::GetOneAccessPointInfo("one_access_point_id=a,,x,one_access_point_version=v,one_access_point_id=b"),
            std::make_pair(std::string("b"), std::string("v")));
}

TEST(HeartbeatMounts, EachKeeperReplacesItsOwnRecords) {
  HeartBeat hb(Info("default"));
  // The second mount's address has only six labels, so it is dropped while /mnt/a is kept.
  Record(hb, "nevo", Mounts({{"nevo", kNevoVip, "/mnt/a", ""}, {"nevo", "a.b.c.d.e.f", "/mnt/bad", ""}}), "p1");
  // The same instance name under another process name is another keeper, so /mnt/a stays beside
  // /mnt/b.
  Record(hb, "nevo", Mounts({{"nevo", "x.fs-2.c.d.e.f.g", "/mnt/b", ""}}), "p2");
  EXPECT_THAT(hb.SerializeHeartbeatReqBody(), HasSubstr("/mnt/a"));
  EXPECT_THAT(hb.SerializeHeartbeatReqBody(), Not(HasSubstr("/mnt/bad")));
  EXPECT_THAT(hb.SerializeHeartbeatReqBody(), HasSubstr("/mnt/b"));

  // The same mount reported again is stored once; an empty list removes all
  // of that keeper's records and leaves the other keeper's alone.
  Record(hb, "nevo", Mounts({{"nevo", kNevoVip, "/mnt/a", ""}}), "p1");
  const std::string body = hb.SerializeHeartbeatReqBody();
  // find and rfind agree only when the mountpoint appears exactly once.
  EXPECT_EQ(body.find("/mnt/a"), body.rfind("/mnt/a"));
  Record(hb, "nevo", Mounts({}), "p1");
  EXPECT_THAT(hb.SerializeHeartbeatReqBody(), Not(HasSubstr("/mnt/a")));
  EXPECT_THAT(hb.SerializeHeartbeatReqBody(), HasSubstr("/mnt/b"));
}

// A heartbeat can report thousands of mounts the records cannot use: the
// lines about them stay a few per interval, not one per mount.
TEST(HeartbeatMounts, LinesAboutBadMountsAreBounded) {
  constexpr int kBad = 1000;
  HeartBeat hb(Info("default"));
  google::protobuf::RepeatedPtrField<proto::MountInfo> mounts;
  // Alternating nevo addresses with two colons and nas texts that are no address, so each mount
  // fails.
  for (int i = 0; i < kBad; ++i) {
    auto* m = mounts.Add();
    m->set_instance_name(i % 2 == 0 ? "nevo" : "nas");
    m->set_vip(i % 2 == 0 ? "a:b:c" : "not a nas address");
    m->set_mountpoint("/mnt/" + std::to_string(i));
  }
  LogCapture log;
  Record(hb, "nevo", mounts, "p");
  // Every one was bad (none recorded), and each would have been two lines.
  EXPECT_THAT(hb.SerializeHeartbeatReqBody(), Not(HasSubstr("/mnt/")));
  const size_t lines = log.Count("Invalid volume info", google::GLOG_ERROR) +
                       log.Count("Failed to get filesystem info", google::GLOG_ERROR);
  // Several intervals may pass on a slow machine; a line per mount never.
  EXPECT_LT(lines, static_cast<size_t>(kBad) / 10);
}

// A keeper's mount list beyond its bounds (mounts per heartbeat, bytes of
// all keepers' records) is refused and leaves every record as it was; a
// keeper may always shrink its own list.
TEST(HeartbeatMounts, MountListsOverTheirBoundsAreRefusedAndChangeNothing) {
  gflags::FlagSaver saver;
  const auto one = Mounts({{"nevo", kNevoVip, "/mnt/one", "rw"}});
  const auto two = Mounts({{"nevo", kNevoVip, "/mnt/two-a", "rw"}, {"nevo", kNevoVip, "/mnt/two-b", "rw"}});
  const auto three = Mounts({{"nevo", kNevoVip, "/mnt/three-a", "rw"},
                             {"nevo", kNevoVip, "/mnt/three-b", "rw"},
                             {"nevo", kNevoVip, "/mnt/three-c", "rw"}});
  const auto none = Mounts({});
  // Reckoned for a keeper name of the same length as k2, so these sizes match what k2's lists
  // would cost.
  const int64_t one_bytes = static_cast<int64_t>(HeartBeat::ReckonMountBytes("k2", one, "p"));
  const int64_t two_bytes = static_cast<int64_t>(HeartBeat::ReckonMountBytes("k2", two, "p"));
  ASSERT_GT(two_bytes, one_bytes);
  EXPECT_EQ(HeartBeat::ReckonMountBytes("k2", none, "p"), 0u);
  struct Case {
    const char* what;
    int64_t max_mounts, max_bytes;
    const google::protobuf::RepeatedPtrField<proto::MountInfo>* mounts;  // from keeper k2
    std::string refusal;  // expected in the outcome; empty: recorded
    std::string shown;    // a mountpoint the records show afterwards
  };
  // Keeper k1 holds one mount and k2 one before each case.
  const Case cases[] = {
      {"within both bounds", 2, one_bytes + two_bytes, &two, "", "/mnt/two-b"},
      {"more mounts than a heartbeat may report", 2, 1 << 30, &three, "too many mounts: a heartbeat may report at most 2",
       "/mnt/one"},
      {"records of all keepers over the byte bound", 8, one_bytes + two_bytes - 1, &two,
       "mount list too large: the mount records of all mountkeepers take at most", "/mnt/one"},
      {"a count bound of 0 is taken as 1", 0, 1 << 30, &one, "", "/mnt/one"},
      {"an emptied list fits a bound the records are over", 8, 1, &none, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeartBeat hb(Info("default"));
    // Generous bounds while k1 and k2 are recorded; the case's bounds apply only to k2's new list.
    FLAGS_mountwarden_heartbeat_max_mounts_per_mountkeeper = 8;
    FLAGS_mountwarden_heartbeat_mount_records_max_bytes = 1 << 30;
    Record(hb, "k1", one, "p");
    Record(hb, "k2", one, "p");
    FLAGS_mountwarden_heartbeat_max_mounts_per_mountkeeper = c.max_mounts;
    FLAGS_mountwarden_heartbeat_mount_records_max_bytes = c.max_bytes;
    LogCapture logs;
    const std::string before = hb.SerializeHeartbeatReqBody();
    const auto outcome = hb.UpdateMountInfo("k2", *c.mounts, "p");
    const std::string after = hb.SerializeHeartbeatReqBody();
    EXPECT_THAT(outcome.forgotten, testing::IsEmpty());
    if (c.refusal.empty()) {
      EXPECT_EQ(outcome.refusal, "");
    } else {
      EXPECT_THAT(outcome.refusal, HasSubstr(c.refusal));
      EXPECT_THAT(logs.Count("Refused mount list of mountkeeper k2 process p: " + outcome.refusal), 1u);
      // A refusal leaves the serialized body byte for byte as before.
      EXPECT_EQ(after, before);
    }
    if (!c.shown.empty()) {
      EXPECT_THAT(after, HasSubstr(c.shown));
    }
    // k1 keeps its record in every case, refused or not.
    EXPECT_THAT(after, HasSubstr("/mnt/one"));  // k1's record
  }
}

// What a record copies of a mount's texts is what the reckoning counts: the
// address three times (resource, access point and sub-path come from it),
// the options twice (the option map and the one-access-point fields), the
// mountpoint and both names once, and an allowance per option.
TEST(HeartbeatMounts, ReckoningCountsEachTextAsOftenAsARecordCopiesIt) {
  const std::string pad(1000, 'x');
  const auto reckon = [](const std::string& instance_name, const std::string& vip, const std::string& mountpoint,
                         const std::string& opts, const std::string& process_name) {
    return static_cast<int64_t>(
        HeartBeat::ReckonMountBytes(instance_name, Mounts({{"nevo", vip, mountpoint, opts}}), process_name));
  };
  // Each case below pads one text with 1000 bytes and expects the reckoning to grow by 1000 times
  // the number of copies a record holds.
  const int64_t base = reckon("k", kNevoVip, "/mnt/a", "rw", "p");
  const struct {
    const char* what;
    int64_t bytes;
    int64_t grows_by;
  } cases[] = {
      {"a longer address", reckon("k", kNevoVip + pad, "/mnt/a", "rw", "p"), 3000},
      {"a longer mountpoint", reckon("k", kNevoVip, "/mnt/a" + pad, "rw", "p"), 1000},
      {"longer options", reckon("k", kNevoVip, "/mnt/a", "rw" + pad, "p"), 2000},
      {"a longer instance name", reckon("k" + pad, kNevoVip, "/mnt/a", "rw", "p"), 1000},
      {"a longer process name", reckon("k", kNevoVip, "/mnt/a", "rw", "p" + pad), 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.bytes - base, c.grows_by);
  }
  // Each option beyond the first adds its map node, beside its text.
  const int64_t one_more_option = reckon("k", kNevoVip, "/mnt/a", "rw,a", "p") - base;
  // Going from "rw" to "rw,a" adds two bytes of text, counted twice. The remainder must come from
  // the per-option allowance.
  EXPECT_GT(one_more_option, 2 * 2);
}

// When the byte bound is in the way, the keepers offered for room give up
// their records in the order offered and no more than make room; a list that
// would not fit even then takes nothing from anyone.
TEST(HeartbeatMounts, RoomIsMadeFromTheFewestKeepersOfferedAndOnlyForAListThatThenFits) {
  gflags::FlagSaver saver;
  FLAGS_mountwarden_heartbeat_max_mounts_per_mountkeeper = 4;
  const auto mounts_of = [](const std::string& name, int count) {
    google::protobuf::RepeatedPtrField<proto::MountInfo> out;
    for (int i = 0; i < count; ++i) {
      auto* m = out.Add();
      m->set_instance_name("nevo");
      m->set_vip(kNevoVip);
      m->set_mountpoint("/mnt/" + name + "-" + std::to_string(i));
      m->set_opts("rw");
    }
    return out;
  };
  // Eight silent keepers of one mount each fill the bound.
  const size_t one = HeartBeat::ReckonMountBytes("s0", mounts_of("s0", 1), "");
  std::vector<std::string> silent;
  for (int i = 0; i < 8; ++i) silent.push_back("s" + std::to_string(i));
  const struct {
    const char* what;
    std::string keeper;
    int mounts;
    std::vector<std::string> forgotten;  // empty and refused: nothing changes
    bool refused;
  } cases[] = {
      {"a list of one mount takes the room of the first offered", "live", 1, {"s0"}, false},
      {"a list of three takes that of the first three", "live", 3, {"s0", "s1", "s2"}, false},
      {"a list over the per-keeper count frees nothing", "live", 5, {}, true},
      {"a keeper offered for its own room does not count", "s0", 2, {"s1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 8.5 records of room: the eight silent keepers fit with half a record spare. For example, a
    // three-mount list needs about 3 records; freeing two leaves 6 + 3 = 9 > 8.5, so three must go
    // (5 + 3 = 8).
    FLAGS_mountwarden_heartbeat_mount_records_max_bytes = static_cast<int64_t>(8 * one + one / 2);
    HeartBeat hb(Info("default"));
    for (const auto& name : silent) Record(hb, name, mounts_of(name, 1), "");
    size_t offered = 0;
    // The callback offers the silent keepers; it may be called at most once per update.
    const auto outcome = hb.UpdateMountInfo(c.keeper, mounts_of(c.keeper, c.mounts), "", [&] {
      ++offered;
      return silent;
    });
    EXPECT_EQ(outcome.forgotten, c.forgotten);
    EXPECT_EQ(outcome.refusal.empty(), !c.refused) << outcome.refusal;
    EXPECT_LE(offered, 1u);
    const std::string body = hb.SerializeHeartbeatReqBody();
    for (const auto& name : silent) {
      const bool gone = std::find(c.forgotten.begin(), c.forgotten.end(), name) != c.forgotten.end();
      EXPECT_EQ(body.find("/mnt/" + name + "-0") == std::string::npos, gone) << name;
    }
  }
  // A list larger than the whole bound frees nothing either.
  FLAGS_mountwarden_heartbeat_mount_records_max_bytes = static_cast<int64_t>(2 * one);
  HeartBeat hb(Info("default"));
  Record(hb, "s0", mounts_of("s0", 1), "");
  const auto outcome = hb.UpdateMountInfo("live", mounts_of("live", 3), "", [&] { return silent; });
  EXPECT_THAT(outcome.refusal, HasSubstr("mount list too large"));
  EXPECT_THAT(outcome.forgotten, testing::IsEmpty());
  EXPECT_THAT(hb.SerializeHeartbeatReqBody(), HasSubstr("/mnt/s0-0"));
}

TEST(HeartbeatBody, ExactBytesForDefaultAndKrell) {
  HeartBeat plain(Info("default"));
  LogCapture logs;
  // The options hold credentials; the log lines must show them only masked.
  Record(plain, "nevo", Mounts({{"nevo", kNevoVip, "/mnt/a", kSecretOpts}}), "");
  // Keys come out sorted. The default deploy type adds neither DeployType nor KrellClusterInfo,
  // and the credential options appear as ***.
  EXPECT_EQ(plain.SerializeHeartbeatReqBody(),
            R"({"AccountId":"1000","EcsInfo":{"InstanceId":"i-test","KernelVersion":"5.10"},)"
            R"("MountInfo":[{"DataAsset":{"AccessPointId":"ap-1","Product":"NEVO","ResourceId":"nevo-fs-9",)"
            R"("SubPath":"/sub"},"TargetInfos":[{"MountOption":{"access_key_id":"***","one_access_point_id":"oap-1",)"
            R"("one_access_point_version":"v2","rw":"","secret_access_key":"***","security_token":"***"},)"
            R"("OneAccessPointInfo":{"OneAccessPointID":"oap-1","Version":"v2"},"Status":"Mounted",)"
            R"("TargetPath":"/mnt/a"}]}],"Version":"1.2.3"})");
  for (const auto& [severity, line] : logs.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("SECRET"))) << "mount options are logged masked";
  }

  HeartBeat krell(Info("krell"));
  // Krell mode adds DeployType and the cluster info; with no records, MountInfo is an empty array.
  EXPECT_EQ(krell.SerializeHeartbeatReqBody(),
            R"({"AccountId":"1000","DeployType":"KRELL","EcsInfo":{"InstanceId":"i-test","KernelVersion":"5.10"},)"
            R"("KrellClusterInfo":{"ClusterId":"c-1","NodeName":"n-1"},"MountInfo":[],"Version":"1.2.3"})");
  // A mount with no options gets no MountOption object, and its one-access-point fields are empty
  // strings.
  Record(krell, "obx", Mounts({{"obx", "bucket-a", "/mnt/o", ""}}), "");
  EXPECT_THAT(krell.SerializeHeartbeatReqBody(),
              HasSubstr(R"("MountInfo":[{"DataAsset":{"AccessPointId":"","Product":"OBX","ResourceId":"bucket-a",)"
                        R"("SubPath":""},"TargetInfos":[{"OneAccessPointInfo":{"OneAccessPointID":"","Version":""},)"
                        R"("Status":"Mounted","TargetPath":"/mnt/o"}]}])"));

  HeartBeat upper(Info("KRELL"));
  // Deploy type matching is case-sensitive, so "KRELL" is taken as the default.
  EXPECT_THAT(upper.SerializeHeartbeatReqBody(), Not(HasSubstr("DeployType")));
  // Product names match case-sensitively as well; an unknown or empty kind gives "Unknown".
  EXPECT_EQ(HeartBeat::InstanceToProduct("Nevo"), "Unknown");
  EXPECT_EQ(HeartBeat::InstanceToProduct("dovan"), "Dovan");
  EXPECT_EQ(HeartBeat::InstanceToProduct("nas"), "NAS");
  EXPECT_EQ(HeartBeat::InstanceToProduct(""), "Unknown");
}

TEST(HeartbeatBody, InvalidUtf8IsReplacedNotFatal) {
  QuarnInfo info = Info("default");
  // Each invalid byte becomes its own U+FFFD replacement in the body.
  info.account_id = std::string("bad\xff\xfe");
  HeartBeat hb(info);
  Record(hb, "obx", Mounts({{"obx", std::string("b\xc3"), std::string("/mnt/\xff"), ""}}), "");
  const std::string body = hb.SerializeHeartbeatReqBody();
  EXPECT_THAT(body, HasSubstr("\"AccountId\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""));
  EXPECT_THAT(body, HasSubstr("/mnt/\xEF\xBF\xBD"));
}

TEST(HeartbeatBody, TextIsWrittenAsASortedKeyJsonLibraryWritesIt) {
  // Control characters, quotes, valid multibyte text and several malformed sequences. The body
  // must match nlohmann's dump with replacement of invalid UTF-8 and no ASCII escaping.
  const std::string cases[] = {
      "plain",          "quote\" back\\slash", std::string("nul\0and\x01\x1f\x7f", 11), "\b\f\n\r\t",
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",  // valid 2, 3 and 4 bytes
      "\xc0\x80",      // overlong
      "\xed\xa0\x80",  // surrogate
      "\xf4\x90\x80\x80", "\xe0\x80\xaf", "\xe2\x82", "\xe2\x82x", "\xf0\x9f\x98", "\x80\xbf", "\xff\xfe",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    QuarnInfo info = Info("default");
    info.account_id = text;
    info.instance_id = "i" + text;
    HeartBeat hb(info);
    // nlohmann objects keep keys sorted, so this order in the initializer does not matter.
    nlohmann::json expected = {{"Version", "1.2.3"},
                               {"AccountId", text},
                               {"EcsInfo", {{"KernelVersion", "5.10"}, {"InstanceId", "i" + text}}},
                               {"MountInfo", nlohmann::json::array()}};
    EXPECT_EQ(hb.SerializeHeartbeatReqBody(), expected.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

// One report against a loopback HTTPS server standing in for the API.
class HeartbeatReport : public testing::Test {
 protected:
  void SetUp() override {
    certs_ = TestCertificates::Make(dir_ / "certs");
    ASSERT_TRUE(certs_.ok);
    server_ = std::make_unique<TestHttpServer>(certs_, [this](const RecordedRequest&) {
      // Each reply waits delay_ms_ before it is sent, so a test can force a time-out.
      return TestReply{status_.load(), "{}", {}, std::chrono::milliseconds(delay_ms_.load())};
    });
    WriteFile(dir_ / "cred.json", kCredentials);
    // Flags HeartBeat reads when it reports: identity, region, CA bundle, credential path and
    // endpoint. Metrics are turned on, so failures are counted.
    FLAGS_common_instance_id = "i-test";
    FLAGS_common_region_id = "cn-test-1";
    FLAGS_common_owner_account_id = "1000";
    FLAGS_auth_ca_bundle_path = certs_.ca_cert.string();
    FLAGS_mountwarden_heartbeat_credential_path = (dir_ / "cred.json").string();
    FLAGS_mountwarden_heartbeat_openapi_endpoint = server_->base_url();
    FLAGS_mountwarden_enable_metrics = true;
  }

  gflags::FlagSaver saver_;
  TempDir dir_;
  TestCertificates certs_;
  std::atomic<int> status_{200};
  std::atomic<int> delay_ms_{0};
  std::unique_ptr<TestHttpServer> server_;
};

TEST_F(HeartbeatReport, SignedRequestOverVerifiedTls) {
  HeartBeat hb(Info("default"));
  Record(hb, "nevo", Mounts({{"nevo", kNevoVip, "/mnt/a", kSecretOpts}}), "");
  LogCapture logs;
  // 0 means the server answered 200.
  EXPECT_EQ(hb.SendHeartBeatToRAVIK(), 0);
  ASSERT_EQ(server_->Count(), 1u);
  const RecordedRequest r = server_->Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.uri, "/?Action=ReportClientStatus&Version=2018-01-01");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("X-Security-Token"), "TOKEN-SECRET-VALUE");
  EXPECT_EQ(r.Header("Authorization"),
            testing_support::ExpectedAuthorization(r, "AK-TEST", "SK-SECRET-VALUE", "cn-test-1", "ravik"));
  // The body sent is exactly what SerializeHeartbeatReqBody produces.
  EXPECT_EQ(r.body, hb.SerializeHeartbeatReqBody());
  EXPECT_THAT(logs.Matching("Succeed to send heartbeat to " + server_->base_url()), SizeIs(1));
  for (const auto& [severity, line] : logs.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("SK-SECRET-VALUE")));
    EXPECT_THAT(line, Not(HasSubstr("TOKEN-SECRET-VALUE")));
    // The access key inside the mount options is never logged unmasked.
    EXPECT_THAT(line, Not(HasSubstr("AKSECRET")));
  }
}

TEST_F(HeartbeatReport, RefusedAnswerIsLoggedCountedAndReturned) {
  status_ = 503;
  HeartBeat hb(Info("default"));
  auto counter = metrics_Counter::METRICS_monitor_failed_ops->GetMetrics(
      FastTags{{"method", "mountwarden_heartbeat"}, {"target_instance", "mountwarden"},
               {"status", "https return error 503"}},
      true);
  ASSERT_NE(counter, nullptr);
  const auto before = counter->GetValue();
  LogCapture logs;
  // A refused report returns the HTTP status itself, here 503.
  EXPECT_EQ(hb.SendHeartBeatToRAVIK(), 503);
  EXPECT_EQ(counter->GetValue(), before + 1);
  EXPECT_THAT(logs.Matching("Failed to send heartbeat to " + server_->base_url() +
                            "/?Action=ReportClientStatus&Version=2018-01-01, http status code 503 req: "),
              SizeIs(1));
  EXPECT_EQ(logs.Count("Failed to send heartbeat to ravik, final status code 503"), 1u);
  const auto line = logs.Matching("http status code 503 req: ")[0];
  // The logged request shows the signature and token headers masked.
  EXPECT_THAT(line, HasSubstr("Authorization:***"));
  EXPECT_THAT(line, HasSubstr("X-Security-Token:***"));
}

TEST_F(HeartbeatReport, NoRequestWithoutTls) {
  TestHttpServer plain;
  FLAGS_mountwarden_heartbeat_openapi_endpoint = plain.base_url();
  HeartBeat hb(Info("default"));
  LogCapture logs;
  // 22 is returned before any connection, so neither server gets a request.
  EXPECT_EQ(hb.SendHeartBeatToRAVIK(), 22);
  EXPECT_EQ(logs.Count("the endpoint is not https", google::GLOG_ERROR), 1u);
  EXPECT_EQ(plain.Count(), 0u);
  EXPECT_EQ(server_->Count(), 0u);
}

// A region that is no host name part (a failing metadata service gives
// "no_data") never becomes part of a host name, but the report still goes to
// the host of the flag, and one that reaches no host is counted.
TEST_F(HeartbeatReport, UnsafeRegionTriesOnlyTheFlagHost) {
  // Strips the scheme to leave host:port, the form the host flags take.
  const std::string loopback_host = server_->base_url().substr(std::string("https://").size());
  // A closed loopback port: a request sent there fails at once.
  const std::string closed_host = "127.0.0.1:1";
  struct Case {
    const char* what;
    std::string region;  // the flag; empty: asked of the metadata service
    std::string signed_region;
    std::string host;
    std::string kiln_host;
    int status;
  };
  const Case cases[] = {
      {"no region from the metadata service", "", "no_data", loopback_host, closed_host, 200},
      {"region with a path", "evil.example/x", "evil.example/x", loopback_host, closed_host, 200},
      {"test region in upper case takes the test host", "EVIL-kiln", "EVIL-kiln", closed_host, loopback_host, 200},
      {"refused by the flag host", "", "no_data", loopback_host, closed_host, 503},
  };
  // With no endpoint flag, the host list, not a fixed URL, decides where the report goes.
  FLAGS_mountwarden_heartbeat_openapi_endpoint = "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FLAGS_common_region_id = c.region;
    FLAGS_mountwarden_heartbeat_openapi_host = c.host;
    FLAGS_mountwarden_heartbeat_openapi_kiln_host = c.kiln_host;
    status_ = c.status;
    auto counter = metrics_Counter::METRICS_monitor_failed_ops->GetMetrics(
        FastTags{{"method", "mountwarden_heartbeat"}, {"target_instance", "mountwarden"},
                 {"status", "https return error " + std::to_string(c.status)}},
        true);
    ASSERT_NE(counter, nullptr);
    const auto failed_before = counter->GetValue();
    const size_t requests_before = server_->Count();
    HeartBeat hb(Info("default"));
    LogCapture logs;
    EXPECT_EQ(hb.SendHeartBeatToRAVIK(), c.status == 200 ? 0 : c.status);
    ASSERT_EQ(server_->Count(), requests_before + 1);
    const RecordedRequest r = server_->Requests().back();
    EXPECT_EQ(r.Header("Authorization"),
              testing_support::ExpectedAuthorization(r, "AK-TEST", "SK-SECRET-VALUE", c.signed_region, "ravik"));
    // Exactly one error line names the flag host as the only one tried.
    EXPECT_EQ(logs.Count("is not a valid host name part; trying only " + loopback_host, google::GLOG_ERROR), 1u);
    EXPECT_EQ(logs.Count("ravik."), 0u) << "no host built from the region is tried";
    // Only a refused report raises the counter for its status.
    EXPECT_EQ(counter->GetValue(), failed_before + (c.status == 200 ? 0 : 1));
  }
}

TEST_F(HeartbeatReport, NonPositiveTimeoutsStillEndTheReport) {
  FLAGS_mountwarden_heartbeat_openapi_conn_timeout_s = 0;
  FLAGS_mountwarden_heartbeat_openapi_request_timeout_s = -5;
  // The reply is held for 20 seconds, so the report can end only by a time-out, which returns 28.
  delay_ms_ = 20000;
  HeartBeat hb(Info("default"));
  EXPECT_EQ(hb.SendHeartBeatToRAVIK(), 28) << "a time-out of at least one second applies";
}

TEST_F(HeartbeatReport, CredentialProblemsStopTheReportBeforeAnyRequest) {
  // A FIFO nobody writes to is not read: it fails the report like a missing
  // file instead of blocking the heartbeat thread and its stop.
  ASSERT_EQ(mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  for (const char* name : {"missing.json", "fifo.json"}) {
    SCOPED_TRACE(name);
    FLAGS_mountwarden_heartbeat_credential_path = (dir_ / name).string();
    const std::string failed = "Failed to get credential info from " + FLAGS_mountwarden_heartbeat_credential_path +
                               ", error: 22";
    HeartBeat hb(Info("default"));
    LogCapture logs;
    // The credential failure returns 22 before any request.
    EXPECT_EQ(hb.SendHeartBeatToRAVIK(), 22);
    EXPECT_EQ(logs.Count(failed), 1u);
    // The reports of the heartbeat thread (its first and its last) fail the
    // same way, and the stop returns.
    ASSERT_EQ(hb.Start(), 0);
    ASSERT_EQ(hb.Stop(), 0);
    EXPECT_GE(logs.Count(failed), 2u);
  }
  EXPECT_EQ(server_->Count(), 0u);
}

TEST_F(HeartbeatReport, StopRightAfterStartSendsTheLastReportAtOnce) {
  HeartBeat hb(Info("default"));
  LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(hb.Start(), 0);
  // A second Start while running returns 1 and logs that the state could not switch.
  EXPECT_EQ(hb.Start(), 1);
  EXPECT_EQ(logs.Count("due to being unable to switch state from Stopped to Running, state: kRunning",
                       google::GLOG_ERROR),
            1u);
  ASSERT_EQ(hb.Stop(), 0);
  // The interval is 60 s: a stop that waited for it would take that long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Only the stop's report reached the server; the 60-second interval never elapsed.
  EXPECT_EQ(server_->Count(), 1u);
  EXPECT_THAT(logs.Matching(" stopped, interval: 60"), SizeIs(1));
  EXPECT_THAT(logs.Matching("Succeed to stop HeartBeat@"), SizeIs(1));

  HeartBeat never(Info("default"));
  // Stopping a HeartBeat that never started returns 1 and logs that its state is stopped.
  EXPECT_EQ(never.Stop(), 1);
  EXPECT_EQ(logs.Count("due to being unable to switch state from Running to Stopping, state: kStopped"), 1u);
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
