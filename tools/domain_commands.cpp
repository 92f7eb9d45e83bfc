// glyphmill domains and list: the fonts of the standard font directories.
#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <vector>

#include "client/glyphmill.h"
#include "platform/base/utf8.h"
#include "tools/command_line.h"
#include "tools/domain_answer.h"
#include "tools/face_text.h"
#include "tools/natural_json.h"
#include "tools/progress.h"
#include "tools/query_commands.h"
#include "tools/shown_text.h"
#include "tools/stream_command.h"
#include "tools/value_text.h"

namespace {

// Both usage texts below end with or contain this block, so its wording has to hold for domains
// and for list alike.
constexpr char kDomainsText[] =
    "DOMAINS is a comma-separated list of user, local, system and network, or all\n"
    "(the default): user is $XDG_DATA_HOME/fonts (default ~/.local/share/fonts),\n"
    "local /usr/local/share/fonts, system /usr/share/fonts; network has none.\n";

// The domains of the answer, asked with the flag (true: every font parsed).
PVRef<const void> AskDomains(const std::string& command, const TArguments& parsed, uint32_t mask,
                             bool parse, std::string& error) {
  // The asker has to outlive the call to Ask, since the reason for a missing answer is read from
  // it afterwards.
  TAsker asker(command, parsed);
  TProgress progress(command);
  progress.Set(parse ? "reading the fonts of the font directories"
                     : "listing the font directories");
  // mask and parse are captured by value, so the closure holds no reference into this frame. The
  // parse flag is what separates the two commands: false for domains, true for list.
  PVRef<const void> answer = asker.Ask(EService::kSecondary, [mask, parse] {
    return GetGlyphmillVT()->CopyDomainInfo(mask, parse);
  });
  // error is written only when there is no answer; otherwise the caller's string stays as it was.
  if (!answer) error = asker.Error();
  return answer;
}

// Joined at start-up from the command's own text, the shared worker options and the shared DOMAINS
// block, so a change to either shared part shows in the help of both commands.
const std::string kDomainsUsage =
    "usage: glyphmill domains [--json] [--list] [--no-spawn] [--timeout S] [DOMAINS]\n"
    "\n"
    "The font directories of each domain and how many files they hold: listed, not\n"
    "parsed (fast), so a file counted may turn out to be no font; glyphmill list\n"
    "parses them.\n"
    "\n"
    "  --list       every file too, one path per line\n"
    "  --json       {\"<domain>\": {\"directories\": {\"<path>\": \"<URL>\"}, \"files\":\n"
    "               {\"<path>\": \"<URL>\"}}}\n" +
    std::string(kQNWorkerOptionsText) + "\n" + std::string(kDomainsText);

}  // namespace

