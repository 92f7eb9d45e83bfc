// Registration with tokens: a font file validated whole in a parser, then named by its canonical
// URL with a token that lets a sandboxed client read it.
//
// The file is opened through the request's grants only; its canonical path is the real path of
// the descriptor that was opened (absolute, every symbolic link resolved), so the path answered
// is the one the grants were checked against. The token is issued only when that path lies
// beneath a grant of the request and still leads, with no symbolic link on the way, to the very
// file that was opened: a file renamed out of the granted tree meanwhile is not granted. The
// parser validates the file
// (font_validation.h, the request's option as the flags) and parses it; the answer is the
// file URL of the canonical path and an extension blob with one record, a file-read token for
// that path, issued under the user's key (sandbox/extensions.h).
//
// Any thread; the grant set belongs to the call.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sandbox/grant_set.h"
#include "platform/value/value.h"
#include "worker/error_replies.h"
#include "worker/parser_pool.h"

struct TRegistration {
  int32_t code = 0;             // 0, or the error reply's return code
  PVRef<const PVURL> url;       // the canonical file URL, when code is 0
  PVRef<const PVData> blob;     // the extension blob for it, when code is 0
};

// The registration of url. Codes: kGMMalformedRequest for flags beyond kGMValidateKnownFlags;
// kGMFileErrorReplyBase + kGMErrorNotGranted (the grants do not cover it, or it left the granted
// tree or gained a link on its way while it was registered), + kGMErrorUnreadable
// (no local absolute path, cannot be opened, no regular file), + kGMErrorNotAFont,
// + kGMErrorInvalid, + kGMErrorTooLarge, + kGMErrorTimedOut, + kGMErrorCrashed from its parser;
// kGMAnswerTooLarge for a canonical URL longer than a reply's string holds; kGMAnswerFailed
// when no token can be issued.
TRegistration QNRegisterFont(TParserPool& pool, const TPVSandboxGrantSet& grants, const PVURL* url,
                             uint32_t option);
