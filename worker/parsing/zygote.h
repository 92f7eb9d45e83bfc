// The parser executable's life (glyphmill-parser, started by the main process on its channel,
// parser_process.h): it keeps nothing of its start but the channel, compiles its seccomp
// filters, initialises FreeType and an empty fontconfig configuration, confines itself
// (parser_confinement.h) and says it is ready. Then it is a zygote: it never parses, it forks a
// fresh parser (parser_serving.h) for each fork request, each on the channel that came with the
// request, until its own channel closes.
#pragma once

// The parser executable's main: the command line as the main process writes it, the channel at
// kGMParserChannelFd. Returns only for a bad command line (2).
int QNParserMain(int argc, char** argv);