// Lists the files of the requested domains without parsing them, then builds one section per
// domain: text is written as the loop goes, JSON is gathered and written once at the end. Every
// exit before the answer is read leaves no partial listing on out.
int QNRunDomainsCommand(const TCommandArguments& arguments, std::istream&, std::ostream& out,
                        std::ostream& err) {
  TArguments parsed;
  // A status of zero or more ends the command with that exit code; a negative one means the
  // arguments were parsed and the command goes on.
  if (const int status =
          QNParseOrReport(arguments, QNWithWorkerOptions({{"--json", false}, {"--list", false}}),
                          "domains", kDomainsUsage, out, err, parsed);
      status >= 0) {
    return status;
  }
  std::string problem;
  // The domains form a single operand: "user,local" is accepted, while "user local" makes two
  // operands and is refused.
  if (parsed.operands.size() > 1) {
    return QNBadUsage(err, "domains", "one list of domains, separated by commas");
  }
  // Without an operand the mask keeps every domain. The same mask is used twice, to ask for the
  // domains and to choose the sections printed below.
  uint32_t mask = kPVAllDomainsMask;
  if (!parsed.operands.empty() && !QNParseDomainMask(parsed.operands.front(), mask, problem)) {
    return QNBadUsage(err, "domains", problem);
  }
  PVRef<const void> answer = AskDomains("glyphmill domains", parsed, mask, false, problem);
  if (!answer) {
    err << "glyphmill domains: " << problem << "\n";
    return kQNExitFailure;
  }
  // The file lists built below point into this object, so it must stay unchanged and in scope
  // until the loop is done.
  const TDomainAnswer domains = QNReadDomainAnswer(answer.get());
  TNaturalJSON json = TNaturalJSON::object();
  // Walking the name table rather than the answer fixes the order of the sections, and gives a
  // requested domain its text line even when the answer holds nothing for it.
  for (const TDomainName& domain : kQNDomainNames) {
    if (!(mask & domain.mask)) continue;
    std::vector<std::string> directories;
    // In path order, each path once (the first the answer gave: a directory of two domains, or
    // one granted twice, lists its files again).
    std::vector<const TDomainFile*> files;
    TNaturalJSON shape = {{"directories", TNaturalJSON::object()},
                           {"files", TNaturalJSON::object()}};
    for (const TDomainDirectory& directory : domains.directories) {
      if (directory.domain != domain.name) continue;
      directories.push_back(directory.path);
      // Keyed by path, so a directory that comes twice within a domain still makes one JSON
      // member.
      shape["directories"][QNJSONPathText(directory.path)] = directory.url;
    }
    for (const TDomainFile& file : domains.files) {
      if (file.domain == domain.name) files.push_back(&file);
    }
    // The sort must be stable: files of equal path keep the answer's order, which lets the next
    // step retain the first one. For example b, a (first), a (second) becomes a (first), a
    // (second), b, and then a (first), b, counted as 2 files.
    std::stable_sort(files.begin(), files.end(), [](const TDomainFile* a, const TDomainFile* b) {
      return a->path < b->path;
    });
    // std::unique drops only neighbouring equals, so it depends on the sort above; erase then
    // removes the leftover tail, without which the count would be too high.
    files.erase(std::unique(files.begin(), files.end(),
                            [](const TDomainFile* a, const TDomainFile* b) {
                              return a->path == b->path;
                            }),
                files.end());
    if (parsed.Has("--json")) {
      for (const TDomainFile* file : files) shape["files"][QNJSONPathText(file->path)] = file->url;
      // A domain without directories is left out of the JSON, whereas the text form names it with
      // "no font directory". Moving shape is fine because the loop continues at once and the next
      // domain builds its own.
      if (!directories.empty()) json[domain.name] = std::move(shape);
      continue;
    }
    out << domain.name << ": " << files.size() << (files.size() == 1 ? " file" : " files");
    out << (directories.empty() ? ", no font directory\n" : "\n");
    for (const std::string& directory : directories)
      out << "  directory " << QNShownText(directory) << "\n";
    if (parsed.Has("--list")) {
      // Written as one text: a line of each of thousands of files is cheap this way.
      std::string list;
      for (const TDomainFile* file : files) {
        list += "  ";
        QNAppendShownText(file->path, list);
        list += '\n';
      }
      out << list;
    }
  }
  // Written after the loop because the domains are members of one JSON object.
  if (parsed.Has("--json")) out << QNNaturalJSONText(json);
  return kQNExitSuccess;
}

namespace {

const std::string kListUsage =
    "usage: glyphmill list [--json] [--family NAME] [--style NAME] [--lang TAG]\n"
    "                      [--char TEXT|U+XXXX] [--no-spawn] [--timeout S] [DOMAINS]\n"
    "       glyphmill list [--json] [-f FORMAT] [--dir DIR]... [--no-spawn]\n"
    "                      [--timeout S] PATTERN [ELEMENT...]\n"
    "\n"
    "The faces in the font directories of the domains that match every filter given,\n"
    "one line per face: file:index: family, style. A file the worker could not answer\n"
    "is named with the reason on standard error. Asking again is fast: the worker\n"
    "keeps its answers.\n"
    "\n"
    "  --family NAME   a family name of the face (any of its languages), compared as\n"
    "                  fontconfig compares names: case and spaces aside\n"
    "  --style NAME    a style name of the face, compared the same way\n"
    "  --lang TAG      a language the face covers (\"de\", \"zh-tw\"; \"zh\" takes any\n"
    "                  zh-*)\n"
    "  --char TEXT     every character of TEXT is covered; U+XXXX names one code\n"
    "                  point; may be given more than once\n"
    "  --json          an array of {\"path\", \"file\" (its URL), \"index\", \"family\",\n"
    "                  \"style\"} objects, and {\"path\", \"file\", \"error\"} for a file the\n"
    "                  worker could not answer\n" +
    std::string(kQNWorkerOptionsText) + "\n" + std::string(kDomainsText) +
    "\n"
    "With a fontconfig PATTERN (any word that names no domains), the faces that match\n"
    "it as fc-list lists them: see 'glyphmill list PATTERN --help'.\n";

}  // namespace

