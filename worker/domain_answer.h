// The domain answer: the font directories of the domains a request names, and their fonts.
//
// A domain request carries a domain mask, a flag and the blob of the directories the client
// granted, not a list of directories: the client's user directory may differ from the worker's
// own. The client grants, for each domain of the mask that has one, the domain's library
// directory L and L/Fonts. The worker takes as library directories exactly the granted paths L
// whose L/Fonts is granted too (every other granted path is ignored) and places each in its
// domain by the path the client named, lexically (no link resolved):
//
//   /usr/local/share   local
//   /usr/share         system
//   any other          user      (the client's $XDG_DATA_HOME, or ~/.local/share)
//
// The network domain has no library directory, so it never appears. Beneath each library
// directory the font directories are L/fonts and L/Fonts, in that order, those that exist and
// can be listed through the grants (one directory met twice, by a link or a case-insensitive
// file system, counts once). A domain outside the mask is left out whatever was granted.
//
// The answer: a dictionary from domain name ("user", "local", "system") to a dictionary from
// each font directory's URL (a directory URL) to
//   flag 1: the directory's answer, as the directory request gives it (font_answers.h): each
//           font file beneath it to its answer, from the parser pool and its cache;
//   flag 0: an array of the file URLs beneath it, unparsed (recursively, sorted by name within
//           each directory, files before subdirectories; hidden files included; links to
//           files the grants cover included; the index files of font directories that are
//           never fonts, kGMIndexFileNames, left out). Without parsing a listed file may still
//           turn out to be no font, which the flag 1 answer would leave out.
// A domain whose library directory holds no font directory maps to an empty dictionary; a
// request that grants no library directory gets the empty dictionary.
//
// Any thread; the grant set belongs to the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sandbox/grant_set.h"
#include "platform/value/pv_search_path.h"
#include "platform/value/value.h"
#include "worker/answer_stream_form.h"
#include "worker/parser_pool.h"

// The flag of a domain request.
enum : uint32_t {
  kGMDomainFileURLsOnly = 0,  // the file URLs, unparsed
  kGMDomainRegistration = 1,  // every file's answer
};

// Names in font directories that are indexes, never fonts.
inline constexpr const char* kGMIndexFileNames[] = {".uuid", "fonts.dir", "fonts.scale",
                                                    "fonts.alias", "encodings.dir"};

// The domain (kPVUserDomainMask, kPVLocalDomainMask or kPVSystemDomainMask) of a library
// directory, by the rule above. path is taken lexically: repeated and trailing slashes do not
// count.
PVSearchPathDomainMask QNDomainOfLibraryDirectory(const std::string& path);
// "user", "local", "network", "system"; null for anything else.
const char* QNDomainName(PVSearchPathDomainMask domain);

// The path of each record of an extension blob, in order, up to the first record that does not
// fit in byteCount.
std::vector<std::string> QNExtensionBlobPaths(const uint8_t* blob, uint32_t byteCount);

// The library directories among granted paths (each with its Fonts folder granted too), in
// the order granted, each once, without trailing slashes.
std::vector<std::string> QNLibraryDirectoriesOfGrants(const std::vector<std::string>& granted);

// The files of the flag 0 answer beneath the directory open at fd (which the call takes and
// closes), whose path is path, appended to files: at most kGMMaxDirectoryFiles in all, at most
// kGMMaxDirectoryDepth levels. Lists with getdents and opens subdirectories beneath fd without
// following links; a file is examined (through the grants) only when it is a link. The
// subdirectories of the directory at fd are listed on about one thread per core (at most 16),
// the call's own.
void QNListFontFiles(const TPVSandboxGrantSet& grants, int fd, const std::string& path,
                     std::vector<std::string>* files);

// The files of the flag 0 answer beneath a directory, as QNListFontFiles finds them, as the
// value stream's elements of the array of their file URLs (QNCreateFileURL; a path that makes
// no URL is left out): count URL elements (stream_elements.h) in bytes.
struct TFileURLEntries {
  std::string bytes;
  size_t count = 0;
};
// Those of the directory open at fd (which the call takes and closes), whose path is path,
// appended to entries.
void QNListFontFileURLEntries(const TPVSandboxGrantSet& grants, int fd, const std::string& path,
                              TFileURLEntries* entries);

// The answer above. mask is the request's (bits beyond kPVAllDomainsMask ignored); granted the
// paths of the request's blob, all of them consumed into grants. pool may be null when parse is
// false. With spliced (and parse), each directory's answer is a stand-in that spliced writes, as
// the directory answer's (font_answers.h): the answer is then for the reply's flatten only.
PVRef<const PVDictionary> QNCopyDomainAnswer(TParserPool* pool, const TPVSandboxGrantSet& grants,
                                             const std::vector<std::string>& granted, uint32_t mask,
                                             bool parse, TSplicedAnswers* spliced = nullptr);

// The value stream of the flag 0 answer: the bytes a flatten context writes for
// QNCopyDomainAnswer(nullptr, grants, granted, mask, false), made without a URL object for each
// file. Null when the stream could not be made.
PVRef<PVData> QNCopyDomainFileURLStream(const TPVSandboxGrantSet& grants,
                                        const std::vector<std::string>& granted, uint32_t mask);
