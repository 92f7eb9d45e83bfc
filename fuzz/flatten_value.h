// The stream of a value as the fuzz targets write it: the size bound as the capacity, one
// Flatten; *enabled tells whether the writer accepted every value.
#pragma once

#include "platform/value/value.h"
#include "stream/flatten_context.h"

inline PVRef<PVData> FlattenValue(const void* value, bool* enabled) {
  PVRef<PVData> stream = PVAdopt(PVDataCreateMutable(TPVFlattenContext::EstimateSize(value)));
  TPVFlattenContext context(stream.get(), false);
  context.Flatten(value);
  *enabled = context.IsEnabled();
  return stream;
}