// Turns the options into a TFaceFilter, asks for the domains with every font parsed, and prints
// the faces that match. Files that failed do not stop the output: they are reported on err and
// only change the exit status.
int QNRunListCommand(const TCommandArguments& arguments, std::istream&, std::ostream& out,
                     std::ostream& err) {
  // Decided before any parsing, because the pattern form takes options such as -f and --dir that
  // the table below does not list and allows more than one operand.
  if (QNListTakesPattern(arguments)) return QNRunPatternListCommand(arguments, out, err);
  TArguments parsed;
  std::string problem;
  // The flag beside each name says whether the option takes a value, so --json stands alone and
  // the filters consume the next word.
  if (const int status = QNParseOrReport(arguments,
                                         QNWithWorkerOptions({{"--json", false},
                                                              {"--family", true},
                                                              {"--style", true},
                                                              {"--lang", true},
                                                              {"--char", true}}),
                                         "list", kListUsage, out, err, parsed);
      status >= 0) {
    return status;
  }
  if (parsed.operands.size() > 1) {
    return QNBadUsage(err, "list", "one list of domains, separated by commas");
  }
  uint32_t mask = kPVAllDomainsMask;
  if (!parsed.operands.empty() && !QNParseDomainMask(parsed.operands.front(), mask, problem)) {
    return QNBadUsage(err, "list", problem);
  }
  TFaceFilter filter;
  // A second value is refused instead of silently replacing the first. --char is absent from this
  // list because it may be repeated.
  for (const std::string name : {"--family", "--style", "--lang"}) {
    const std::vector<std::string> values = parsed.Values(name);
    if (values.size() > 1) return QNBadUsage(err, "list", name + " is given once");
  }
  if (!parsed.Values("--family").empty()) filter.family = parsed.Values("--family").front();
  if (!parsed.Values("--style").empty()) filter.style = parsed.Values("--style").front();
  if (!parsed.Values("--lang").empty()) filter.language = parsed.Values("--lang").front();
  // Each --char adds to the same filter.characters, so "--char A --char U+00E9" asks for faces
  // that cover both.
  for (const std::string& text : parsed.Values("--char")) {
    if (!QNParseCharacters(text, filter.characters, problem))
      return QNBadUsage(err, "list", problem);
  }

  // Parsing is requested here because names, languages and coverage can be matched only against
  // the faces inside each file.
  PVRef<const void> answer = AskDomains("glyphmill list", parsed, mask, true, problem);
  if (!answer) {
    err << "glyphmill list: " << problem << "\n";
    return kQNExitFailure;
  }
  const TDomainAnswer domains = QNReadDomainAnswer(answer.get());
  std::vector<TFaceLine> lines = QNMatchFaces(domains, filter);
  // Every file the worker could not answer, once (a directory of two domains lists it twice).
  std::map<std::string, const TDomainFile*> failed;
  for (const TDomainFile& file : domains.files) {
    // The null test comes first, so a file without an answer is passed over. An empty face array
    // counts as answered, and worker error code 1 is not reported either. For the rest emplace
    // keeps the first file of a path, and the map yields them in path order.
    if (file.answer && !QNIsFaceArray(file.answer) && !QNIsWorkerErrorCode(file.answer, 1))
      failed.emplace(file.path, &file);
  }
  int status = kQNExitSuccess;
  // Failures go to err in both output forms, which keeps out parseable. One failed file is enough
  // for a failing exit status, even if matching faces are printed.
  for (const auto& [path, file] : failed) {
    err << "glyphmill list: " << QNShownText(path) << ": "
        << QNShownText(QNErrorValueMessage(file->answer)) << "\n";
    status = kQNExitFailure;
  }
  if (parsed.Has("--json")) {
    // Elements are handed to the writer one at a time, so no JSON array of all faces is built
    // first.
    TNaturalJSONWriter writer(out);
    writer.Open(false);
    for (const TFaceLine& line : lines) {
      TNaturalJSON face = TNaturalJSON::object();
      face["path"] = QNJSONPathText(line.path);
      face["file"] = line.url;
      face["index"] = line.index;
      face["family"] = line.families;
      face["style"] = line.styles;
      writer.Element(face);
    }
    // Failures follow the faces in the same array, so a reader of the JSON alone sees them too;
    // such an element has "error" in place of "index", "family" and "style".
    for (const auto& [path, file] : failed) {
      // The converted value is itself an object with an "error" member; taking that member avoids
      // nesting one "error" inside another.
      writer.Element({{"path", QNJSONPathText(path)},
                      {"file", file->url},
                      {"error", QNNaturalJSONOfValue(file->answer)["error"]}});
    }
    writer.Close();
    return status;
  }
  for (const TFaceLine& line : lines) out << QNFaceLineText(line) << "\n";
  return status;
}
