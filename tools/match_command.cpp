// glyphmill match, and glyphmill list PATTERN: fontconfig's matcher and lister over the faces
// the worker answered for the directories fontconfig's configuration names, the domains' font
// directories and the trees asked for with --dir.
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <ostream>
#include <set>

#include "client/glyphmill.h"
#include "platform/value/pv_search_path.h"
#include "stream/file_url.h"
#include "tools/command_line.h"
#include "tools/domain_answer.h"
#include "tools/font_patterns.h"
#include "tools/natural_json.h"
#include "tools/progress.h"
#include "tools/query_commands.h"
#include "tools/stream_command.h"
#include "tools/value_text.h"

namespace {

// stat follows symbolic links, so a link to a directory counts; a path that does not exist or
// cannot be examined gives false.
bool IsDirectory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Compares text only, without resolving links. The character after the prefix has to be a slash:
// /usr/share/fonts-extra is not beneath /usr/share/fonts, because index 16 holds a hyphen. A
// directory that ends in a slash, such as the root, needs no such test. directory must not be
// empty.
bool IsBeneath(const std::string& path, const std::string& directory) {
  return path == directory ||
         (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
          (directory.back() == '/' || path[directory.size()] == '/'));
}

// Keeps a lone slash, so the root directory does not become an empty path.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The directories to ask about, in the order fontconfig reads its own: the configuration's,
// then the domains', then the user's own; one that lies beneath an earlier one is read with it.
std::vector<std::string> DirectoriesToAsk(const TFontMatcher& matcher,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> candidates = matcher.ConfiguredDirectories();
  PVRef<const PVArray> libraries = PVAdopt(
      PVCopySearchPathForDirectoriesInDomains(kPVLibraryDirectory, kPVAllDomainsMask, true));
  for (const void* library : QNCopyElements(libraries.get())) {
    const std::string path = WithoutTrailingSlash(QNURLPath(library));
    if (path.empty()) continue;
    // Both spellings are proposed; the directory test below drops whichever does not exist.
    candidates.push_back(path + "/fonts");
    candidates.push_back(path + "/Fonts");
  }
  candidates.insert(candidates.end(), extra.begin(), extra.end());
  std::vector<std::string> directories;
  for (std::string candidate : candidates) {
    candidate = WithoutTrailingSlash(candidate);
    if (!IsDirectory(candidate)) continue;
    // Only directories kept earlier are compared. With /f before /f/x the second is dropped; with
    // /f/x before /f both stay, which keeps the configuration's order. GatherFaces then drops the
    // files answered twice.
    const bool covered =
        std::any_of(directories.begin(), directories.end(),
                    [&](const std::string& earlier) { return IsBeneath(candidate, earlier); });
    if (!covered) directories.push_back(candidate);
  }
  return directories;
}

// One folder of the tree that ScanOrder rebuilds from file paths. As sets, both members absorb
// repeated inserts, since every file registers the folders above it again.
struct TFolder {
  std::set<std::string> files;    // full paths, in byte order
  std::set<std::string> folders;  // full paths of the folders beneath it that hold fonts
};

// The files of the answers in the order fontconfig's scan adds them: the roots first, then
// breadth first, each folder's files and then its folders in byte order of their names.
std::vector<std::string> ScanOrder(const std::vector<std::string>& roots,
                                   const std::vector<std::string>& files) {
  std::map<std::string, TFolder> folders;
  for (const std::string& file : files) {
    // A file belongs to the first root that contains it, so with nested roots it still appears
    // once in the order. A file beneath no root is left out.
    const auto root = std::find_if(roots.begin(), roots.end(),
                                   [&](const std::string& r) { return IsBeneath(file, r); });
    if (root == roots.end()) continue;
    std::string folder = file.substr(0, file.rfind('/'));
    folders[folder].files.insert(file);
    // Links each folder to its parent up to the root, so that folders holding no fonts themselves
    // still lead to those that do. For root /f and file /f/x/y/a.ttf, /f/x gets the child /f/x/y,
    // then /f gets the child /f/x.
    while (folder != *root && folder.size() > root->size()) {
      const std::string parent = folder.substr(0, folder.rfind('/'));
      folders[parent].folders.insert(folder);
      folder = parent;
    }
  }
  std::vector<std::string> order;
  // All roots are queued before any subfolder. With roots /f and /g and fonts in /f, /f/x and /g,
  // the order is the files of /f, those of /g, then those of /f/x.
  std::deque<std::string> queue(roots.begin(), roots.end());
  while (!queue.empty()) {
    const auto found = folders.find(queue.front());
    queue.pop_front();
    // A root without fonts has no entry, and find does not create one.
    if (found == folders.end()) continue;
    order.insert(order.end(), found->second.files.begin(), found->second.files.end());
    queue.insert(queue.end(), found->second.folders.begin(), found->second.folders.end());
  }
  return order;
}

// Asks the worker about every directory and adds each font's faces to the matcher. False with
// error when no worker answers; a directory the worker refuses is reported to err and left out.
bool GatherFaces(TFontMatcher& matcher, const std::string& command, const TArguments& parsed,
                 std::ostream& err, std::string& error) {
  const std::vector<std::string> directories = DirectoriesToAsk(matcher, parsed.Values("--dir"));
  TAsker asker(command, parsed);
  TProgress progress(command);
  // The map below holds plain pointers to values inside these dictionaries, so the answers have to
  // live until the last AddFileAnswer call.
  std::vector<PVRef<const void>> answers;
  std::map<std::string, const void*> fileAnswers;
  for (const std::string& directory : directories) {
    progress.Set("reading the fonts of " + directory);
    PVRef<const PVURL> url = QNCreateFileURL(directory, true);
    if (!url) continue;
    const PVURL* asked = url.get();
    PVRef<const void> answer = asker.Ask(
        EService::kSecondary, [asked] { return GetGlyphmillVT()->CopyDirectoryInfo(asked); });
    // No answer at all ends the whole command, while an answer that is not a dictionary, handled
    // next, costs just this one directory.
    if (!answer) {
      error = directory + ": " + asker.Error();
      return false;
    }
    if (PVGetTypeID(answer.get()) != PVDictionaryGetTypeID()) {
      err << command << ": " << directory << ": " << QNErrorValueMessage(answer.get()) << "\n";
      continue;
    }
    for (const TPair& pair : QNCopyPairs(answer.get())) {
      // emplace keeps the first answer for a path, so a file reported for two overlapping
      // directories adds its faces once.
      fileAnswers.emplace(QNURLPath(pair.key), pair.value);
    }
    answers.push_back(std::move(answer));
  }
  std::vector<std::string> files;
  for (const auto& [path, answer] : fileAnswers) files.push_back(path);
  // The map is sorted by path, which is not the order of a scan. The order matters because
  // fontconfig's matcher keeps the earlier of two faces that score alike.
  for (const std::string& file : ScanOrder(directories, files))
    matcher.AddFileAnswer(fileAnswers[file]);
  return true;
}

const char kSourcesText[] =
    "The faces are those of the directories fontconfig's configuration names (<dir>,\n"
    "~/.fonts, the user's and the system's font directories), of the domains' font\n"
    "directories and of every --dir, read by the worker; fontconfig's rules, aliases,\n"
    "preferences and <selectfont> choices apply, and no font is opened by this\n"
    "command.\n";

const std::string kMatchUsage =
    "usage: glyphmill match [--sort | --all | --text TEXT] [--json] [-f FORMAT]\n"
    "                       [--dir DIR]... [--no-spawn] [--timeout S]\n"
    "                       PATTERN [ELEMENT...]\n"
    "\n"
    "The face that fontconfig's matcher picks for PATTERN, in fontconfig's pattern\n"
    "syntax ('DejaVu Serif:bold', monospace:lang=ja,\n"
    "sans-serif:weight=200:slant=100), printed as fc-match prints it: file: \"family\"\n"
    "\"style\".\n"
    "\n"
    "  -s, --sort   the fallback list, faces that add no coverage left out (fc-match\n"
    "               -s)\n"
    "  -a, --all    every face, in fallback order (fc-match -a)\n"
    "  --text TEXT  the fewest faces, in fallback order, that together show TEXT;\n"
    "               characters no face covers are named on standard error (exit\n"
    "               status 1)\n"
    "  ELEMENT      print only these properties, as a pattern (family style file ...)\n"
    "  -f FORMAT    fontconfig's format text, e.g. '%{family[0]}: %{file}\\n'\n"
    "  --dir DIR    also the fonts beneath DIR; may be given more than once\n"
    "  --json       an array of {\"path\", \"file\", \"index\", \"family\", \"style\"} objects\n" +
    std::string(kQNWorkerOptionsText) + "\n" + std::string(kSourcesText);

// The n-th value of a property, or an empty string when there is none or it is no string.
// fontconfig's pointer belongs to the pattern, so the text is copied.
std::string StringOf(FcPattern* pattern, const char* object, int n = 0) {
  FcChar8* text = nullptr;
  if (FcPatternGetString(pattern, object, n, &text) != FcResultMatch || !text) return {};
  return reinterpret_cast<const char*>(text);
}

// A face may carry several names, for instance one per language. The loop ends at the first index
// for which fontconfig reports no value.
std::vector<std::string> StringsOf(FcPattern* pattern, const char* object) {
  std::vector<std::string> strings;
  FcChar8* text = nullptr;
  for (int n = 0; FcPatternGetString(pattern, object, n, &text) == FcResultMatch && text; ++n) {
    strings.emplace_back(reinterpret_cast<const char*>(text));
  }
  return strings;
}

TNaturalJSON FaceJSON(FcPattern* face) {
  TNaturalJSON json = TNaturalJSON::object();
  const std::string path = StringOf(face, FC_FILE);
  json["path"] = path;
  PVRef<const PVURL> url = QNCreateFileURL(path, false);
  json["file"] = url ? QNURLText(url.get()) : "";
  // The call leaves index alone when the face has no such property, so 0 is what gets printed
  // then.
  int index = 0;
  FcPatternGetInteger(face, FC_INDEX, 0, &index);
  json["index"] = index;
  json["family"] = StringsOf(face, FC_FAMILY);
  json["style"] = StringsOf(face, FC_STYLE);
  return json;
}

// How a face is printed: the format given, else fc-match's and fc-list's own.
struct TPrinter {
  std::string format;
  std::vector<std::string> elements;

