// Entry point of the metrics system: turns the common_metrics_ flags into
// options, publishes the tag override policy, passes the common tags (and the
// provider's tags, each time they are fetched) through it, and starts the
// process-wide registry.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "common/metrics/embedded_metrics/metrics_options.h"
#include "common/metrics/metric_tags.h"

namespace mirafs {

extern std::atomic<bool> g_metrics_system_started;

// Options from the flags with the given prefix, tags and provider (which may
// be empty).
bool StartMetricsSystem(const std::string& common_prefix, const MetricTagPairs& common_tags,
                        const std::function<MetricTagPairs()>& common_tags_provider);
bool StartMetricsSystem(const embedded_metrics::MetricsOptions& options);
bool IsMetricsSystemStarted();

// The options StartMetricsSystem builds from the flags.
embedded_metrics::MetricsOptions MetricsOptionsFromFlags(const std::string& common_prefix,
                                                         const MetricTagPairs& common_tags,
                                                         const std::function<MetricTagPairs()>& common_tags_provider);

}  // namespace mirafs
