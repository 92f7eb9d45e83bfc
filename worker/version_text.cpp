/*
 * Builds the version line from GM_VERSION and the numbers fontconfig and FreeType report at run
 * time.
 */
#include "worker/version_text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

std::string QNWorkerVersionText() {
  const int fontconfig = FcGetVersion();  // major * 10000 + minor * 100 + revision
  // For example, 21402 splits into 2, 214 % 100 = 14 and 2, giving 2.14.2.
  std::string text = std::string("glyphmill-worker ") + GM_VERSION + " (fontconfig " +
                     std::to_string(fontconfig / 10000) + "." +
                     std::to_string(fontconfig / 100 % 100) + "." +
                     std::to_string(fontconfig % 100);
  FT_Library library = nullptr;
  // FT_Library_Version needs a live instance; if none can be made, the text just omits FreeType.
  if (FT_Init_FreeType(&library) == 0) {
    FT_Int major = 0, minor = 0, patch = 0;
    FT_Library_Version(library, &major, &minor, &patch);
    FT_Done_FreeType(library);
    text += ", FreeType " + std::to_string(major) + "." + std::to_string(minor) + "." +
            std::to_string(patch);
  }
  return text + ")\n";
}