  std::string Text(FcPattern* face) const {
    // No elements means the whole face. This has to be decided before filtering, since a filter
    // with an empty object set would leave nothing to print.
    if (elements.empty()) return QNFormatPattern(face, format);
    TPattern filtered(FcPatternFilter(face, Objects().get()));
    return filtered ? QNFormatPattern(filtered.get(), format) : std::string();
  }
  // The set is built anew for each call and released by the returned pointer.
  std::unique_ptr<FcObjectSet, void (*)(FcObjectSet*)> Objects() const {
    std::unique_ptr<FcObjectSet, void (*)(FcObjectSet*)> objects(FcObjectSetCreate(),
                                                                 FcObjectSetDestroy);
    for (const std::string& element : elements) FcObjectSetAdd(objects.get(), element.c_str());
    return objects;
  }
};

// withElements is the default format when elements are named.
TPrinter PrinterOf(const TArguments& parsed, const char* defaultFormat, const char* withElements) {
  // The first operand is the pattern and the rest are elements, so there has to be at least one
  // operand; both callers refuse an empty list first. Of several -f options the last one counts.
  TPrinter printer;
  printer.elements.assign(parsed.operands.begin() + 1, parsed.operands.end());
  if (!parsed.Values("-f").empty()) {
    printer.format = parsed.Values("-f").back();
  } else {
    printer.format = printer.elements.empty() ? defaultFormat : withElements;
  }
  return printer;
}

// At least four hexadecimal digits: 0x41 gives U+0041 and 0x1F600 gives U+1F600. The longest
// 32-bit value takes 11 bytes with its final zero, so the buffer is large enough.
std::string CodePointText(uint32_t point) {
  char text[16];
  snprintf(text, sizeof text, "U+%04X", point);
  return text;
}

}  // namespace

