// The parsing side reaching up into the daemon: refused.
#include "worker/request_handler.h"
