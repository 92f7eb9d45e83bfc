// The scripted worker as a process of its own, for tests of programs outside the tree: it
// answers each registration request for one font (14001) with {"answer": <the URL it got>},
// each domain request (14003) with an array of as many strings of 1,000 bytes as its mask says
// (about mask KiB of stream: a reply of any size a test asks for), and every other request
// with an error reply. It serves the runtime directory its environment
// names, prints "ready" once both services are checked in, and ends on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/value/value.h"
#include "client/scripted_worker.h"
#include "worker-transport/message_format.h"

namespace {

TScriptedAnswer SizedAnswer(uint32_t count) {
  PVRef<PVArray> strings = PVAdopt(PVArrayCreateMutable(0, &kPVTypeArrayCallBacks));
  for (uint32_t i = 0; i < count; ++i) {
    std::string text = std::to_string(i);
    text.resize(1000, 'g');
    PVRef<const PVString> string = PVAdopt(PVStringCreateWithCString(text.c_str()));
    PVArrayAppendValue(strings.get(), string.get());
  }
  return TScriptedAnswer::Region(GMFlattenForTesting(strings.get()));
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
    if (request.id == kGMGetDomainInfoRequestId) return SizedAnswer(request.mask);
    if (request.id != kGMGetRegistrationInfoForFontRequestId) return TScriptedAnswer::Error(5);
    PVRef<const PVString> key = PVAdopt(PVStringCreateWithCString("answer"));
    PVRef<const PVString> value = PVAdopt(PVStringCreateWithCString(request.string.c_str()));
    const void* keys[] = {key.get()};
    const void* values[] = {value.get()};
    PVRef<const PVDictionary> answer =
        PVAdopt(PVDictionaryCreate(keys, values, 1, &kPVTypeDictionaryKeyCallBacks, &kPVTypeDictionaryValueCallBacks));
    return TScriptedAnswer::Region(GMFlattenForTesting(answer.get()));
  });
  std::printf("ready\n");
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
