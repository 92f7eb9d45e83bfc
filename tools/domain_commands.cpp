// glyphmill domains and list: the fonts of the standard font directories.
#include <algorithm>
#include <map>
#include <ostream>
#include <set>

#include "client/glyphmill.h"
#include "platform/base/utf8.h"
#include "tools/command_line.h"
#include "tools/domain_answer.h"
#include "tools/face_text.h"
#include "tools/natural_json.h"
#include "tools/progress.h"
#include "tools/query_commands.h"
#include "tools/stream_command.h"
#include "tools/value_text.h"

namespace {

constexpr char kDomainsText[] =
    "DOMAINS is a comma-separated list of user, local, system and network, or all (the default):\n"
    "user is $XDG_DATA_HOME/fonts (default ~/.local/share/fonts), local /usr/local/share/fonts,\n"
    "system /usr/share/fonts; network has none.\n";

// The domains of the answer, asked with the flag (true: every font parsed).
PVRef<const void> AskDomains(const std::string& command, const TQNArguments& parsed, uint32_t mask, bool parse,
                             std::string& error) {
  TQNAsker asker(command, !parsed.Has("--no-spawn"));
  TQNProgress progress(command);
  progress.Set(parse ? "reading the fonts of the font directories" : "listing the font directories");
  PVRef<const void> answer = asker.Ask(EQNService::kSecondary, [mask, parse] {
    return GetGlyphmillVT()->CopyDomainInfo(mask, parse);
  });
  if (!answer) error = asker.Error();
  return answer;
}

const std::string kDomainsUsage =
    "usage: glyphmill domains [--json] [--list] [--no-spawn] [DOMAINS]\n"
    "\n"
    "The font directories of each domain and how many font files they hold (listed, not\n"
    "parsed: fast).\n"
    "\n"
    "  --list       every font file too, one path per line\n"
    "  --json       the worker's answer as JSON (domain name to its directories and fonts)\n"
    "  --no-spawn   when no worker is running, fail instead of starting glyphmill-worker\n"
    "\n" +
    std::string(kDomainsText);

}  // namespace

int QNRunDomainsCommand(const TQNCommandArguments& arguments, std::istream&, std::ostream& out, std::ostream& err) {
  TQNArguments parsed;
  if (const int status = QNParseOrReport(arguments, {{"--json", false}, {"--list", false}, {"--no-spawn", false}},
                                         "domains", kDomainsUsage, out, err, parsed);
      status >= 0) {
    return status;
  }
  std::string problem;
  if (parsed.operands.size() > 1) {
    return QNBadUsage(err, "domains", "one list of domains, separated by commas", kDomainsUsage);
  }
  uint32_t mask = kPVAllDomainsMask;
  if (!parsed.operands.empty() && !QNParseDomainMask(parsed.operands.front(), mask, problem)) {
    return QNBadUsage(err, "domains", problem, kDomainsUsage);
  }
  PVRef<const void> answer = AskDomains("glyphmill domains", parsed, mask, false, problem);
  if (!answer) {
    err << "glyphmill domains: " << problem << "\n";
    return kQNExitFailure;
  }
  if (parsed.Has("--json")) {
    out << QNNaturalJSONText(QNNaturalJSONOfValue(answer.get()));
    return kQNExitSuccess;
  }
  const TQNDomainAnswer domains = QNReadDomainAnswer(answer.get());
  for (const TQNDomainName& domain : kQNDomainNames) {
    if (!(mask & domain.mask)) continue;
    std::vector<std::string> directories;
    std::vector<std::string> files;
    for (const TQNDomainDirectory& directory : domains.directories) {
      if (directory.domain == domain.name) directories.push_back(directory.path);
    }
    for (const TQNDomainFile& file : domains.files) {
      if (file.domain == domain.name) files.push_back(file.path);
    }
    std::sort(files.begin(), files.end());
    out << domain.name << ": " << files.size() << (files.size() == 1 ? " font file" : " font files");
    out << (directories.empty() ? ", no font directory\n" : "\n");
    for (const std::string& directory : directories) out << "  directory " << directory << "\n";
    if (parsed.Has("--list")) {
      for (const std::string& file : files) out << "  " << file << "\n";
    }
  }
  return kQNExitSuccess;
}

