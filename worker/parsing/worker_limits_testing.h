// The test hook of the worker's limits (worker_limits.h): a test lowers the request limits so
// that a request of a few MiB reaches them. Call before the worker serves; they apply to the
// whole process.
#pragma once

#include "worker/parsing/worker_limits.h"

void QNSetRequestLimitsForTesting(const TRequestLimits& limits);
