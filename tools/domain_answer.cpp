// The domain answer and the filters of `glyphmill list`.
#include "tools/domain_answer.h"

#include <algorithm>

#include "platform/base/utf8.h"
#include "stream/stream_format.h"
#include "tools/face_text.h"
#include "tools/shown_text.h"
#include "tools/value_text.h"

// Flattens the worker's nested answer into lists of font directories and files, then selects faces
// from them. Walk and Place call each other down the tree, carrying the domain name and the depth,
// and append to one TDomainAnswer. The file entries keep borrowed pointers into the value that was
// read, so that value must outlive them and any matching done on them. The parsers for domains and
// characters turn option text into the mask and the code points, and leave their output untouched
// on failure. Matching then tests each face against the whole filter and returns copied text,
// sorted and without adjacent repeats.
const TDomainName kQNDomainNames[4] = {
    {"user", kPVUserDomainMask},
    {"local", kPVLocalDomainMask},
    {"network", kPVNetworkDomainMask},
    {"system", kPVSystemDomainMask},
};

bool QNParseDomainMask(const std::string& text, uint32_t& mask, std::string& error) {
  uint32_t result = 0;
  size_t start = 0;
  for (;;) {
    // The last word has no comma after it: find returns npos, and min turns that into the end of
    // the text. For "user," the second round starts at 5, the text's size, and yields an empty
    // word, which is an error.
    const size_t end = std::min(text.find(',', start), text.size());
    const std::string word = text.substr(start, end - start);
    const auto* domain = std::find_if(std::begin(kQNDomainNames), std::end(kQNDomainNames),
                                      [&](const TDomainName& d) { return word == d.name; });
    // "all" is not in the table, so it is tested on its own. Words combine by OR, which makes
    // repeats and "system,all" harmless.
    if (word == "all") {
      result |= kPVAllDomainsMask;
    } else if (domain != std::end(kQNDomainNames)) {
      result |= domain->mask;
    } else {
      error = word.empty() ? "an empty domain in '" + text + "'"
                           : "unknown domain '" + word + "' (user, local, system, network or all)";
      return false;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  mask = result;
  return true;
}

namespace {

// An error value counts as a file's answer too, which keeps a file that failed apart from one that
// was merely listed.
bool IsFileAnswer(const void* value) {
  return QNIsFaceArray(value) || PVGetTypeID(value) == PVErrorGetTypeID();
}

void Walk(const void* value, const std::string& domain, int depth, TDomainAnswer& answer);

void Place(const void* url, const void* value, const std::string& domain, int depth,
           TDomainAnswer& answer) {
  std::string text;
  std::string path;
  QNCopyURLTextAndPath(url, text, path);
  // The URL's own form decides between directory and file; the disk is not consulted.
  if (PVURLHasDirectoryPath(static_cast<const PVURL*>(url))) {
    answer.directories.push_back({domain, std::move(path), std::move(text)});
    // The value is null when the URL came from an array or set: such a directory is recorded with
    // nothing beneath it.
    if (value) Walk(value, domain, depth + 1, answer);
    return;
  }
  answer.files.push_back(
      {domain, std::move(path), std::move(text), IsFileAnswer(value) ? value : nullptr});
}

void Walk(const void* value, const std::string& domain, int depth, TDomainAnswer& answer) {
  // Bounds the recursion, and with it the stack, however deeply the value nests. What lies deeper
  // is left out without an error.
  if (depth > kPVMaxNestingDepth) return;
  const PVTypeID type = PVGetTypeID(value);
  if (type == PVDictionaryGetTypeID()) {
    for (const TPair& pair : QNCopyPairs(value)) {
      if (PVGetTypeID(pair.key) == PVURLGetTypeID()) {
        Place(pair.key, pair.value, domain, depth, answer);
      } else {
        // The top level names the domains; deeper string keys only group what they hold.
        Walk(pair.value, domain.empty() ? QNUTF8OfString(pair.key, '?') : domain, depth + 1,
             answer);
      }
    }
  } else if (type == PVArrayGetTypeID() || type == PVSetGetTypeID()) {
    for (const void* element : QNCopyElements(value)) {
      if (PVGetTypeID(element) == PVURLGetTypeID()) {
        Place(element, nullptr, domain, depth, answer);
      } else {
        Walk(element, domain, depth + 1, answer);
      }
    }
  }
}

// Works on bytes: only the ASCII space is dropped and only A to Z are lowered, so UTF-8 sequences
// pass through unchanged. "DejaVu Sans" becomes "dejavusans".
std::string Folded(const std::string& name) {
  std::string folded;
  for (const char c : name) {
    if (c == ' ') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return folded;
}

// A face may carry several names for one property, and one match is enough. An empty wanted name
// accepts even a face that lacks the property.
bool AnyNameMatches(const void* face, const char* property, const std::string& wanted) {
  if (wanted.empty()) return true;
  const std::vector<std::string> names = QNCopyStrings(QNGetValueForKey(face, property));
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return QNNamesMatch(name, wanted); });
}

bool CoversLanguage(const void* face, const std::string& wanted) {
  if (wanted.empty()) return true;
  const std::string tag = Folded(wanted);
  for (const std::string& language : QNCopyStrings(QNGetValueForKey(face, "lang"))) {
    const std::string have = Folded(language);
    if (have == tag) return true;
    // Wanted "zh" takes "zh-tw": the first two bytes agree and the next is a hyphen. Wanted "d"
    // does not take "de", where the next byte is "e". A wanted tag with a hyphen of its own needs
    // an exact match.
    if (tag.find('-') == std::string::npos && have.size() > tag.size() &&
        have.compare(0, tag.size(), tag) == 0 && have[tag.size()] == '-') {
      return true;
    }
  }
  return false;
}

bool CoversCharacters(const void* face, const std::vector<uint32_t>& characters) {
  if (characters.empty()) return true;
  const void* charset = QNGetValueForKey(face, "charset");
  // A face without a character set cannot be shown to cover anything, so it fails once characters
  // are asked for. The check also has to precede the cast below.
  if (PVGetTypeID(charset) != PVCharacterSetGetTypeID()) return false;
  const auto* set = static_cast<const PVCharacterSet*>(charset);
  return std::all_of(characters.begin(), characters.end(),
                     [set](uint32_t c) { return PVCharacterSetIsLongCharacterMember(set, c); });
}

}  // namespace

TDomainAnswer QNReadDomainAnswer(const void* value) {
  TDomainAnswer answer;
  Walk(value, "", 0, answer);
  return answer;
}

bool QNNamesMatch(const std::string& a, const std::string& b) { return Folded(a) == Folded(b); }

bool QNParseCharacters(const std::string& text, std::vector<uint32_t>& characters,
                       std::string& error) {
  std::vector<uint32_t> parsed;
  // Text with this prefix is committed to being a code point: "U+12g" is an error and is not read
  // as five characters. "U+" alone is too short and counts as text.
  if (text.size() > 2 && (text[0] == 'U' || text[0] == 'u') && text[1] == '+') {
    const std::string digits = text.substr(2);
    uint32_t value = 0;
    // stoul throws on text that has no digits and on overflow. Checking for one to six hex digits
    // first rules out both, as the largest value is then 0xFFFFFF.
    const bool hex = digits.size() <= 6 && std::all_of(digits.begin(), digits.end(), [](char c) {
                       return std::isxdigit(static_cast<unsigned char>(c));
                     });
    if (hex) value = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
    if (!hex || value > pvbase::kMaxCodePoint || pvbase::IsSurrogate(value)) {
      error = "'" + text + "' names no code point (U+0 to U+10FFFF, no surrogate)";
      return false;
    }
    parsed.push_back(value);
  } else {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    for (size_t i = 0; i < text.size();) {
      uint32_t c = 0;
      const int length = pvbase::DecodeUTF8(bytes + i, text.size() - i, c);
      // A length of 0 marks invalid UTF-8. The message counts bytes from 1, so a bad first byte is
      // byte 1.
      if (length == 0) {
        error = "--char takes UTF-8 text or U+XXXX; byte " + std::to_string(i + 1) +
                " of its text is not UTF-8";
        return false;
      }
      parsed.push_back(c);
      i += static_cast<size_t>(length);
    }
    if (parsed.empty()) {
      error = "--char needs at least one character";
      return false;
    }
  }
  // Appends, so several calls can build up one set of characters.
  characters.insert(characters.end(), parsed.begin(), parsed.end());
  return true;
}

bool QNFaceMatches(const void* face, const TFaceFilter& filter) {
  return AnyNameMatches(face, "family", filter.family) &&
         AnyNameMatches(face, "style", filter.style) && CoversLanguage(face, filter.language) &&
         CoversCharacters(face, filter.characters);
}

std::vector<TFaceLine> QNMatchFaces(const TDomainAnswer& answer, const TFaceFilter& filter) {
  std::vector<TFaceLine> lines;
  for (const TDomainFile& file : answer.files) {
    // Files that were only listed, or whose answer is an error, contribute no faces.
    if (!QNIsFaceArray(file.answer)) continue;
    for (const void* face : QNCopyElements(file.answer)) {
      if (!QNFaceMatches(face, filter)) continue;
      TFaceLine line;
      line.path = file.path;
      line.url = file.url;
      double index = 0;
      // A face without a readable index keeps the line's default of 0.
      if (QNGetDouble(QNGetValueForKey(face, "index"), index))
        line.index = static_cast<long long>(index);
      line.families = QNCopyStrings(QNGetValueForKey(face, "family"));
      line.styles = QNCopyStrings(QNGetValueForKey(face, "style"));
      lines.push_back(std::move(line));
    }
  }
  // Sorting also brings repeats together, which unique needs because it compares neighbours only.
  // Paths compare bytewise, so "B.ttf" precedes "a.ttf".
  std::stable_sort(lines.begin(), lines.end(), [](const TFaceLine& a, const TFaceLine& b) {
    return a.path != b.path ? a.path < b.path : a.index < b.index;
  });
  // A directory granted under two domains lists its files twice; one line per face.
  lines.erase(std::unique(lines.begin(), lines.end(),
                          [](const TFaceLine& a, const TFaceLine& b) {
                            return a.path == b.path && a.index == b.index &&
                                   a.families == b.families && a.styles == b.styles;
                          }),
              lines.end());
  return lines;
}

std::string QNFaceLineText(const TFaceLine& line) {
  std::string text = QNShownText(line.path) + ":" + std::to_string(line.index) + ":";
  // Either list may be empty, and front() on an empty vector is undefined.
  if (!line.families.empty()) text += " " + QNShownText(line.families.front());
  if (!line.styles.empty()) text += ", " + QNShownText(line.styles.front());
  return text;
}
