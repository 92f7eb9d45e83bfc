// The worker with its request limits and the transport's bounds lowered, for the tests that
// reach them with requests of a few MiB. Its own options come first, each with a number:
//   --max-elements N --max-bytes N --max-unread-replies N --max-unread-bytes N
// and the worker's options (--foreground is implied) follow. It ends on SIGTERM or SIGINT.
#include <signal.h>
#include <sys/signalfd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/ipc/ipc_limits_testing.h"
#include "worker/parsing/worker_limits_testing.h"
#include "worker/worker_daemon.h"

int main(int argc, char** argv) {
  TRequestLimits requests;
  TPVIPCLimits transport;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool ours = argument == "--max-elements" || argument == "--max-bytes" ||
                      argument == "--max-unread-replies" || argument == "--max-unread-bytes";
    if (!ours) {
      rest.push_back(argv[i]);
      continue;
    }
    if (i + 1 == argc) {
      std::fprintf(stderr, "limited worker: %s needs a number\n", argument.c_str());
      return 2;
    }
    const uint64_t value = std::strtoull(argv[++i], nullptr, 10);
    if (argument == "--max-elements") requests.maxElements = value;
    if (argument == "--max-bytes") requests.maxBytes = value;
    if (argument == "--max-unread-replies") transport.unreadReplies = static_cast<uint32_t>(value);
    if (argument == "--max-unread-bytes") transport.unreadReplyBytes = value;
  }
  QNSetRequestLimitsForTesting(requests);
  PVIPCSetLimitsForTesting(transport);

  TWorkerOptions options;
  std::string message;
  if (QNParseWorkerOptions(static_cast<int>(rest.size()), rest.data(), &options, &message) != 0) {
    std::fprintf(stderr, "limited worker: %s\n", message.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const pvbase::TUniqueFd stopFd(signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  std::string error;
  std::unique_ptr<TWorkerDaemon> daemon = TWorkerDaemon::Start(options, &error);
  if (!stopFd || !daemon) {
    std::fprintf(stderr, "limited worker: %s\n", error.c_str());
    return 1;
  }
  daemon->Run(stopFd.Get());
  return 0;
}
