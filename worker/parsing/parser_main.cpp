// glyphmill-parser: one confined parser, started by glyphmill-worker on its channel.
#include "worker/parsing/zygote.h"

int main(int argc, char** argv) { return QNParserMain(argc, argv); }
