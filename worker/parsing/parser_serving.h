// A parser's end of its channel (kGMParserChannelFd): the requests it receives, the replies it
// sends, and the life of a parser forked from a zygote, which parses and validates what it is
// given (and, with test hooks, runs the test commands of parser_protocol.h).
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <string>

#include "platform/base/unique_fd.h"
#include "worker/parsing/parser_protocol.h"

// Sends a reply header of length 0 or announcing length bytes of answer; false when the channel
// is gone.
bool QNSendParserReplyHeader(EParserReply kind, uint32_t detail, uint64_t length);

// Receives one request, and in *fd the first descriptor it carried (invalid when none; any
// other is closed). A packet that is no request is passed over. False when the channel is
// closed or broken.
bool QNReceiveParserRequest(TParserRequest* request, std::string* path, pvbase::TUniqueFd* fd);

// Answers each request until the channel closes, then exits.
[[noreturn]] void QNServeParseRequests(FT_Library library, bool testHooks);
