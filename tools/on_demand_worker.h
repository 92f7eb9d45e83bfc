// The worker, started on demand: whether someone serves the worker's services in the runtime
// directory, and the start of a glyphmill-worker that exits after an idle period when nobody
// does.
//
// The runtime directory is the one every part of the system chooses ($GLYPHMILL_RUNTIME_DIR,
// else $XDG_RUNTIME_DIR/glyphmill, else /tmp/glyphmill-<uid>); the service names are completed
// with QN_SERVICE_NAME_SUFFIX as the client library completes them.
#pragma once

#include <string>

enum class EService {
  kPrimary,    // what a TGlyphmill asks
  kSecondary,  // what the function table asks
};

// Seconds an on-demand worker stays after its last request: long enough that a script calling
// the tool in a loop keeps one worker and its cache, short enough that it does not linger.
inline constexpr int kQNIdleExitSeconds = 60;
// How long a start may take until the service answers: a worker that starts no parser is up in a
// few milliseconds, ten seconds leave room for a loaded machine and a sanitizer build.
inline constexpr int kQNWorkerStartTimeoutMs = 10000;
// The lock file in the runtime directory that makes tools started at once start one worker.
inline constexpr char kQNWorkerStartLockName[] = "worker-start.lock";
// The worker's program name, looked for beside the tool and then on PATH.
inline constexpr char kQNWorkerProgramName[] = "glyphmill-worker";

// True when a server under this uid accepts connections on the service's socket. False with
// reason set when nobody does or the runtime directory is refused.
bool QNWorkerIsServing(EService service, std::string* reason);

// A sentence saying that the file system of the runtime directory has no space or no inode
// left ("no space left on the runtime directory ..."), where neither a socket nor the key of the
// tokens can be made; empty when there is room or the directory cannot be looked at.
std::string QNRuntimeDirectorySpaceProblem();

// The glyphmill-worker to start: beside this program (its /proc/self/exe), else the first on
// PATH. Empty when there is none.
std::string QNFindWorkerProgram();

// Starts glyphmill-worker in the background (its own session, standard streams on /dev/null,
// --idle-exit, this runtime directory) and waits until both services are served, at most
// kQNWorkerStartTimeoutMs (service is the one named in messages). Tools that start at once take
// turns on a lock file in the runtime directory, and a tool that finds both services served once
// it has the lock starts nothing, so they start one worker between them. False with error set
// (one sentence) on failure.
bool QNStartWorker(EService service, std::string& error);
