// The answers of the font requests, from what a request's grants let the main process open.
//
// Every file is opened and every directory listed through the request's own grant set, never
// otherwise: a path the set does not cover is answered with the "not granted" error value and
// is not opened. Opened descriptors go to the parser pool (which answers repeated files from its
// cache); the main process parses nothing.
//
// Any thread; each call uses only the grant set and the pool it is given (the pool is shared
// and thread-safe, the set belongs to the call).
#pragma once

#include "platform/sandbox/grant_set.h"
#include "platform/value/value.h"
#include "worker/answer_stream_form.h"
#include "worker/parser_pool.h"
#include "worker/parsing/worker_limits.h"

// The answer of one file URL: an array of face dictionaries or an error value. Never null.
PVRef<const void> QNCopyFontAnswer(TParserPool& pool, const TPVSandboxGrantSet& grants,
                                   const PVURL* url);

// A dictionary from each URL of urls, made absolute, to its answer. Null when urls is no array
// or holds anything but URLs (a malformed request).
PVRef<const PVDictionary> QNCopyFontsAnswer(TParserPool& pool, const TPVSandboxGrantSet& grants,
                                            const void* urls);

// A dictionary from the file URL of each font file beneath directory (recursively, hidden
// files included, symbolic links to files included, linked directories not descended) to its
// answer. Every regular file is tried, as fc-scan does; a file whose answer is "not a font" is
// left out, any other answer (a face array, or another error) is kept. A subdirectory that
// cannot be listed is left out. The directory itself not granted, or not listable, gives the
// error value "not granted" or "unreadable" instead of a dictionary. Never null. With spliced
// (a reply's): the dictionary is an empty stand-in that spliced writes as the answer (from the
// cached answers' stream forms, no face copied for a second URL of a file), for the reply's
// flatten (QNFlattenSplicedValue) only.
PVRef<const void> QNCopyDirectoryAnswer(TParserPool& pool, const TPVSandboxGrantSet& grants,
                                        const PVURL* directory, TSplicedAnswers* spliced = nullptr);
