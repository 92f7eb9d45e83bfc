/*
 * Turns a font file into comparable text by two routes. QueryWithFontconfig runs fc-query in a
 * shell and cuts its output into lines and tab-separated fields, while DescribeAnswer walks an
 * array of dictionaries and renders each value through Text. Both fill maps keyed by
 * kComparedProperties, so a format difference between the routes shows up as a mismatch. Fixtures
 * live in one directory for the process, built on first use, and the fc-query route also takes its
 * configuration from there. Failures come back as empty strings, empty vectors or false, not as
 * exceptions raised here.
 */
#include "worker/parsing/worker_test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Owns the fixture directory. The name is stored only once the script has succeeded, so an empty
// name means there is nothing to use or to remove.
struct TFixtures {
  std::string directory;
  TFixtures() {
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() / "gm-worker-fixtures-XXXXXX";
    std::string templ = base.string();
    // mkdtemp overwrites the six X characters in place, which is why the path is first copied into
    // a writable string.
    if (mkdtemp(templ.data()) == nullptr) return;
    if (!MakeWorkerFixtures(templ)) {
      // The destructor would miss this directory, as its name has not been stored yet, so whatever
      // a failed script left is removed here.
      std::filesystem::remove_all(templ);
      return;
    }
    directory = templ;
    std::ofstream(directory + "/fonts.conf")
        << "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n";
  }
  ~TFixtures() {
    if (!directory.empty()) std::filesystem::remove_all(directory);
  }
};

// Returns what the command wrote to standard output. The exit status is dropped, so a command that
// fails without output looks like one with nothing to say.
std::string Run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  // getline reports no empty piece after a final separator, so it is added here: "a,b," split at
  // ',' gives "a", "b" and "". Empty text gives no parts at all.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

std::string CString(const void* string) {
  const auto* s = static_cast<const PVString*>(string);
  // Sized for the longest UTF-8 form plus the terminator, then cut back to the bytes before the
  // first NUL.
  std::string bytes(static_cast<size_t>(PVStringGetMaximumSizeForEncoding(PVStringGetLength(s),
                                                                          kPVStringEncodingUTF8)) +
                        1,
                    '\0');
  PVStringGetCString(s, bytes.data(), static_cast<PVIndex>(bytes.size()));
  bytes.resize(std::char_traits<char>::length(bytes.c_str()));
  return bytes;
}

std::string Number(const void* number) {
  double value = 0;
  PVNumberGetValue(static_cast<const PVNumber*>(number), kPVNumberDoubleType, &value);
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// fontconfig's text for a value: lists joined with ',', ranges as "[a b]", sets as sorted '|'.
std::string Text(const std::string& property, const void* value) {
  if (value == nullptr) return "";
  const PVTypeID type = PVGetTypeID(value);
  if (type == PVStringGetTypeID()) return CString(value);
  if (type == PVNumberGetTypeID()) return Number(value);
  if (type == PVBooleanGetTypeID())
    return PVBooleanGetValue(static_cast<const PVBoolean*>(value)) ? "True" : "False";
  if (type == PVArrayGetTypeID()) {
    const auto* array = static_cast<const PVArray*>(value);
    // Two elements with a number first are taken as a range: 100 and 900 give "[100 900]", while
    // two strings give "a,b".
    const bool range = PVArrayGetCount(array) == 2 &&
                       PVGetTypeID(PVArrayGetValueAtIndex(array, 0)) == PVNumberGetTypeID();
    std::string text = range ? "[" : "";
    for (PVIndex i = 0; i < PVArrayGetCount(array); ++i) {
      if (i > 0) text += range ? " " : ",";
      text += Text(property, PVArrayGetValueAtIndex(array, i));
    }
    return range ? text + "]" : text;
  }
  if (type == PVSetGetTypeID()) {
    const auto* set = static_cast<const PVSet*>(value);
    std::vector<const void*> members(static_cast<size_t>(PVSetGetCount(set)));
    PVSetGetValues(set, members.data());
    std::vector<std::string> tags;
    for (const void* member : members) tags.push_back(CString(member));
    // A set hands out its members in no useful order; sorting makes the text match the sorted lang
    // field in QueryWithFontconfig.
    std::sort(tags.begin(), tags.end());
    std::string text;
    for (const auto& tag : tags) text += (text.empty() ? "" : "|") + tag;
    return text;
  }
  if (type == PVCharacterSetGetTypeID()) {
    const auto* set = static_cast<const PVCharacterSet*>(value);
    // The first call, with no buffer, only obtains the count that sizes the vector for the second.
    std::vector<PVCodePointRange> ranges(
        static_cast<size_t>(PVCharacterSetGetRanges(set, nullptr, 0)));
    PVCharacterSetGetRanges(set, ranges.data(), static_cast<PVIndex>(ranges.size()));
    std::string text;
    char part[32];
    for (const auto& r : ranges) {
      // Hexadecimal without prefix, a single code point standing alone: 0x20 to 0x7e and 0xa0 give
      // "20-7e a0".
      if (r.first == r.last)
        std::snprintf(part, sizeof part, "%x", r.first);
      else
        std::snprintf(part, sizeof part, "%x-%x", r.first, r.last);
      text += (text.empty() ? "" : " ") + std::string(part);
    }
    return text;
  }
  return "?";
}

}  // namespace

