// The value library reaching up into the stream: refused.
#include "stream/flatten_context.h"
