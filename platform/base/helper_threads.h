// RunOnHelperThreads: one job on the calling thread and on parked threads beside it.
//
// A process-wide set of threads, made when first needed, waits for jobs; a thread that has had
// nothing to do for a few seconds ends. A job's helpers start it when they wake (some may come
// when the caller has already done all of it: a job must find its work itself, for instance
// from a queue, and return when there is none). The call returns when the caller and every
// helper that started the job have returned from it, so the job's context may live on the
// caller's stack. Any thread may call; while the parked set serves one caller, another gets
// threads of its own for its job. A child process made by fork starts with no threads.
#pragma once

namespace pvbase {

void RunOnHelperThreads(int helpers, void (*job)(void* context), void* context);

}  // namespace pvbase
