/*
 * Checks the glob matcher by itself, then the order in which accept and reject rules apply to a
 * face. The second test reads its rules from a text through AddRulesOfText, with a new, empty
 * configuration, so the machine's own fontconfig files play no part.
 */
#include "tools/font_selection.h"

#include <gtest/gtest.h>

namespace {

// The cases cover a star that crosses slashes, empty globs and texts, a question mark that needs a
// character, and repeated stars that have to back up before they fail.
TEST(FontSelection, GlobsMatchAsFontconfigsDo) {
  struct Case {
    const char* glob;
    const char* text;
    bool matches;
  } cases[] = {
      {"/usr/share/fonts/*.pcf.gz", "/usr/share/fonts/X11/misc/6x13.pcf.gz", true},
      {"/usr/share/fonts/*.pcf.gz", "/usr/share/fonts/X11/misc/6x13.pcf", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"?x*", "ax", true},
      {"?x*", "x", false},
      {"*a*a*a", "aaaaaaaaaaaaaaaaaaaaaaaaab", false},
      {"a*b*c", "a-b-b-c", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QNGlobMatches(c.glob, c.text), c.matches) << c.glob << " " << c.text;
}

// The caller owns the pattern and releases it with FcPatternDestroy.
FcPattern* Face(const char* file, bool scalable, const char* family) {
  FcPattern* face = FcPatternCreate();
  FcPatternAddString(face, FC_FILE, reinterpret_cast<const FcChar8*>(file));
  FcPatternAddBool(face, FC_SCALABLE, scalable ? FcTrue : FcFalse);
  FcPatternAddString(face, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  return face;
}

// A rule to accept wins over one to reject; globs name files, patterns the faces' properties.
TEST(FontSelection, AcceptRulesWinOverRejectRules) {
  FcConfig* config = FcConfigCreate();
  ASSERT_NE(config, nullptr);
  {
    // The inner block ends the selection before the configuration it points to is destroyed.
    TFontSelection selection(config);
    // The match element at the end holds a bool outside selectfont, which must not become a rule.
    selection.AddRulesOfText(R"(<?xml version="1.0"?><fontconfig>
      <selectfont>
        <rejectfont><pattern><patelt name="scalable"><bool>false</bool></patelt></pattern>)"
            R"(</rejectfont>
        <acceptfont><glob>/fonts/keep/*</glob></acceptfont>
        <rejectfont><glob>/fonts/drop/*</glob></rejectfont>
        <acceptfont><pattern><patelt name="family"><string>Kept Bitmap</string></patelt></pattern>)"
            R"(</acceptfont>
      </selectfont>
      <match><edit name="scalable"><bool>false</bool></edit></match>
    </fontconfig>)");
    // The third row meets both the scalable=false reject pattern and the family accept pattern,
    // and the accept pattern wins.
    struct Case {
      const char* file;
      bool scalable;
      const char* family;
      bool accepted;
    } cases[] = {
        {"/fonts/a.ttf", true, "Outline", true},
        {"/fonts/a.pcf", false, "Bitmap", false},
        {"/fonts/a.pcf", false, "Kept Bitmap", true},
        {"/fonts/drop/a.ttf", true, "Outline", false},
        {"/fonts/keep/a.pcf", false, "Bitmap", false},  // the file is taken, the face is not
        {"/fonts/keep/a.ttf", true, "Outline", true},
    };
    for (const Case& c : cases) {
      FcPattern* face = Face(c.file, c.scalable, c.family);
      EXPECT_EQ(selection.Accepts(face), c.accepted) << c.file << " " << c.family;
      FcPatternDestroy(face);
    }
  }
  FcConfigDestroy(config);
}

}  // namespace
