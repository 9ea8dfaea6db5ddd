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
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mirafs {
namespace embedded_metrics {

// One text read on its own, ready to be merged: its samples written out once
// (labelled as the merge wants them) into one buffer, and for each the family
// it belongs to. Reading is the costly part of a merge and needs nothing from
// the other texts, so a text can be read as soon as it arrives.
class ExpositionPart {
 public:
  // `instance_name` empty: the monitor's own text, kept as it is; else a
  // keeper's, whose samples without an instance_name label get one.
  // `storage`: a buffer to write into, whose room is reused (see
  // ExpositionMerger::ReleaseStorage).
  ExpositionPart(std::string_view text, std::string_view instance_name, std::string storage = std::string());

  // Samples kept.
  size_t samples() const { return lines_.size(); }

 private:
  friend class ExpositionMerger;
  struct Line {
    size_t family;
    size_t offset;  // where the sample starts in `samples_`; it ends where the next one starts
    size_t hash;    // of its name and labels
  };
  struct Family {
    std::string name;
    std::string type;  // empty while no TYPE line named it
    std::string help;  // the whole "# HELP" line, or empty
    size_t lines = 0;
    bool refused = false;  // a later TYPE line typed it differently: its samples are left out
  };
  // Families are looked up by a scan while there are few of them.
  static constexpr size_t kScannedFamilies = 16;

  // Takes one "# TYPE" or "# HELP" line; returns the family it names, or -1.
  long Comment(std::string_view line);
  bool Sample(std::string_view line, size_t name_end, long family, std::string_view instance_label);
  long FamilyOf(std::string_view sample_name, long current);
  long Find(std::string_view name);
  long FindOrAdd(std::string_view name);

  std::string samples_;  // every sample kept, in the order read
  size_t used_ = 0;      // bytes of samples_ written while reading
  std::vector<Line> lines_;
  std::vector<Family> families_;
  // Family name -> families_ slot, once there are more than kScannedFamilies.
  std::unordered_map<std::string, size_t> index_;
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
  // Makes room at once for `samples` more samples (as many as the parts
  // still to be added hold), rather than growing as they come.
  void Reserve(size_t samples) { series_.Reserve(samples); }
  // The merged exposition; every line ends with a line feed.
  std::string Finish() const;

  // Lines left out so far.
  size_t dropped_lines() const { return dropped_lines_; }

  // Ends the merge (Finish may not be called after it) and hands over the
  // parts' buffers, for later parts to write into without allocating.
  std::vector<std::string> ReleaseStorage() { return std::move(texts_); }

 private:
  // Samples that go into a family: bytes [begin, end) of one part's text.
  struct Run {
    size_t part;
    size_t begin;
    size_t end;
  };
  struct Family {
    std::string name;
    std::string type;
    std::string help;
    std::vector<Run> runs;
  };

  // A set of hashes, open addressing in one array (no allocation per
  // series; 0 marks a free slot and is kept aside).
  class SeriesSet {
   public:
    // True when `hash` was not in the set yet.
    bool Insert(size_t hash);
    // Makes room for `more` hashes at once.
    void Reserve(size_t more);

   private:
    // Spreads a hash over the slot bits.
    static size_t Mix(uint64_t h) {
      h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
      h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
      return static_cast<size_t>(h ^ (h >> 31));
    }
    void Rehash(size_t slots);
    std::vector<size_t> slots_;  // a power of two in size, at most half full
    size_t count_ = 0;
    bool has_zero_ = false;
  };

  // The parts' sample texts are kept until Finish, which copies each kept
  // sample once, straight into the merged text.
  std::vector<std::string> texts_;
  std::vector<Family> families_;
  std::unordered_map<std::string, size_t> index_;  // family name -> families_ slot
  // Hashes of the name and labels of every sample kept (64 bits: a false
  // match among a scrape's series is far too unlikely to matter).
  SeriesSet series_;
  // Reused by Add: a part's lines grouped by family.
  std::vector<size_t> first_;
  std::vector<size_t> order_;
  size_t dropped_lines_ = 0;
};

}  // namespace embedded_metrics
}  // namespace mirafs
