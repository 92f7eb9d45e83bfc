// Asks the Glyphmill worker what is in each font file named on the command line and prints
// the answer's description, one file after another.
//
//   font_info FILE...
//
// Build it against an installed Glyphmill with the CMakeLists.txt beside it (find_package), or
// with pkg-config: c++ -std=c++20 font_info.cpp $(pkg-config --cflags --libs glyphmill-access).
// A worker must be serving the runtime directory ($GLYPHMILL_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/glyphmill): start one with <prefix>/libexec/glyphmill/glyphmill-worker
// --foreground, or keep one on with systemctl --user enable --now glyphmill-worker.service.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/glyphmill.h"
#include "platform/value/value.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: font_info FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    // The worker is asked by absolute file URL; realpath also says whether the file is there.
    char path[PATH_MAX];
    if (realpath(argv[i], path) == nullptr) {
      std::fprintf(stderr, "%s: %s\n", argv[i], std::strerror(errno));
      status = 1;
      continue;
    }
    PVRef<const PVURL> url = PVAdopt(PVURLCreateWithFileSystemRepresentation(
        path, static_cast<PVIndex>(std::strlen(path)), false));
    // A TGlyphmill for the length of the question: other threads' questions wait meanwhile.
    PVRef<const void> answer;
    {
      const TGlyphmill glyphmill;
      answer = PVAdopt(glyphmill.CopyRegistrationInfo(url.get()));
    }
    if (!answer) {
      std::fprintf(stderr, "%s: no answer (is a worker serving?)\n", argv[i]);
      status = 1;
      continue;
    }
    // An array of face dictionaries, or an error value for a file that is no font.
    PVRef<const PVString> description = PVAdopt(PVCopyDescription(answer.get()));
    const PVIndex units = PVStringGetLength(description.get());
    std::string text(
        static_cast<size_t>(PVStringGetMaximumSizeForEncoding(units, kPVStringEncodingUTF8) + 1),
        '\0');
    PVStringGetCString(description.get(), text.data(), static_cast<PVIndex>(text.size()));
    std::printf("%s: %s\n", argv[i], text.c_str());
  }
  return status;
}
