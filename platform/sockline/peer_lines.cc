/*
 * Gives the whole process one shared PeerLines, created on first use and never destroyed.
 */
#include "platform/sockline/peer_lines.h"

namespace sockline {

PeerLines& ProcessPeerLines() {
  static PeerLines* const lines = new PeerLines();
  return *lines;
}

}  // namespace sockline
