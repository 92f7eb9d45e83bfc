// The commands that ask the worker, and `glyphmill worker`. Each takes the arguments after its
// name, writes its answer to out and one line per error to err, and returns the exit status
// (0 answered, 1 a question failed or a file was no font, 2 bad usage).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

using TCommandArguments = std::vector<std::string>;

int QNRunInfoCommand(const TCommandArguments& arguments, std::istream& in, std::ostream& out,
                     std::ostream& err);
int QNRunDirCommand(const TCommandArguments& arguments, std::istream& in, std::ostream& out,
                    std::ostream& err);
int QNRunDomainsCommand(const TCommandArguments& arguments, std::istream& in, std::ostream& out,
                        std::ostream& err);
int QNRunListCommand(const TCommandArguments& arguments, std::istream& in, std::ostream& out,
                     std::ostream& err);
int QNRunRegisterCommand(const TCommandArguments& arguments, std::istream& in, std::ostream& out,
                         std::ostream& err);
int QNRunBookmarkCommand(const TCommandArguments& arguments, std::istream& in, std::ostream& out,
                         std::ostream& err);
int QNRunResolveCommand(const TCommandArguments& arguments, std::istream& in, std::ostream& out,
                        std::ostream& err);
// The best face for a fontconfig pattern, the fallback list, the faces that cover a text.
int QNRunMatchCommand(const TCommandArguments& arguments, std::istream& in, std::ostream& out,
                      std::ostream& err);
// glyphmill list with a fontconfig pattern (and elements to print): true when the arguments
// are that form rather than the filters and domains of glyphmill list.
bool QNListTakesPattern(const TCommandArguments& arguments);
int QNRunPatternListCommand(const TCommandArguments& arguments, std::ostream& out,
                            std::ostream& err);
// Replaces the tool with glyphmill-worker --foreground and the arguments; returns only when
// that fails.
int QNRunWorkerCommand(const TCommandArguments& arguments, std::istream& in, std::ostream& out,
                       std::ostream& err);

// Files asked about in one array request: a batch this size keeps the reply well within the
// worker's region limit and lets the progress line move on a long list.
inline constexpr size_t kQNInfoBatchSize = 256;