int QNRunMatchCommand(const TCommandArguments& arguments, std::istream&, std::ostream& out,
                      std::ostream& err) {
  TArguments parsed;
  // A status of zero or more is the exit status of a run that ends here; a negative one means the
  // command goes on.
  if (const int status = QNParseOrReport(arguments,
                                         QNWithWorkerOptions({{"--sort", false},
                                                              {"-s", false},
                                                              {"--all", false},
                                                              {"-a", false},
                                                              {"--text", true},
                                                              {"--json", false},
                                                              {"-f", true},
                                                              {"--dir", true}}),
                                         "match", kMatchUsage, out, err, parsed);
      status >= 0) {
    return status;
  }
  if (parsed.operands.empty()) return QNBadUsage(err, "match", "which pattern?");
  const bool sort = parsed.Has("--sort") || parsed.Has("-s");
  const bool all = parsed.Has("--all") || parsed.Has("-a");
  // Each mode counts once however it was spelled, so -s together with --sort is accepted, while
  // --sort with --all is not.
  const int modes = int{sort} + int{all} + int{parsed.Has("--text")};
  if (modes > 1) return QNBadUsage(err, "match", "one of --sort, --all and --text");
  std::vector<uint32_t> text;
  std::string problem;
  // The characters of repeated --text options are gathered in one list.
  for (const std::string& value : parsed.Values("--text")) {
    if (!QNParseCharacters(value, text, problem)) return QNBadUsage(err, "match", problem);
  }
  TFontMatcher matcher;
  if (!matcher.Ready()) {
    err << "glyphmill match: fontconfig's configuration cannot be loaded\n";
    return kQNExitFailure;
  }
  // The pattern is checked before the worker is asked, so a mistake in it is reported without
  // waiting for any fonts to be read.
  TPattern prepared = matcher.Prepared(parsed.operands.front());
  if (!prepared) return QNBadUsage(err, "match", "'" + parsed.operands.front() + "' is no pattern");
  if (!GatherFaces(matcher, "glyphmill match", parsed, err, problem)) {
    err << "glyphmill match: " << problem << "\n";
    return kQNExitFailure;
  }

  // owned keeps the patterns alive, while faces holds plain pointers to those that will be
  // printed, so owned has to outlast the printing.
  std::vector<TPattern> owned;
  std::vector<FcPattern*> faces;
  std::vector<uint32_t> missing;
  if (sort || all || parsed.Has("--text")) {
    // Only --sort trims. For --text the full list is passed on, and QNFacesCoveringText makes its
    // own choice from it.
    owned = matcher.Sort(prepared.get(), sort);
    if (parsed.Has("--text")) {
      faces = QNFacesCoveringText(owned, text, missing);
    } else {
      for (const TPattern& face : owned) faces.push_back(face.get());
    }
  } else if (TPattern best = matcher.Match(prepared.get())) {
    // The pointer is taken before the move. Moving the owner into the vector does not move the
    // pattern, so it stays valid.
    faces.push_back(best.get());
    owned.push_back(std::move(best));
  }
  // When --text finds no face for any character, missing is not empty. That case goes on, so the
  // output is still written and the characters are named at the end.
  if (faces.empty() && missing.empty()) {
    err << "glyphmill match: no font found\n";
    return kQNExitFailure;
  }

  if (parsed.Has("--json")) {
    TNaturalJSON list = TNaturalJSON::array();
    for (FcPattern* face : faces) list.push_back(FaceJSON(face));
    // With --text the result is an object that also lists the uncovered characters; the other
    // modes print a bare array.
    if (parsed.Has("--text")) {
      TNaturalJSON json = TNaturalJSON::object();
      json["faces"] = std::move(list);
      json["uncovered"] = TNaturalJSON::array();
      for (uint32_t point : missing) json["uncovered"].push_back(CodePointText(point));
      out << QNNaturalJSONText(json);
    } else {
      out << QNNaturalJSONText(list);
    }
  } else {
    const TPrinter printer = PrinterOf(parsed, "%{=fcmatch}\n", "%{=unparse}\n");
    for (FcPattern* face : faces) out << printer.Text(face);
  }
  // The faces that were found have already been printed, so a partly covered text gives both a
  // result and a failure status.
  if (!missing.empty()) {
    err << "glyphmill match: no font covers";
    for (uint32_t point : missing) err << " " << CodePointText(point);
    err << "\n";
    return kQNExitFailure;
  }
  return kQNExitSuccess;
}

