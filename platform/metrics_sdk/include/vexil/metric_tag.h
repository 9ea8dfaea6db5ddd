// One tag of a metric as the APM library carries it.
#pragma once

#include <string>
#include <utility>

namespace vexil {

struct MetricTag {
  MetricTag() = default;
  MetricTag(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}

  std::string key;
  std::string value;
};

inline bool operator==(const MetricTag& a, const MetricTag& b) { return a.key == b.key && a.value == b.value; }

}  // namespace vexil
