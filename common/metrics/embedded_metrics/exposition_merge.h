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
// Threads: an ExpositionPart may be built on any thread; one merger is used
// by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace mirafs {
namespace embedded_metrics {

// One text read on its own, ready to be merged: its families in the order
// they appear, each with its samples written out (labelled as the merge
// wants them). Reading is the costly part of a merge and needs nothing from
// the other texts, so texts can be read on several threads at once.
class ExpositionPart {
 public:
  // `instance_name` empty: the monitor's own text, kept as it is; else a
  // keeper's, whose samples without an instance_name label get one.
  ExpositionPart(std::string_view text, std::string_view instance_name);

 private:
  friend class ExpositionMerger;
  struct Line {
    size_t offset;  // where the sample starts in `samples`
    size_t hash;    // of its name and labels
  };
  struct Family {
    std::string name;
    std::string type;  // empty while no TYPE line named it
    std::string help;  // the whole "# HELP" line, or empty
    std::string samples;
    std::vector<Line> lines;
    bool refused = false;  // a later TYPE line typed it differently: its samples are left out
  };

  // Takes one "# TYPE" or "# HELP" line; returns the family it names, or -1.
  long Comment(std::string_view line);
  bool Sample(std::string_view line, long family, std::string_view instance_name);
  long FamilyOf(std::string_view sample_name, long current);
  long FindOrAdd(std::string_view name);

  std::vector<Family> families_;
  std::unordered_map<std::string, size_t> index_;  // family name -> families_ slot
  size_t dropped_lines_ = 0;
};

class ExpositionMerger {
 public:
  // The monitor's own text.
  void AddOwn(std::string_view text) { Add(ExpositionPart(text, std::string_view())); }
  // A mount keeper's text; `instance_name` labels its samples that lack one.
  void AddKeeper(std::string_view text, std::string_view instance_name);
  // A text read beforehand.
  void Add(ExpositionPart part);
  // The merged exposition; every line ends with a line feed.
  std::string Finish() const;

  // Lines left out so far.
  size_t dropped_lines() const { return dropped_lines_; }

 private:
  // The samples of one part that go into one family: the whole text of the
  // part's family, or only `runs` (byte ranges) when some were left out.
  struct Piece {
    size_t part;
    size_t family;  // in the part
    bool whole;
    std::vector<std::pair<size_t, size_t>> runs;
  };
  struct Family {
    std::string name;
    std::string type;
    std::string help;
    std::vector<Piece> pieces;
  };

  // The parts are kept until Finish, which copies each kept sample once,
  // straight into the merged text.
  std::vector<ExpositionPart> parts_;
  std::vector<Family> families_;
  std::unordered_map<std::string, size_t> index_;  // family name -> families_ slot
  // Hashes of the name and labels of every sample kept (64 bits: a false
  // match among a scrape's series is far too unlikely to matter).
  std::unordered_set<size_t> series_;
  size_t dropped_lines_ = 0;
};

}  // namespace embedded_metrics
}  // namespace mirafs
