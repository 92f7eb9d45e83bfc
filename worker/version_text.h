// The worker's --version text.
#pragma once

#include <string>

// "glyphmill-worker VERSION (fontconfig X.Y.Z, FreeType X.Y.Z)\n", with the versions of the
// libraries the running worker is linked with.
std::string QNWorkerVersionText();
