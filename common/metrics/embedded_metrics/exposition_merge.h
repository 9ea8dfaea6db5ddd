// ExpositionMerger: joins Prometheus text expositions (the monitor's own and
// each mount keeper's) into one valid exposition.
//
// Samples are grouped by family: every family gets one "# TYPE" line (and its
// first "# HELP" line), followed by all its samples from every text, in the
// order the texts were added. The monitor's own lines are kept as they are; a
// keeper's sample without an `instance_name` label gets one naming the
// keeper, so equal series of two keepers stay apart. Lines that are not valid
// exposition (a malformed sample, a TYPE line naming an unknown type, a
// family typed differently by an earlier text) are left out and counted. A
// series seen twice (same name and labels) keeps its first sample.
//
// Threads: one object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mirafs {
namespace embedded_metrics {

class ExpositionMerger {
 public:
  // The monitor's own text.
  void AddOwn(std::string_view text);
  // A mount keeper's text; `instance_name` labels its samples that lack one.
  void AddKeeper(std::string_view text, std::string_view instance_name);
  // The merged exposition; every line ends with a line feed.
  std::string Finish() const;

  // Lines left out so far.
  size_t dropped_lines() const { return dropped_lines_; }

 private:
  struct Family {
    std::string name;
    std::string type;  // empty while no text typed it
    std::string help;  // the whole "# HELP" line, or empty
    std::string samples;
  };

  void Add(std::string_view text, std::string_view instance_name);
  // Takes one "# TYPE" or "# HELP" line; returns the family it names, or -1.
  long Comment(std::string_view line);
  bool Sample(std::string_view line, long current, std::string_view instance_name);
  long FamilyOf(std::string_view sample_name, long current);
  long FindOrAdd(std::string_view name);

  std::vector<Family> families_;
  std::unordered_map<std::string, size_t> index_;  // family name -> families_ slot
  // Hashes of the name and labels of every sample kept (64 bits: a false
  // match among a scrape's series is far too unlikely to matter).
  std::unordered_set<size_t> series_;
  size_t dropped_lines_ = 0;
};

}  // namespace embedded_metrics
}  // namespace mirafs
