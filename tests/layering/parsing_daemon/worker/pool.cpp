// The daemon on the parsing side below it: taken.
#include "worker/parsing/face_query.h"
#include "worker/request_handler.h"
