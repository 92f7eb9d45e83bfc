// For the client's tests and benchmarks: a private runtime directory with a scripted worker
// on it for the whole test binary, and helpers to make arguments and read what was sent.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/names/private_runtime_directory_testing.h"
#include "platform/value/value.h"
#include "stream/resurrect_context.h"
#include "client/scripted_worker.h"

// One worker per process: the worker classes cache their ports for the life of the process.
// Made on first use, after the runtime directory has been pointed at a private one; the
// directory and the worker go when the process ends normally.
class TClientTestWorld {
 public:
  static TClientTestWorld& Get() {
    static TClientTestWorld world;
    return world;
  }
  TScriptedWorker& Worker() { return *fWorker; }

 private:
  TClientTestWorld() : fWorker(std::make_unique<TScriptedWorker>()) {}
  TPrivateRuntimeDirectory fDirectory;
  std::unique_ptr<TScriptedWorker> fWorker;
};

inline PVRef<const PVURL> MakeURL(const std::string& text, const PVURL* base = nullptr) {
  return PVAdopt(PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(text.data()),
                                      static_cast<PVIndex>(text.size()), kPVStringEncodingUTF8,
                                      base));
}

inline PVRef<const PVString> MakeString(const std::string& text) {
  return PVAdopt(PVStringCreateWithCString(text.c_str()));
}

inline PVRef<const PVData> MakeData(const std::string& bytes) {
  return PVAdopt(PVDataCreate(reinterpret_cast<const uint8_t*>(bytes.data()),
                              static_cast<PVIndex>(bytes.size())));
}

// An array of borrowed values.
inline PVRef<const PVArray> MakeArray(const std::vector<const void*>& values) {
  return PVAdopt(
      PVArrayCreate(values.data(), static_cast<PVIndex>(values.size()), &kPVTypeArrayCallBacks));
}

// A small answer: {"answer": text}.
inline PVRef<const PVDictionary> MakeAnswer(const std::string& text) {
  PVRef<const PVString> key = MakeString("answer");
  PVRef<const PVString> value = MakeString(text);
  const void* keys[] = {key.get()};
  const void* values[] = {value.get()};
  return PVAdopt(PVDictionaryCreate(keys, values, 1, &kPVTypeDictionaryKeyCallBacks,
                                    &kPVTypeDictionaryValueCallBacks));
}

// The value a region's stream holds, or null.
inline PVRef<const void> ResurrectBytes(const std::string& bytes) {
  TPVResurrectContext context(reinterpret_cast<uint64_t>(bytes.data()), bytes.size());
  return PVAdopt(context.Resurrect());
}

struct TBlobRecord {
  std::string path;
  std::string token;
  uint32_t pathLength = 0;
  uint32_t tokenLength = 0;
};

// The records of an extension blob; false when it is not well formed (a count that disagrees
// with the records, a field without its zero, bytes other than the region's zero fill left
// over).
inline bool DecodeBlob(const std::string& blob, std::vector<TBlobRecord>* records) {
  if (blob.size() < 4) return false;
  uint32_t count;
  std::memcpy(&count, blob.data(), 4);
  size_t offset = 4;
  for (uint32_t i = 0; i < count; ++i) {
    TBlobRecord record;
    if (blob.size() - offset < 8) return false;
    std::memcpy(&record.pathLength, blob.data() + offset, 4);
    std::memcpy(&record.tokenLength, blob.data() + offset + 4, 4);
    offset += 8;
    if (blob.size() - offset < uint64_t{record.pathLength} + record.tokenLength) return false;
    const char* path = blob.data() + offset;
    const char* token = path + record.pathLength;
    if (!std::memchr(path, 0, record.pathLength) || record.tokenLength == 0 ||
        token[record.tokenLength - 1] != 0) {
      return false;
    }
    record.path = path;
    record.token = token;
    if (record.token.size() + 1 != record.tokenLength) return false;
    offset += record.pathLength + record.tokenLength;
    records->push_back(record);
  }
  return blob.find_first_not_of('\0', offset) == std::string::npos;
}
