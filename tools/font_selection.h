// The <selectfont> rules of a loaded fontconfig configuration, applied to faces as fontconfig
// applies them when it builds its own font sets from a scan: a face whose file matches an
// <acceptfont> glob, or that matches an <acceptfont> pattern, is taken; otherwise one whose file
// matches a <rejectfont> glob, or that matches a <rejectfont> pattern, is left out.
//
// fontconfig keeps these rules to itself, so they are read here from the configuration files
// it reports having loaded (FcConfigFileInfoIter), with expat, the XML reader fontconfig uses.
// A pattern is matched by fontconfig's own lister (FcFontSetList), so a rule means what it
// means to fontconfig. Any thread; one object per thread at a time.
#pragma once

#include <fontconfig/fontconfig.h>

#include <string>
#include <vector>

class TFontSelection {
 public:
  // Reads the rules of every file config was loaded from; a file that cannot be read or parsed
  // adds none (fontconfig has read it already, and said so).
  explicit TFontSelection(FcConfig* config);
  ~TFontSelection();
  TFontSelection(const TFontSelection&) = delete;
  TFontSelection& operator=(const TFontSelection&) = delete;

  // Whether fontconfig would take face (a pattern with its file) into its font sets.
  bool Accepts(FcPattern* face) const;

  // The rules of one configuration file's text, added to those read so far (for tests, and for
  // the constructor's files).
  void AddRulesOfText(const std::string& text);

 private:
  FcConfig* fConfig;
  std::vector<std::string> fAcceptGlobs, fRejectGlobs;
  std::vector<FcPattern*> fAcceptPatterns, fRejectPatterns;
};

// fontconfig's globs: '*' any run of characters ('/' included), '?' any one character.
bool QNGlobMatches(const char* glob, const char* text);
