// The parsing side on its own folder and the layers below it: taken.
#include "platform/base/unique_fd.h"
#include "stream/flatten_context.h"
#include "worker/parsing/face_query.h"
