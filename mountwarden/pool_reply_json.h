// The JSON text of the pool's replies, written directly: the general
// conversion of control messages costs as much as the rest of a pool request
// together. Gives exactly the text of common::MessageToJsonString.
#pragma once

#include <string>

#include "proto/base.h"

namespace mirafs {
namespace mountwarden {

// The JSON of a reply built by DaemonPool::Handle. Replies whose texts hold a
// character outside a plain set (letters, digits, a few punctuation marks and
// the quote) go through common::MessageToJsonString instead.
std::string PoolReplyJson(const proto::UDSMessage& reply);

// The plain reply to a pool heartbeat: the code with its name as the message
// (GetRespMessage(code, name)); the three codes a pool heartbeat gets are
// built once.
std::string PoolHeartbeatReply(proto::StatusCode code);

}  // namespace mountwarden
}  // namespace mirafs
