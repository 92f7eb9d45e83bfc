// The worker including the client library: refused.
#include "client/client.h"