const std::vector<std::string> kComparedProperties = {
    "index",        "family", "familylang", "style",  "stylelang", "fullname", "fullnamelang",
    "postscriptname", "weight", "width",      "slant",  "spacing",   "charset",  "lang"};

bool MakeWorkerFixtures(const std::string& directory) {
  for (const char* python : {"python3", "/usr/bin/python3"}) {
    const std::string command =
        std::string(python) + " " GM_WORKER_FIXTURE_SCRIPT " '" + directory + "' 2>/dev/null";
    // A missing interpreter also ends in a nonzero status, so the loop simply moves on to the next
    // one.
    if (std::system(command.c_str()) == 0) return true;
  }
  return false;
}

const std::string& WorkerFixtureDirectory() {
  static TFixtures fixtures;
  return fixtures.directory;
}

std::string WorkerFixture(const std::string& name) { return WorkerFixtureDirectory() + "/" + name; }

TFontFile OpenFontFile(const std::string& path) {
  TFontFile file;
  file.fd.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  PVRef<const PVString> string = PVAdopt(PVStringCreateWithFileSystemRepresentation(path.c_str()));
  file.url = PVAdopt(PVURLCreateWithFileSystemPath(string.get(), false));
  return file;
}

std::vector<TFaceText> QueryWithFontconfig(const std::string& path) {
  std::string format;
  // The backslash escapes reach fc-query unexpanded, and it turns them into the tab and newline. A
  // tab follows the last property too, so Split yields one extra empty field, which the loop below
  // never reads.
  for (const auto& property : kComparedProperties) format += "%{" + property + "}\\t";
  format += "\\n";
  const std::string command = "FONTCONFIG_FILE='" + WorkerFixtureDirectory() +
                              "/fonts.conf' fc-query -f '" + format + "' '" + path +
                              "' 2>/dev/null";
  std::vector<TFaceText> faces;
  for (const std::string& line : Split(Run(command), '\n')) {
    // The newline ending the output makes Split add an empty last part, which is not a face.
    if (line.empty()) continue;
    const std::vector<std::string> fields = Split(line, '\t');
    TFaceText face;
    for (size_t i = 0; i < kComparedProperties.size(); ++i) {
      std::string field = i < fields.size() ? fields[i] : "";
      if (kComparedProperties[i] == "lang") {  // as a sorted set
        std::vector<std::string> tags = Split(field, '|');
        std::sort(tags.begin(), tags.end());
        field.clear();
        for (const auto& tag : tags) field += (field.empty() ? "" : "|") + tag;
      }
      face[kComparedProperties[i]] = field;
    }
    faces.push_back(face);
  }
  return faces;
}

std::vector<TFaceText> DescribeAnswer(const void* answer) {
  std::vector<TFaceText> faces;
  if (PVGetTypeID(answer) != PVArrayGetTypeID()) return faces;
  const auto* array = static_cast<const PVArray*>(answer);
  for (PVIndex i = 0; i < PVArrayGetCount(array); ++i) {
    const auto* face = static_cast<const PVDictionary*>(PVArrayGetValueAtIndex(array, i));
    TFaceText text;
    for (const auto& property : kComparedProperties) {
      PVRef<const PVString> key = PVAdopt(PVStringCreateWithCString(property.c_str()));
      // A property missing from the dictionary becomes "", the same as an empty field from
      // fc-query.
      text[property] = Text(property, PVDictionaryGetValue(face, key.get()));
    }
    faces.push_back(text);
  }
  return faces;
}

// Reads until fread returns nothing instead of asking for the size first, because /proc files
// commonly report a size of zero.
std::string worker_test::ReadFile(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}
