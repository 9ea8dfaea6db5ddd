// The whole sockline interface: framing, listener, server and client.
#pragma once

#include "platform/sockline/client.h"
#include "platform/sockline/listener.h"
#include "platform/sockline/server.h"
#include "platform/sockline/wire.h"
