// Where a request's time goes, for whoever tunes the worker: with GLYPHMILL_WORKER_STAGES set
// (to anything but "" or "0") in the worker's environment, each request served writes one line
// to stderr, the milliseconds from its arrival to each stage's end, and the keeper writes the
// time it took to make each kept region. Without the variable nothing is timed: a mark is one
// test of a flag read once.
//
// One request at a time per thread: QNBeginRequestStages on the serving thread, marks from the
// handler on that thread (marks of other threads are ignored), QNEndRequestStages to write the
// line.
#pragma once

#include <cstdint>

// Whether the variable was set when the process first asked.
bool QNRequestStagesEnabled();

void QNBeginRequestStages();
// The stage named name (a literal) ended now. Stages of one name are summed.
void QNMarkRequestStage(const char* name);
// Writes the line of the request begun on this thread, with its id; nothing when none was begun.
void QNEndRequestStages(uint32_t requestId);