namespace {

const std::string kPatternListUsage =
    "usage: glyphmill list [--json] [-f FORMAT] [--dir DIR]... [--no-spawn]\n"
    "                      [--timeout S] PATTERN [ELEMENT...]\n"
    "\n"
    "The faces that match PATTERN in fontconfig's pattern syntax, as fc-list lists\n"
    "them: ':' for every face, ':lang=ar', ':spacing=mono', 'family=DejaVu\n"
    "Sans:style=Bold', ':charset=3c8', ':variable=true'. Languages match as\n"
    "fontconfig matches them (en-gb finds fonts that cover en). With ELEMENTs (family\n"
    "style file ...) only those are printed, as a pattern.\n"
    "\n"
    "  -f FORMAT    fontconfig's format text, e.g. '%{family[0]}: %{file}\\n'\n"
    "  --dir DIR    also the fonts beneath DIR; may be given more than once\n"
    "  --json       an array of {\"path\", \"file\", \"index\", \"family\", \"style\"} objects\n" +
    std::string(kQNWorkerOptionsText) + "\n" + std::string(kSourcesText);

}  // namespace

// Tells the two forms of the list command apart. Arguments that do not parse with the options
// given here, such as those with --family, are not taken as a pattern, and neither is a request
// for help.
bool QNListTakesPattern(const TCommandArguments& arguments) {
  TArguments parsed;
  std::string ignored;
  const bool options = QNParseArguments(
      arguments, QNWithWorkerOptions({{"--json", false}, {"-f", true}, {"--dir", true}}), parsed,
      ignored);
  if (!options || parsed.help) return false;
  // These forms belong to the pattern lister even without a pattern, so "list -f FORMAT" alone
  // gets its "which pattern?" message.
  if (parsed.Has("-f") || parsed.Has("--dir") || parsed.operands.size() > 1) return true;
  if (parsed.operands.empty()) return false;
  // One word that names domains keeps its meaning; any other is a pattern.
  uint32_t mask = 0;
  return !QNParseDomainMask(parsed.operands.front(), mask, ignored);
}

