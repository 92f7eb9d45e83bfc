// The error values of the worker's answers.
//
// Where a file has no face array to give, its answer is a PVError in kGMWorkerErrorDomain with
// one of the codes below and no user info. The codes are part of the answers' format
// (docs/answers.md): they never change meaning.
#pragma once

#include <string>

#include "platform/value/value.h"

inline constexpr char kGMWorkerErrorDomain[] = "GlyphmillWorkerErrorDomain";

enum : PVIndex {
  kGMErrorNotAFont = 1,    // FreeType and fontconfig find no face in the file
  kGMErrorNotGranted = 2,  // the request granted no access to the file
  kGMErrorUnreadable = 3,  // granted, but it cannot be opened, stat'ed or mapped (none of 10 to 12)
  kGMErrorTimedOut = 4,    // its parse did not end within the time limit
  kGMErrorCrashed = 5,     // its parser died, or answered something that is no answer
  kGMErrorTooLarge = 6,    // larger than kGMMaxFontFileBytes, or its parse ran out of memory
  kGMErrorNotFound = 7,    // a bookmark whose file is found nowhere resolution looks
  kGMErrorNotABookmark = 8,       // a value that is no bookmark data of a known version
  kGMErrorInvalid = 9,            // a font that fails a validation check (font_validation.h)
  kGMErrorPermissionDenied = 10,  // granted, but the file system refuses this process its reading
  kGMErrorNotARegularFile = 11,   // granted, but a FIFO, device or socket: never opened for reading
  kGMErrorIsADirectory = 12,      // granted, but a directory where a file was asked about
};

// A new error value of the worker's domain with code.
const PVError* QNCreateWorkerError(PVIndex code);
// A validation's refusal as a parser answers it, which names the check that refused the file
// (font_validation.h): a dictionary with the one key "refused" (the value stream carries no
// error's user info). Only between a parser and the main process.
const PVDictionary* QNCreateRefusal(const char* check);
// kGMErrorInvalid naming the check in its user info, under "check": the main process's error
// value of a refusal, never flattened into an answer.
const PVError* QNCreateRefusalError(const char* check);
// The check a refusal or its error value names (at most kGMMaxCheckNameBytes of it); empty for
// any other value.
std::string QNRefusedCheck(const void* value);
// A check's name is a few words: a parser that says more is cut short.
inline constexpr size_t kGMMaxCheckNameBytes = 64;
// True when value is an error of the worker's domain (with code, unless code is 0).
bool QNIsWorkerError(const void* value, PVIndex code = 0);
