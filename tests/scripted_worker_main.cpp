// The scripted worker as a process of its own, for tests of programs outside the tree and of
// clients that must be alone in their process. It answers each registration request for one font
// (14001) with {"answer": <the URL it got>}, each domain request (14003) with
// GMMakeSizedAnswerForTesting(mask, 1000) (about mask KiB of stream: a reply of any size a test
// asks for), and every other request with an error reply. While its runtime directory holds a
// file "answers" with two numbers, COUNT and LENGTH, it answers every request instead: a region
// reply with GMMakeSizedAnswerForTesting(COUNT, LENGTH), a registration or bookmark reply with
// the URL kGMScriptedURLForTesting (and no region). It serves the runtime directory its
// environment names, prints "ready" once both services are checked in, and ends on SIGTERM or
// SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/value/value.h"
#include "client/scripted_worker.h"
#include "worker-transport/message_format.h"

namespace {

TScriptedAnswer SizedAnswer(PVIndex count, size_t length) {
  PVRef<const void> answer = GMMakeSizedAnswerForTesting(count, length);
  return TScriptedAnswer::Region(GMFlattenForTesting(answer.get()));
}

// The COUNT and LENGTH of the file "answers" of the runtime directory; false without one.
bool ReadAnswers(PVIndex* count, size_t* length) {
  const char* directory = std::getenv("GLYPHMILL_RUNTIME_DIR");
  if (directory == nullptr) return false;
  std::ifstream file(std::string(directory) + "/answers");
  return static_cast<bool>(file >> *count >> *length);
}

}  // namespace

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the serving threads start

  TScriptedWorker worker;
  if (!worker.Ready()) {
    std::fprintf(stderr, "scripted worker: %s\n", worker.Failure().c_str());
    return 1;
  }
  worker.SetScript([](const TRecordedRequest& request) {
    PVIndex count = 0;
    size_t length = 0;
    if (ReadAnswers(&count, &length)) {
      if (request.id != kGMGetORVRegistrationInfoForFontRequestId &&
          request.id != kGMResolveBookmarkRequestId) {
        return SizedAnswer(count, length);
      }
      TScriptedAnswer answer;
      answer.url = kGMScriptedURLForTesting;
      return answer;
    }
    if (request.id == kGMGetDomainInfoRequestId) return SizedAnswer(request.mask, 1000);
    if (request.id != kGMGetRegistrationInfoForFontRequestId) return TScriptedAnswer::Error(5);
    PVRef<const PVString> key = PVAdopt(PVStringCreateWithCString("answer"));
    PVRef<const PVString> value = PVAdopt(PVStringCreateWithCString(request.string.c_str()));
    const void* keys[] = {key.get()};
    const void* values[] = {value.get()};
    PVRef<const PVDictionary> answer = PVAdopt(PVDictionaryCreate(
        keys, values, 1, &kPVTypeDictionaryKeyCallBacks, &kPVTypeDictionaryValueCallBacks));
    return TScriptedAnswer::Region(GMFlattenForTesting(answer.get()));
  });
  std::printf("ready\n");
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
