// Metric tag sets. A FastTags is one text of "key=value" items joined by "|"
// in the order they were added. Every value passes the tag override policy
// (flag common_metrics_override_tags) when the set is built: an overridden key
// carries its configured value, a bounded key its numeric alias or
// "unregistered". Characters that would change the structure of the text or
// of the Prometheus exposition ("|", "=" and control characters) are replaced
// by "." in every value, and every value is cut to kTagValueLimit bytes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zither/slice.h"

namespace mirafs {

using MetricTagPairs = std::vector<std::pair<std::string, std::string>>;

// The longest tag value kept, in bytes.
constexpr size_t kTagValueLimit = 255;

class FastTags {
 public:
  FastTags() = default;
  // Each key and value is read up to its length (never past it).
  FastTags(std::initializer_list<std::pair<zither::Slice, zither::Slice>> pairs);  // NOLINT
  explicit FastTags(const MetricTagPairs& pairs);

  // Appends one pair; an empty key or an empty effective value logs a warning
  // and changes nothing. Returns a copy of the tag set.
  FastTags Add(const std::string& key, const std::string& value);
  // The pairs of the text, pieces trimmed of white space; malformed pieces
  // are logged and skipped.
  MetricTagPairs ExtractTags() const;

  const std::string& text() const { return tags_; }
  bool operator==(const FastTags& other) const { return tags_ == other.tags_; }

 private:
  std::string tags_;
};

// Publishes a new override policy from its text: comma-separated items
// "key=value" (the value is cleaned) or "key=bounded".
void ConfigureMetricsTagOverridePolicy(const std::string& config);
// Gives the value of a bounded key an alias; false when the key is not bounded.
bool RegisterBoundedMetricsTagValue(const std::string& key, const std::string& value);
void UnregisterBoundedMetricsTagValue(const std::string& key, const std::string& value);

// The pairs with their effective values under the current policy.
MetricTagPairs OverrideMetricTags(const MetricTagPairs& pairs);

// Trims spaces, keeps at most 255 characters, writes "." for each of
// " ( ) * , < > { } | and line feed; blank gives "empty".
std::string CleanTagValue(const std::string& value);
// CleanTagValue, then "." for every character the registry's tag-value rule
// does not allow.
std::string normalizeTagValue(const std::string& value);
// normalizeTagValue of an error text, without the detail group that ends a
// "[TI...][..][..][..]" form.
std::string normalizeErrorTagValue(const std::string& value);

}  // namespace mirafs
