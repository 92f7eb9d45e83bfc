/*
 * Collects the accept and reject rules found in selectfont elements and decides with them whether
 * a face is taken. The constructor hands the text of each enabled configuration file to
 * AddRulesOfText, where expat calls Start, Text and End with one shared TRulesReader. Start notes
 * where the parser is, Text gathers characters, and End moves finished globs and patterns into the
 * selection's four lists. Accepts then tests a face's path with QNGlobMatches and its properties
 * with MatchesAny, so rules have to be added before the faces they should affect are tested.
 */
#include "tools/font_selection.h"

#include <expat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// The parser's position, shared by the three expat callbacks. The list pointers refer to the
// selection's own vectors. A pattern belongs to the reader until its end tag hands it to one of
// them.
struct TRulesReader {
  enum class EList { kNone, kAccept, kReject };
  std::vector<std::string>* acceptGlobs = nullptr;
  std::vector<std::string>* rejectGlobs = nullptr;
  std::vector<FcPattern*>* acceptPatterns = nullptr;
  std::vector<FcPattern*>* rejectPatterns = nullptr;
  int selectDepth = 0;  // inside <selectfont>
  EList list = EList::kNone;
  FcPattern* pattern = nullptr;  // the <pattern> being read
  std::string element;           // the <patelt>'s name
  std::string valueKind;         // "string", "int", ... of the value being read
  std::string text;              // character data of the innermost element
};

// Several values in one patelt all go to the same property, because element stays set until the
// patelt ends. A value outside a pattern, or in a patelt without a name, is dropped.
void AddValue(TRulesReader& reader) {
  if (!reader.pattern || reader.element.empty()) return;
  const char* object = reader.element.c_str();
  const std::string& kind = reader.valueKind;
  const std::string& text = reader.text;
  if (kind == "string") {
    FcPatternAddString(reader.pattern, object, reinterpret_cast<const FcChar8*>(text.c_str()));
  } else if (kind == "int") {
    FcPatternAddInteger(reader.pattern, object, std::atoi(text.c_str()));
  } else if (kind == "double") {
    FcPatternAddDouble(reader.pattern, object, std::atof(text.c_str()));
  } else if (kind == "bool") {
    FcPatternAddBool(reader.pattern, object,
                     text == "true" || text == "yes" || text == "1" ? FcTrue : FcFalse);
  } else if (kind == "const") {
    // Symbolic names become numbers here, for example bold becomes 200; a name fontconfig does not
    // know adds nothing.
    int value = 0;
    if (FcNameConstant(reinterpret_cast<const FcChar8*>(text.c_str()), &value)) {
      FcPatternAddInteger(reader.pattern, object, value);
    }
  }
}

void XMLCALL Start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& reader = *static_cast<TRulesReader*>(data);
  const std::string tag = name;
  reader.text.clear();
  if (tag == "selectfont") {
    ++reader.selectDepth;
  } else if (reader.selectDepth == 0) {
    // Elements outside selectfont are ignored, so a pattern or value in a match rule is never
    // taken for a selection rule.
    return;
  } else if (tag == "acceptfont") {
    reader.list = TRulesReader::EList::kAccept;
  } else if (tag == "rejectfont") {
    reader.list = TRulesReader::EList::kReject;
  } else if (tag == "pattern" && reader.list != TRulesReader::EList::kNone) {
    reader.pattern = FcPatternCreate();
  } else if (tag == "patelt") {
    reader.element.clear();
    // expat passes names and values in turn and ends the array with null, hence the step of two.
    for (int i = 0; attributes[i]; i += 2) {
      if (std::string(attributes[i]) == "name") reader.element = attributes[i + 1];
    }
  } else {
    reader.valueKind = tag;
  }
}

void XMLCALL End(void* data, const XML_Char* name) {
  auto& reader = *static_cast<TRulesReader*>(data);
  const std::string tag = name;
  if (reader.selectDepth == 0) return;
  const bool accept = reader.list == TRulesReader::EList::kAccept;
  if (tag == "selectfont") {
    --reader.selectDepth;
  } else if (tag == "acceptfont" || tag == "rejectfont") {
    reader.list = TRulesReader::EList::kNone;
  } else if (tag == "glob" && reader.list != TRulesReader::EList::kNone) {
    (accept ? reader.acceptGlobs : reader.rejectGlobs)->push_back(reader.text);
  } else if (tag == "pattern" && reader.pattern) {
    (accept ? reader.acceptPatterns : reader.rejectPatterns)->push_back(reader.pattern);
    reader.pattern = nullptr;
  } else if (tag == "patelt") {
    reader.element.clear();
  } else if (tag == reader.valueKind) {
    // The value is added at its end tag, when its character data is complete.
    AddValue(reader);
    reader.valueKind.clear();
  }
  reader.text.clear();
}

