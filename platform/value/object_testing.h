// Test hooks of the value library.
#pragma once

#include "platform/value/pv_base.h"

// A value of a type no one knows: for tests that need something the stream cannot encode.
// Its description is "<opaque N>".
const void* PVCreateOpaqueValueForTesting(PVTypeID type);
