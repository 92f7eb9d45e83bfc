// Test hook of the request limits (request_limits.h): a test lowers them so that a request of
// a few MiB reaches them. Call before the worker serves; they apply to the whole process.
#pragma once

#include "worker/request_limits.h"

void QNSetRequestLimitsForTesting(const TGMRequestLimits& limits);
