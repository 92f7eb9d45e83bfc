// fontconfig's own matcher and lister run over the faces the worker answered, never over fonts
// parsed in this process.
//
// A face dictionary of the worker's answer carries fontconfig's property names and types, so it
// turns back into the FcPattern that fontconfig's scan would have made. The configuration is
// loaded without its fonts (FcInitLoadConfig): its rules, aliases and preferences apply, its
// font directories are read as names only, and no font file is opened here. Every call passes
// that configuration explicitly: fontconfig's current configuration would scan the fonts.
//
// Any thread; one TFontMatcher belongs to one thread at a time.
#pragma once

#include <fontconfig/fontconfig.h>

#include <memory>

#include "tools/font_selection.h"
#include <string>
#include <vector>

// A new pattern of a face dictionary (FcPatternDestroy releases it); null when face is no
// dictionary. The URL of `file` becomes its path; values fontconfig has no type for (the content
// ID, glyph count and units per em) are left out, and so is the character set unless
// withCharset (it is most of the work, and only matching, sorting and a pattern or element
// that names it read it).
FcPattern* QNCreateFontPatternOfFace(const void* face, bool withCharset = true);

struct TFontSetDeleter {
  void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};
using TFontSet = std::unique_ptr<FcFontSet, TFontSetDeleter>;
struct TPatternDeleter {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using TPattern = std::unique_ptr<FcPattern, TPatternDeleter>;

class TFontMatcher {
 public:
  // Loads the configuration that fontconfig's tools would use (FONTCONFIG_FILE and the rest);
  // Ready() is false when it cannot be loaded.
  TFontMatcher();
  ~TFontMatcher();
  TFontMatcher(const TFontMatcher&) = delete;
  TFontMatcher& operator=(const TFontMatcher&) = delete;

  bool Ready() const { return fConfig != nullptr; }
  // The font directories the configuration names (<dir> entries, ~/.fonts, the user's data
  // directory, the system's), in the configuration's order, without their subdirectories.
  std::vector<std::string> ConfiguredDirectories() const;

  // Adds the faces of one file's answer (a face array; anything else adds nothing) that the
  // configuration's <selectfont> rules take, in the answer's order; the set keeps the order in
  // which files are added. Character sets are
  // left out of the faces added after LeaveOutCharsets().
  void AddFileAnswer(const void* answer);
  void LeaveOutCharsets() { fWithCharsets = false; }
  int FaceCount() const { return fFonts->nfont; }

  // A pattern parsed from fontconfig's pattern syntax; null when it does not parse.
  static TPattern Parse(const std::string& text);
  // The pattern as fc-match prepares it: the configuration's substitutions, then the defaults.
  TPattern Prepared(const std::string& text) const;

  // The best face, rendered for the pattern as fc-match prints it; null when the set is empty.
  TPattern Match(FcPattern* prepared) const;
  // The faces in fallback order, each rendered for the pattern; trim drops faces that add no
  // coverage (fc-match -s), without it every face (fc-match -a).
  std::vector<TPattern> Sort(FcPattern* prepared, bool trim) const;
  // The faces that match pattern (fc-list), with only the elements named (all when empty).
  std::vector<TPattern> List(FcPattern* pattern, const std::vector<std::string>& elements) const;

 private:
  FcConfig* fConfig = nullptr;
  std::unique_ptr<TFontSelection> fSelection;
  TFontSet fFonts;
  bool fWithCharsets = true;
};

// A pattern as fontconfig's format text gives it (FcPatternFormat), its strings shown safely
// (QNShownText): a font's names cannot act on the terminal. Empty when format is bad.
std::string QNFormatPattern(FcPattern* pattern, const std::string& format);

// Of the faces in fallback order, the fewest in that order that together cover text's code
// points: each face taken when it covers a point that none before it covers. missing gets the
// points no face covers.
std::vector<FcPattern*> QNFacesCoveringText(const std::vector<TPattern>& sorted,
                                            const std::vector<uint32_t>& text,
                                            std::vector<uint32_t>& missing);