// expat may deliver one run of characters in several calls and does not end them with a zero, so
// each piece is appended by its length.
void XMLCALL Text(void* data, const XML_Char* text, int length) {
  static_cast<TRulesReader*>(data)->text.append(text, static_cast<size_t>(length));
}

bool MatchesAny(FcConfig* config, const std::vector<FcPattern*>& patterns, FcPattern* face) {
  if (patterns.empty()) return false;
  FcFontSet* one = FcFontSetCreate();
  if (!one) return false;
  // The set takes over one reference to each pattern it holds and drops it when destroyed. The
  // extra reference keeps the caller's face alive.
  FcPatternReference(face);
  FcFontSetAdd(one, face);
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
  bool matched = false;
  for (FcPattern* pattern : patterns) {
    FcFontSet* found = FcFontSetList(config, &one, 1, pattern, objects);
    matched = found && found->nfont > 0;
    if (found) FcFontSetDestroy(found);
    if (matched) break;
  }
  FcObjectSetDestroy(objects);
  FcFontSetDestroy(one);
  return matched;
}

}  // namespace

bool QNGlobMatches(const char* glob, const char* text) {
  // Iterative, with one point to come back to: the last '*', as fontconfig's own matcher does.
  const char* star = nullptr;
  // After a mismatch the last star takes one more character and matching restarts behind it. For
  // a*b*c and a-b-b-c, the second star starts out empty, then grows over "-b-" until c meets the
  // final c. Earlier stars need no second try, since the last one can absorb whatever they would
  // have taken.
  const char* resume = nullptr;
  while (*text) {
    if (*glob == '*') {
      star = glob++;
      resume = text;
    } else if (*glob == '?' || *glob == *text) {
      ++glob;
      ++text;
    } else if (star) {
      glob = star + 1;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*glob == '*') ++glob;
  return *glob == '\0';
}

TFontSelection::TFontSelection(FcConfig* config) : fConfig(config) {
  if (!config) return;
  FcConfigFileInfoIter iterator;
  FcConfigFileInfoIterInit(config, &iterator);
  do {
    FcChar8* name = nullptr;
    FcChar8* description = nullptr;
    FcBool enabled = FcFalse;
    if (!FcConfigFileInfoIterGet(config, &iterator, &name, &description, &enabled)) break;
    const std::string path = reinterpret_cast<const char*>(name);
    FcStrFree(name);
    FcStrFree(description);
    // continue jumps to the loop's condition, so the iterator still advances past a disabled file.
    if (!enabled) continue;
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    if (file) AddRulesOfText(text.str());
  } while (FcConfigFileInfoIterNext(config, &iterator));
}

TFontSelection::~TFontSelection() {
  for (FcPattern* pattern : fAcceptPatterns) FcPatternDestroy(pattern);
  for (FcPattern* pattern : fRejectPatterns) FcPatternDestroy(pattern);
}

void TFontSelection::AddRulesOfText(const std::string& text) {
  // Quick way out for the many files without a rule of this kind.
  if (text.find("selectfont") == std::string::npos) return;
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr),
                                                                 XML_ParserFree);
  if (!parser) return;
  TRulesReader reader;
  reader.acceptGlobs = &fAcceptGlobs;
  reader.rejectGlobs = &fRejectGlobs;
  reader.acceptPatterns = &fAcceptPatterns;
  reader.rejectPatterns = &fRejectPatterns;
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), Start, End);
  XML_SetCharacterDataHandler(parser.get(), Text);
  XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1);
  // No end tag handed this pattern to a list, so it is still the reader's to release.
  if (reader.pattern) FcPatternDestroy(reader.pattern);  // a document cut off inside a pattern
}

// Globs and patterns are two tests in turn. An accept glob cancels reject globs but not reject
// patterns, and an accept pattern cannot bring back a file that a reject glob dropped. A face
// without a file is judged by patterns alone.
bool TFontSelection::Accepts(FcPattern* face) const {
  FcChar8* file = nullptr;
  if (FcPatternGetString(face, FC_FILE, 0, &file) == FcResultMatch && file) {
    const char* path = reinterpret_cast<const char*>(file);
    const auto matches = [path](const std::string& glob) {
      return QNGlobMatches(glob.c_str(), path);
    };
    const bool accepted = std::any_of(fAcceptGlobs.begin(), fAcceptGlobs.end(), matches);
    if (!accepted && std::any_of(fRejectGlobs.begin(), fRejectGlobs.end(), matches)) return false;
  }
  if (MatchesAny(fConfig, fAcceptPatterns, face)) return true;
  return !MatchesAny(fConfig, fRejectPatterns, face);
}
