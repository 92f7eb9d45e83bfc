// The value library: everything a caller needs in one include.
#pragma once

#include "platform/value/pv_base.h"
#include "platform/value/pv_bookmark.h"
#include "platform/value/pv_character_set.h"
#include "platform/value/pv_containers.h"
#include "platform/value/pv_data.h"
#include "platform/value/pv_ref.h"
#include "platform/value/pv_scalars.h"
#include "platform/value/pv_search_path.h"
#include "platform/value/pv_string.h"
#include "platform/value/pv_url.h"