namespace {

const std::string kListUsage =
    "usage: glyphmill list [--json] [--family NAME] [--style NAME] [--lang TAG] [--char TEXT|U+XXXX]\n"
    "                      [--no-spawn] [DOMAINS]\n"
    "       glyphmill list [--json] [-f FORMAT] [--dir DIR]... [--no-spawn] PATTERN [ELEMENT...]\n"
    "\n"
    "The faces in the font directories of the domains that match every filter given, one line\n"
    "per face: file:index: family, style. Asking again is fast: the worker keeps its answers.\n"
    "\n"
    "  --family NAME   a family name of the face (any of its languages), compared as fontconfig\n"
    "                  compares names: case and spaces aside\n"
    "  --style NAME    a style name of the face, compared the same way\n"
    "  --lang TAG      a language the face covers (\"de\", \"zh-tw\"; \"zh\" takes any zh-*)\n"
    "  --char TEXT     every character of TEXT is covered; U+XXXX names one code point; may be\n"
    "                  given more than once\n"
    "  --json          an array of {\"file\", \"index\", \"family\", \"style\"} objects\n"
    "  --no-spawn      when no worker is running, fail instead of starting glyphmill-worker\n"
    "\n" +
    std::string(kDomainsText) +
    "\n"
    "With a fontconfig PATTERN (any word that names no domains), the faces that match it as\n"
    "fc-list lists them: see 'glyphmill list PATTERN --help'.\n";

}  // namespace

int QNRunListCommand(const TQNCommandArguments& arguments, std::istream&, std::ostream& out, std::ostream& err) {
  if (QNListTakesPattern(arguments)) return QNRunPatternListCommand(arguments, out, err);
  TQNArguments parsed;
  std::string problem;
  if (const int status = QNParseOrReport(arguments,
                                         {{"--json", false},
                                          {"--no-spawn", false},
                                          {"--family", true},
                                          {"--style", true},
                                          {"--lang", true},
                                          {"--char", true}},
                                         "list", kListUsage, out, err, parsed);
      status >= 0) {
    return status;
  }
  if (parsed.operands.size() > 1) {
    return QNBadUsage(err, "list", "one list of domains, separated by commas", kListUsage);
  }
  uint32_t mask = kPVAllDomainsMask;
  if (!parsed.operands.empty() && !QNParseDomainMask(parsed.operands.front(), mask, problem)) {
    return QNBadUsage(err, "list", problem, kListUsage);
  }
  TQNFaceFilter filter;
  for (const std::string name : {"--family", "--style", "--lang"}) {
    const std::vector<std::string> values = parsed.Values(name);
    if (values.size() > 1) return QNBadUsage(err, "list", name + " is given once", kListUsage);
  }
  if (!parsed.Values("--family").empty()) filter.family = parsed.Values("--family").front();
  if (!parsed.Values("--style").empty()) filter.style = parsed.Values("--style").front();
  if (!parsed.Values("--lang").empty()) filter.language = parsed.Values("--lang").front();
  for (const std::string& text : parsed.Values("--char")) {
    if (!QNParseCharacters(text, filter.characters, problem)) return QNBadUsage(err, "list", problem, kListUsage);
  }

  PVRef<const void> answer = AskDomains("glyphmill list", parsed, mask, true, problem);
  if (!answer) {
    err << "glyphmill list: " << problem << "\n";
    return kQNExitFailure;
  }
  std::vector<TQNFaceLine> lines = QNMatchFaces(QNReadDomainAnswer(answer.get()), filter);
  if (parsed.Has("--json")) {
    QNNaturalJSON json = QNNaturalJSON::array();
    for (const TQNFaceLine& line : lines) {
      QNNaturalJSON face = QNNaturalJSON::object();
      face["file"] = line.url;
      face["index"] = line.index;
      face["family"] = line.families;
      face["style"] = line.styles;
      json.push_back(std::move(face));
    }
    out << QNNaturalJSONText(json);
    return kQNExitSuccess;
  }
  for (const TQNFaceLine& line : lines) out << QNFaceLineText(line) << "\n";
  return kQNExitSuccess;
}
