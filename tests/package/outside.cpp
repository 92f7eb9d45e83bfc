// A program outside the tree: built against the installed libraries only, it asks the worker
// for the registration information of one font, once through the function table and once
// through a TGlyphmill, and checks the answer the scripted worker gives ({"answer": URL}).
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/glyphmill.h"
#include "platform/value/value.h"

namespace {

bool IsAnswerFor(const void* answer, const char* text) {
  PVRef<const PVString> key = PVAdopt(PVStringCreateWithCString("answer"));
  PVRef<const PVString> value = PVAdopt(PVStringCreateWithCString(text));
  const void* keys[] = {key.get()};
  const void* values[] = {value.get()};
  PVRef<const PVDictionary> expected = PVAdopt(PVDictionaryCreate(
      keys, values, 1, &kPVTypeDictionaryKeyCallBacks, &kPVTypeDictionaryValueCallBacks));
  PVRef<const PVString> description = PVAdopt(PVCopyDescription(answer));
  std::printf("%s\n", description ? PVStringGetCStringPtr(description.get()) : "(null)");
  return PVEqual(answer, expected.get());
}

}  // namespace

int main() {
  const char text[] = "file:///outside/font.ttf";
  PVRef<const PVURL> url = PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(text),
                                                        static_cast<PVIndex>(std::strlen(text)),
                                                        kPVStringEncodingUTF8, nullptr));
  PVRef<const void> byTable = PVAdopt(GetGlyphmillVT()->CopyRegistrationInfo(url.get()));
  if (!IsAnswerFor(byTable.get(), text)) return 1;
  const TGlyphmill glyphmill;
  // This program's own constructor locked the library's exported lock.
  if (pthread_mutex_trylock(&TGlyphmill::sLock) != EBUSY) return 1;
  const TCoreGlyphmill& core = glyphmill;
  if (!dynamic_cast<const TGlyphmill*>(&core)) return 1;
  PVRef<const void> byObject = PVAdopt(core.CopyRegistrationInfo(url.get()));
  return IsAnswerFor(byObject.get(), text) ? 0 : 1;
}
