// The stream reaching into the value library's private header: refused, although it points down.
#include "platform/value/object_internal.h"
