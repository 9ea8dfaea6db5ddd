// Cloud reporting costs, measured in one run so the figures compare:
//
//   BM_Sha256Twice/4096        two bare SHA-256 passes over a 4 KiB body
//   BM_SignRequest/4096        FillHTTPReq of a 4 KiB body: URL, headers,
//                              body hash, canonical request, key chain, body
//                              copy (goal: at most 3x BM_Sha256Twice)
//   BM_HeartbeatBody/1000      the report body for 1,000 mounts
//   BM_LoopbackHttpsRequest    one verified HTTPS POST to a loopback server
//                              (goal: BM_HeartbeatBody below this)
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <chrono>
#include <string>

#include "common/http_client.h"
#include "mountwarden/heartbeat.h"
#include "tests/support/http_server/test_http_server.h"
#include "tests/support/temp_dir.h"

namespace {

using mirafs::common::BlockedHTTPClient;
using mirafs::common::HTTPRequest;

std::string Body(size_t n) {
  std::string body(n, 'x');
  // Each byte is 'a' plus (i × 7) mod 26, so the body cycles through the letters rather than
  // repeating one byte; for example, index 4 gives 28 mod 26 = 2, which is 'c'.
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  return body;
}

// Builds a fixed set of credentials with a POST and two query parameters. The request time is read
// from the system clock once per call and truncated to nanoseconds, so every iteration of a
// benchmark shares it.
HTTPRequest::HTTPCred Cred() {
  HTTPRequest::HTTPCred cred;
  cred.method = HTTPRequest::kPost;
  cred.scheme = "https";
  cred.host = "ravik.cn-test-1.example";
  cred.region = "cn-test-1";
  cred.service = "ravik";
  cred.access_key = "AK";
  cred.secret_key = "SK";
  cred.security_token = "TOKEN";
  cred.path = "/";
  cred.queries = {{"Action", "ReportClientStatus"}, {"Version", "2018-01-01"}};
  cred.request_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return cred;
}

void BM_Sha256Twice(benchmark::State& state) {
  const std::string body = Body(static_cast<size_t>(state.range(0)));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
    // Each digest goes through DoNotOptimize so that neither SHA-256 pass can be dropped as dead
    // work.
    benchmark::DoNotOptimize(digest);
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  // Two passes per iteration are counted, so at Arg 4096 each iteration reports 8192 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()) * 2);
}
BENCHMARK(BM_Sha256Twice)->Arg(4096);

void BM_SignRequest(benchmark::State& state) {
  const std::string body = Body(static_cast<size_t>(state.range(0)));
  const HTTPRequest::HTTPCred cred = Cred();
  for (auto _ : state) {
    // The request is rebuilt from the same credential in each iteration, so every FillHTTPReq
    // starts from the same state. Its headers go through DoNotOptimize so that the signing cannot
    // be elided.
    HTTPRequest request(cred);
    request.FillHTTPReq(body);
    benchmark::DoNotOptimize(request.headers);
  }
}
BENCHMARK(BM_SignRequest)->Arg(4096);

void BM_HeartbeatBody(benchmark::State& state) {
  // The heartbeat and its mounts are built outside the timed loop, so only
  // SerializeHeartbeatReqBody is measured.
  mirafs::mountwarden::HeartBeat heartbeat(
      mirafs::mountwarden::QuarnInfo{"1.0.0", "default", "cn-test-1", "1000", "i-1", "5.10", "", ""});
  const int64_t count = state.range(0);
  for (const char* kind : {"nevo", "obx"}) {
    google::protobuf::RepeatedPtrField<mirafs::proto::MountInfo> mounts;
    // Each of the two kinds gets count / 2 mounts, so Arg 1000 gives 500 + 500 mounts; an odd
    // count would lose one to integer division.
    for (int64_t i = 0; i < count / 2; ++i) {
      auto* m = mounts.Add();
      m->set_instance_name(kind);
      m->set_vip(std::string(kind) == "nevo" ? "ap-" + std::to_string(i) + ".fs-1.r.nevo.example.com.cn:/data"
                                              : "bucket-" + std::to_string(i) + ":/p");
      m->set_mountpoint("/mnt/" + std::string(kind) + "/" + std::to_string(i));
      m->set_opts("rw,one_access_point_id=oap-" + std::to_string(i) + ",access_key_id=AK,cache=on");
    }
    static_cast<void>(heartbeat.UpdateMountInfo(kind, mounts, ""));  // within the default bounds
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = heartbeat.SerializeHeartbeatReqBody();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  // The counter holds the size of the body from the last iteration; every iteration serializes the
  // same unchanged state.
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HeartbeatBody)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_LoopbackHttpsRequest(benchmark::State& state) {
  mirafs::testing_support::TempDir dir;
  const auto certs = mirafs::testing_support::TestCertificates::Make(dir / "certs");
  // The benchmark needs the openssl-made certificates, so it is skipped instead of failing when
  // they cannot be made.
  if (!certs.ok) {
    state.SkipWithError("openssl could not make the test certificates");
    return;
  }
  mirafs::testing_support::TestHttpServer server(
      certs, [](const mirafs::testing_support::RecordedRequest&) { return mirafs::testing_support::TestReply{}; });
  BlockedHTTPClient::Opts opts;
  opts.ca_path = certs.ca_cert.string();
  BlockedHTTPClient client(opts);
  HTTPRequest::HTTPCred cred = Cred();
  cred.endpoint = server.base_url();
  const std::string body = Body(4096);
  for (auto _ : state) {
    // Each iteration builds and signs a new request, so the time covers signing as well as the
    // verified round trip to the loopback server.
    auto request = std::make_shared<HTTPRequest>(cred);
    request->FillHTTPReq(body);
    auto response = client.DoRequest(request);
    // Any status other than 200 ends the run with an error rather than timing failed requests.
    if (response->status_code != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
// A minimum time of two seconds gives the slower network round trip enough iterations.
BENCHMARK(BM_LoopbackHttpsRequest)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
