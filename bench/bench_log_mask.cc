// Credential masking of outside text on its way into a log line or a metric
// tag (MaskCredentials), per byte of input. Each row reports "per_byte": the
// time of one byte (seconds; "6.5n" is 6.5 ns).
//
//   BM_MaskCredentials/options       a mount option list with its three credentials
//   BM_MaskCredentials/request       a start request as JSON: options in a JSON
//                                    string, escapes, a member inside a string
//   BM_MaskCredentials/prose         4 KiB of keeper error text without a credential
//   BM_MaskCredentials/other_forms   a command line and error texts with the forms
//                                    beside "key=value" and JSON members: flags with
//                                    a blank, "=>", "%3D", header names, camelCase, XML
//   BM_MaskCredentials/key_prefixes  64 KiB of key prefixes that never complete
//   BM_MaskCredentials/backslashes   64 KiB of escapes with no key in them
//   BM_MaskCredentials/open_values   64 KiB of keys whose values never close
#include <benchmark/benchmark.h>

#include <string>

#include "common/log_mask.h"

namespace {

constexpr size_t kLongInputBytes = 64 * 1024;
constexpr size_t kProseBytes = 4 * 1024;

std::string Repeat(const std::string& piece, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

std::string Options() {
  return "rw,nosuid,nodev,vers=4,resource_id=rs-7c2e9a,access_key_id=AKIDEXAMPLE7K2Q,"
         "secret_access_key=wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY,security_token=FQoGZXIvYXdzEJr//////////"
         "wEaDOwzVYhJ5QJtdL9sSCK3AeyGZ8i0eXAMPLEtokenTAIL==,one_access_point_id=ap-3,sub_path=/data/set";
}

std::string Request() {
  return R"({"message_type":"STARTMOUNTKEEPERREQ","start_mountkeeper_req":{"instance_name":"mirafs-obx-1a2b3c",)"
         R"("mount_info":{"target_path":"/mnt/data/set-01","opts":"rw,access_key_id\u003dAKIDEXAMPLE7K2Q,)"
         R"(secret_access_key=wJalrXUtnFEMI\/K7MDENG+bPxRfiCYEXAMPLEKEY,security_token=FQoGZXIvYXdz\\,x",)"
         R"("resource_id":"rs-7c2e9a"},"error_msg":"bad {\"security_token\":\"FQoGZXIvYXdzEJr\"} in reply",)"
         R"("env":{"SECRET_ACCESS_KEY":"wJalrXUtnFEMI/K7MDENG","HOME":"/home/keeper"}}})";
}

std::string Prose() {
  return Repeat(
      "mount keeper mirafs-obx-1a2b3c: access point ap-3 answered status 503 (service unavailable) after 3 "
      "attempts; the session secret is missing, see the keeper's access log at /var/log/keeper/access.log; "
      "retrying in 5 s as configured; \"details\":\"{\\\"reason\\\":\\\"sequence gap\\\"}\"\n",
      kProseBytes);
}

std::string OtherForms() {
  return "/usr/bin/mirafs-keeper --instance=mirafs-obx-1a2b3c --secret_access_key wJalrXUtnFEMIK7MDENGbPxRfiCY "
         "-access_key_id AKIDEXAMPLE7K2Q --security-token \"FQoGZXIvYXdzEJr wEaDOwzVYhJ5QJtdL9sSCK3A\" "
         "--log_dir=/var/log/keeper\n"
         "config: { :secret_access_key => \"wJalrXUtnFEMIK7MDENG\", 'security_token' => 'FQoGZXIvYXdz' }\n"
         "GET /auth?user=k&accessKeyId%3DAKIDEXAMPLE7K2Q%26secretAccessKey%3DwJalrXUtnFEMI%252FK7MDENG HTTP/1.1\n"
         "X-Amz-Security-Token: FQoGZXIvYXdzEJr\nSecret-Access-Key: wJalrXUtnFEMIK7MDENG\n"
         "{\"accessKeyId\":\"AKIDEXAMPLE7K2Q\",\"SecretAccessKey\":\"wJalrXUtnFEMI/K7MDENG\"}\n"
         "<Error><Code>SignatureDoesNotMatch</Code><AccessKeyId>AKIDEXAMPLE7K2Q</AccessKeyId>"
         "<SecretAccessKey>wJalrXUtnFEMI/K7MDENG</SecretAccessKey><SecurityToken>FQoGZXIvYXdz</SecurityToken>"
         "<RequestId>4442587FB7D0A2F9</RequestId></Error>\n";
}

std::string KeyPrefixes() { return Repeat("secret_access_ke security_toke access_key_i -secret_acces <SecretAccess", kLongInputBytes); }

std::string Backslashes() { return Repeat(R"(\\\"\u00\\u005\n\t\\\\)", kLongInputBytes); }

std::string OpenValues() { return Repeat(R"(secret_access_key="x <SecretAccessKey>y access_key_id%3Dz )", kLongInputBytes); }

void BM_MaskCredentials(benchmark::State& state, std::string (*make)()) {
  const std::string text = make();
  for (auto _ : state) {
    std::string masked = mirafs::common::MaskCredentials(text);
    benchmark::DoNotOptimize(masked);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["per_byte"] = benchmark::Counter(static_cast<double>(text.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_MaskCredentials, options, Options);
BENCHMARK_CAPTURE(BM_MaskCredentials, request, Request);
BENCHMARK_CAPTURE(BM_MaskCredentials, prose, Prose);
BENCHMARK_CAPTURE(BM_MaskCredentials, other_forms, OtherForms);
BENCHMARK_CAPTURE(BM_MaskCredentials, key_prefixes, KeyPrefixes);
BENCHMARK_CAPTURE(BM_MaskCredentials, backslashes, Backslashes);
BENCHMARK_CAPTURE(BM_MaskCredentials, open_values, OpenValues);

}  // namespace

BENCHMARK_MAIN();
