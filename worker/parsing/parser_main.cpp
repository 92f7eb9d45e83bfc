// glyphmill-parser: one confined parser, started by glyphmill-worker on its channel.
#include "worker/parser_process.h"

int main(int argc, char** argv) { return QNParserMain(argc, argv); }
