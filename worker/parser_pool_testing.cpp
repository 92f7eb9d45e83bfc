/*
 * Runs one job through the pool's ordinary batch call and moves its answer out, and lists the idle
 * parsers' pids while holding the pool's own lock.
 */
#include "worker/parser_pool_testing.h"

PVRef<const void> TParserPoolTesting::Run(TParserPool& pool, EParserCommand command,
                                          const std::string& path, int font) {
  std::vector<TParserPool::TJob> jobs(1);
  jobs[0].command = command;
  jobs[0].font = font;
  jobs[0].path = path;
  pool.RunJobs(jobs);
  return std::move(jobs[0].answer);
}

std::vector<pid_t> TParserPoolTesting::IdleParserPids(TParserPool& pool) {
  std::lock_guard<std::mutex> hold(pool.fLock);
  std::vector<pid_t> pids;
  for (const auto& parser : pool.fIdle) pids.push_back(parser->Pid());
  return pids;
}
