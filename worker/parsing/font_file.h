// TFontFile: one file to parse, a descriptor the caller opened read-only through a grant and
// the absolute file URL it was opened as (it becomes the faces' "file").
#pragma once

#include "platform/base/unique_fd.h"
#include "platform/value/pv_url.h"
#include "platform/value/value.h"

struct TFontFile {
  pvbase::TUniqueFd fd;
  PVRef<const PVURL> url;
};
