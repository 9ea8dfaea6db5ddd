#include "common/request_lines.h"

namespace mirafs {
namespace common {

RequestLines& ProcessRequestLines() {
  // Never destroyed: a line may be logged while the process exits.
  static RequestLines* const lines = new RequestLines();
  return *lines;
}

}  // namespace common
}  // namespace mirafs
