// Reading the worker's domain answer, and the filters of `glyphmill list`. Pure functions over
// borrowed values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/value/value.h"

struct TDomainName {
  const char* name;
  uint32_t mask;  // of the standard-directory search (platform/value/pv_search_path.h)
};
// In the order the standard-directory search gives them.
extern const TDomainName kQNDomainNames[4];

// "user,system" or "all" to a mask; false with error for any other word or an empty list.
bool QNParseDomainMask(const std::string& text, uint32_t& mask, std::string& error);

struct TDomainDirectory {
  std::string domain;
  std::string path;
  std::string url;
};
struct TDomainFile {
  std::string domain;
  std::string path;
  std::string url;
  const void* answer = nullptr;  // borrowed from the answer; null when the file was not parsed
};
struct TDomainAnswer {
  std::vector<TDomainDirectory> directories;
  std::vector<TDomainFile> files;
};
// The directories and font files of an answer: a dictionary from domain name to what that
// domain holds. Beneath a domain, a URL with a directory path is a font directory and any other
// URL a font file, whether it is a dictionary key (its value then being the file's answer when
// that is a face array or an error value) or an element of an array or set. Nothing deeper than
// the value stream nests is read.
TDomainAnswer QNReadDomainAnswer(const void* answer);

// fontconfig's comparison of names: equal once spaces are dropped and ASCII letters folded.
bool QNNamesMatch(const std::string& a, const std::string& b);

// Code points of "U+XXXX" (one, hex, case aside) or of any other text as UTF-8, added to
// characters; false with error for text that is neither.
bool QNParseCharacters(const std::string& text, std::vector<uint32_t>& characters,
                       std::string& error);

struct TFaceFilter {
  std::string family;    // empty: any
  std::string style;     // empty: any
  std::string language;  // empty: any
  std::vector<uint32_t> characters;
};
// True when face (a face dictionary) has a family and a style name that match, covers the
// language (a tag without territory also takes the tag's territories: "zh" takes "zh-tw") and
// every character.
bool QNFaceMatches(const void* face, const TFaceFilter& filter);

struct TFaceLine {
  std::string path;
  std::string url;
  long long index = 0;
  std::vector<std::string> families;
  std::vector<std::string> styles;
};
// The faces that match, ordered by path and index.
std::vector<TFaceLine> QNMatchFaces(const TDomainAnswer& answer, const TFaceFilter& filter);
// "path:index: family, style" with the first family and style name, each shown safely
// (QNShownText).
std::string QNFaceLineText(const TFaceLine& line);
