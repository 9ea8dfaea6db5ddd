// Metric tag sets and the tag override policy: a set built from any pairs
// reads back as the same pairs with their effective values, values never
// carry the characters that would split the set, and the cleaned forms of
// outside text are short, never empty and made of allowed characters only.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/metrics/embedded_metrics/metrics_registry.h"
#include "common/metrics/metric_tags.h"
#include "fuzz_support.h"

using mirafs::fuzzing::Require;

namespace {

constexpr char kBasePolicy[] = "host=fixed-host, bkey=bounded ,region = r1 ";
constexpr const char* kKeys[] = {"host", "bkey", "region", "instance_name"};
// Publishes outside policy text only for inputs that start with this byte,
// and only so many times per run: every published policy is kept until exit
// by design, so each one is memory that stays (and makes the engine look for
// leaks after that input, which is slow).
constexpr uint8_t kPolicySelector = 0xA5;
constexpr int kMaxPublished = 256;
int published = 0;

// A key that ExtractTags gives back unchanged.
bool PlainKey(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (c == '|' || c == '=' || std::string_view("\t\n\v\f\r ").find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && std::string_view("\t\n\v\f\r ").find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  return text;
}

void CheckCleaned(const std::string& cleaned, const std::string& raw) {
  Require(!cleaned.empty() && cleaned.size() <= 255, "a cleaned value is 1 to 255 bytes", raw);
  for (unsigned char c : cleaned) {
    Require(mirafs::embedded_metrics::IsTagValueChar(c), "a cleaned value holds allowed characters only", raw);
  }
}

}  // namespace

void mirafs::fuzzing::SetUp() {
  mirafs::ConfigureMetricsTagOverridePolicy(kBasePolicy);
  mirafs::RegisterBoundedMetricsTagValue("bkey", "a");
  mirafs::RegisterBoundedMetricsTagValue("bkey", "b");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool selected = size > 0 && data[0] == kPolicySelector;
  const bool publish = selected && published < kMaxPublished;
  if (selected) {
    in.ConsumeBytes<uint8_t>(1);
    const std::string policy = in.ConsumeRandomLengthString(256);
    if (publish) {
      ++published;
      mirafs::ConfigureMetricsTagOverridePolicy(policy);
    }
  }

  mirafs::MetricTagPairs pairs;
  const int count = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < count; ++i) {
    std::string key = in.ConsumeBool() ? in.PickValueInArray(kKeys) : in.ConsumeRandomLengthString(32);
    pairs.emplace_back(std::move(key), in.ConsumeRandomLengthString(300));
  }
  const std::string error_text = in.ConsumeRemainingBytesAsString();

  const mirafs::MetricTagPairs effective = mirafs::OverrideMetricTags(pairs);
  Require(effective.size() == pairs.size(), "every pair has an effective value");
  const mirafs::FastTags tags(pairs);
  const mirafs::MetricTagPairs read = tags.ExtractTags();

  bool plain = true;
  for (const auto& [key, value] : pairs) plain = plain && PlainKey(key);
  if (plain) {
    size_t next = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const std::string& value = effective[i].second;
      Require(value.find_first_of("|=") == std::string::npos, "a value never holds | or =", value);
      if (value.empty()) continue;  // such a pair is left out of the set
      Require(next < read.size(), "every pair reads back", tags.text());
      Require(read[next].first == pairs[i].first, "a key reads back as it was", tags.text());
      Require(read[next].second == TrimRight(value), "a value reads back as its effective value", tags.text());
      ++next;
    }
    Require(next == read.size(), "nothing but the pairs reads back", tags.text());
  }

  CheckCleaned(mirafs::normalizeTagValue(error_text), error_text);
  CheckCleaned(mirafs::normalizeErrorTagValue(error_text), error_text);

  if (publish) mirafs::ConfigureMetricsTagOverridePolicy(kBasePolicy);
  return 0;
}
