// The tool reaching into the worker's parsing side: refused, as any worker file is.
#include "worker/parsing/face_query.h"