int QNRunPatternListCommand(const TCommandArguments& arguments, std::ostream& out,
                            std::ostream& err) {
  TArguments parsed;
  if (const int status = QNParseOrReport(
          arguments, QNWithWorkerOptions({{"--json", false}, {"-f", true}, {"--dir", true}}),
          "list", kPatternListUsage, out, err, parsed);
      status >= 0) {
    return status;
  }
  if (parsed.operands.empty()) return QNBadUsage(err, "list", "which pattern?");
  TFontMatcher matcher;
  if (!matcher.Ready()) {
    err << "glyphmill list: fontconfig's configuration cannot be loaded\n";
    return kQNExitFailure;
  }
  // Parsed but not prepared, unlike in the match command. Listing requires a face to agree with
  // every property of the pattern, so added defaults would shut out faces the user never meant to
  // exclude.
  TPattern pattern = TFontMatcher::Parse(parsed.operands.front());
  if (!pattern) {
    return QNBadUsage(err, "list", "'" + parsed.operands.front() + "' is no pattern");
  }
  // A list reads coverage only where the pattern, an element or the format names it.
  FcCharSet* ignored = nullptr;
  // The raw arguments are searched for the property's name, which finds it in an element or in a
  // format such as %{charset}. A chance hit, say in a directory's name, merely costs the extra
  // reading.
  const bool charsets =
      FcPatternGetCharSet(pattern.get(), FC_CHARSET, 0, &ignored) == FcResultMatch ||
      std::any_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
        return argument.find(FC_CHARSET) != std::string::npos;
      });
  // This affects faces added afterwards, so it has to come before GatherFaces.
  if (!charsets) matcher.LeaveOutCharsets();
  std::string problem;
  if (!GatherFaces(matcher, "glyphmill list", parsed, err, problem)) {
    err << "glyphmill list: " << problem << "\n";
    return kQNExitFailure;
  }
  const TPrinter printer = PrinterOf(parsed, "%{=fclist}\n", "%{=fclist}\n");
  if (parsed.Has("--json")) {
    // Faces are written one by one, and the lister is asked for just the four properties that
    // FaceJSON reads. Named elements and -f have no effect here.
    TNaturalJSONWriter writer(out);
    writer.Open(false);
    for (const TPattern& face :
         matcher.List(pattern.get(), {FC_FAMILY, FC_STYLE, FC_FILE, FC_INDEX}))
      writer.Element(FaceJSON(face.get()));
    writer.Close();
    return kQNExitSuccess;
  }
  // The lister already reduces each face to the named elements, so the format is applied directly
  // and not through TPrinter::Text. An empty result prints nothing and still counts as success,
  // unlike in the match command.
  for (const TPattern& face : matcher.List(pattern.get(), printer.elements)) {
    out << QNFormatPattern(face.get(), printer.format);
  }
  return kQNExitSuccess;
}
