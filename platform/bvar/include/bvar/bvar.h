#pragma once

#include "bvar/latency_recorder.h"
#include "bvar/reducer.h"
#include "bvar/sampler.h"
#include "bvar/status.h"
