// The control schema's generated classes.
#pragma once

#include "mirafs/src/mirafs/proto/base.pb.h"
