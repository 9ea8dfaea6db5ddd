// The reader of a process's stat line (/proc/<pid>/stat), whose command name
// the process sets itself: any text is refused or gives a state letter and a
// start time; a line built around any command name reads back to what it was
// built with.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/sockline/peer_identity.h"

using mirafs::fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool built = in.ConsumeBool();
  const char letter = static_cast<char>(in.ConsumeIntegralInRange<int>('A', 'Z'));
  const uint64_t start = in.ConsumeIntegral<uint64_t>();
  const std::string text = in.ConsumeRemainingBytesAsString();
  char state = 0;
  uint64_t read_start = 0;
  if (!built) {
    sockline::ParseProcStat(text, &state, &read_start);
    return 0;
  }
  // `text` as the command name of a real-looking line.
  const std::string line = "42 (" + text + ") " + letter + " 1 1 0 -1 4194560 100 0 0 0 2 3 0 0 20 0 1 0 5 " +
                           std::to_string(start) + " 1000 200\n";
  Require(sockline::ParseProcStat(line, &state, &read_start), "a well-formed line reads", line);
  Require(state == letter, "the state letter reads back", line);
  Require(read_start == start, "the start time reads back", line);
  return 0;
}
