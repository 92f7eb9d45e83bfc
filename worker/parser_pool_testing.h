// Test hooks of the parser pool: a test asks a confined parser to do what a hostile font
// might make it do, and sees what becomes of it. Only a pool made with
// TParserPoolOptions::testHooks takes them; other parsers answer them as a parse that ran out
// of memory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "worker/parser_pool.h"
#include "worker/parsing/parser_protocol.h"

class TParserPoolTesting {
 public:
  // Runs command on one parser of pool under the pool's time limit. The answer: a PVNumber
  // holding the errno of the attempt (0 when it succeeded) for kTryOpenPath, kTryOpenFont,
  // kTryExec and kTrySocket; otherwise the error value the file of such a parse gets (timed
  // out, crashed, too large). font (borrowed; may be -1) travels as a parse's descriptor does.
  static PVRef<const void> Run(TParserPool& pool, EParserCommand command,
                               const std::string& path = {}, int font = -1);
  // The process ids of the parsers idle right now.
  static std::vector<pid_t> IdleParserPids(TParserPool& pool);
};
