// A file's answer from what its parsers said: checked, merged and completed.
//
// The main process resurrects each parser's answer with the hardened decoder and passes it
// here; nothing a parser says reaches a client unless it has the shape of a share answer
// (face_query.h) whose faces hold only the value types of a face dictionary
// (face_dictionary.h). The file's answer is then an array of face dictionaries, each with
// "file" (the URL the main process opened) and "contentid" added, or an error value.
#pragma once

#include <vector>

#include "platform/value/value.h"

// shares[k] is the resurrected answer of share k of the file (null when its parser gave none).
// Any error a parser may give (not a font, too large, invalid) becomes the file's answer; anything
// malformed makes it "crashed"; no face at all makes it "not a font".
PVRef<const void> QNCopyFileAnswer(const std::vector<PVRef<const void>>& shares, const PVURL* file);

// The same face array naming another file (a second URL of the same file); other answers are
// returned as they are. A new reference either way.
PVRef<const void> QNCopyAnswerForFile(const void* answer, const PVURL* file);
