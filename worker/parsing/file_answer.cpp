/*
 * Joins the answers of a file's parser shares into one array of face dictionaries, or one worker
 * error. QNCopyFileAnswer first looks for errors, then takes the content ID from share 0, checks
 * each share and has CopyFace rebuild each face from values of allowed types, and last sorts the
 * faces and cuts them at the first face that failed to open. One malformed value makes the whole
 * file "crashed"; no partial result is given. QNCopyAnswerForFile then reuses a finished answer
 * for another file by replacing only the URL.
 */
#include "worker/parsing/file_answer.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "worker/parsing/face_dictionary.h"
#include "worker/parsing/face_query.h"
#include "worker/parsing/worker_errors.h"

namespace {

// Null counts as a wrong type, so callers can pass the result of a dictionary lookup without a
// check of their own.
bool IsType(const void* value, PVTypeID type) {
  return value != nullptr && PVGetTypeID(value) == type;
}

// An empty array fails as well: a property without values should be absent, not empty.
template <typename Predicate>
bool ArrayHolds(const void* value, Predicate predicate) {
  if (!IsType(value, PVArrayGetTypeID())) return false;
  const auto* array = static_cast<const PVArray*>(value);
  const PVIndex count = PVArrayGetCount(array);
  if (count == 0) return false;
  for (PVIndex i = 0; i < count; ++i)
    if (!predicate(PVArrayGetValueAtIndex(array, i))) return false;
  return true;
}

bool IsString(const void* v) { return IsType(v, PVStringGetTypeID()); }
bool IsNumber(const void* v) { return IsType(v, PVNumberGetTypeID()); }
bool IsStringOrNumber(const void* v) { return IsString(v) || IsNumber(v); }

// The callback reports through its context pointer and visits each member even after a mismatch.
// Unlike ArrayHolds, an empty set passes.
bool IsStringSet(const void* value) {
  if (!IsType(value, PVSetGetTypeID())) return false;
  bool strings = true;
  PVSetApplyFunction(
      static_cast<const PVSet*>(value), [](const void* member, void* context) {
        if (!IsString(member)) *static_cast<bool*>(context) = false;
      },
      &strings);
  return strings;
}

// Gives an empty view when the string has no C string to lend. The view points into key, so it
// must not outlive it.
std::string_view Name(const PVString* key) {
  const char* text = PVStringGetCStringPtr(key);
  return text == nullptr ? std::string_view() : std::string_view(text);
}

bool IsArrayProperty(std::string_view name) {
  for (const char* property : kGMFaceArrayProperties)
    if (name == property) return true;
  return false;
}

// A value of one face property as a face dictionary may hold it.
bool IsFaceValue(std::string_view name, const void* value) {
  // Properties with a fixed type are decided here and do not reach the general list below: a
  // "family" of one plain string is refused, though a string would do for an unknown name.
  if (IsArrayProperty(name)) return ArrayHolds(value, IsString);
  if (name == "charset") return IsType(value, PVCharacterSetGetTypeID());
  if (name == "lang") return IsStringSet(value);
  if (name == "index" || name == "glyphcount" || name == "unitsperem") return IsNumber(value);
  // Other names may hold any of these types. A weight range of two numbers passes as an array;
  // data, dictionaries and nested arrays do not.
  return IsString(value) || IsNumber(value) || IsType(value, PVBooleanGetTypeID()) ||
         IsType(value, PVCharacterSetGetTypeID()) || IsStringSet(value) ||
         ArrayHolds(value, IsStringOrNumber);
}

// Empty when the key is missing, the value is no number, or PVNumberGetValue reports failure, so
// callers need one check for all three.
std::optional<int64_t> IntegerValue(const void* dictionary, const char* key) {
  PVRef<const PVString> name = PVAdopt(PVStringCreateWithCString(key));
  const void* value =
      PVDictionaryGetValue(static_cast<const PVDictionary*>(dictionary), name.get());
  int64_t integer = 0;
  if (!IsNumber(value) ||
      !PVNumberGetValue(static_cast<const PVNumber*>(value), kPVNumberSInt64Type, &integer))
    return std::nullopt;
  return integer;
}

const void* Value(const void* dictionary, const char* key) {
  PVRef<const PVString> name = PVAdopt(PVStringCreateWithCString(key));
  return PVDictionaryGetValue(static_cast<const PVDictionary*>(dictionary), name.get());
}

// A checked copy of a parser's face with file and content ID set; null when it is no face.
PVRef<const PVDictionary> CopyFace(const void* face, const PVURL* file, const PVUUID* contentID) {
  if (!IsType(face, PVDictionaryGetTypeID())) return {};
  const auto* dictionary = static_cast<const PVDictionary*>(face);
  const PVIndex count = PVDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  PVDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  // Room for the parser's entries plus "file" and "contentid".
  PVRef<PVDictionary> copy = PVAdopt(PVDictionaryCreateMutable(count + 2, nullptr, nullptr));
  for (PVIndex i = 0; i < count; ++i) {
    if (!IsString(keys[i])) return {};
    const std::string_view name = Name(static_cast<const PVString*>(keys[i]));
    if (name.empty() || !IsFaceValue(name, values[i])) return {};
    // These two are set below from the caller's arguments, so the parser's own are dropped. They
    // have passed the type check by then: a "file" holding data still turns the whole face down.
    if (name == "file" || name == "contentid") continue;
    PVDictionarySetValue(copy.get(), keys[i], values[i]);
  }
  if (!IntegerValue(copy.get(), "index")) return {};
  PVRef<const PVString> fileKey = PVAdopt(PVStringCreateWithCString("file"));
  PVDictionarySetValue(copy.get(), fileKey.get(), file);
  if (contentID != nullptr) {
    PVRef<const PVString> idKey = PVAdopt(PVStringCreateWithCString("contentid"));
    PVDictionarySetValue(copy.get(), idKey.get(), contentID);
  }
  return PVAdopt(static_cast<const PVDictionary*>(copy.release()));
}

PVRef<const void> Error(PVIndex code) {
  return PVAdopt(static_cast<const void*>(QNCreateWorkerError(code)));
}

// Pairs a checked face with its sort key, so that sorting needs no dictionary lookups.
struct TFace {
  int64_t faceIndex;  // index & 0xFFFF: the face of the file this pattern belongs to
  PVRef<const PVDictionary> face;
};

}  // namespace

PVRef<const void> QNCopyFileAnswer(const std::vector<PVRef<const void>>& shares,
                                   const PVURL* file) {
  if (shares.empty() || file == nullptr) return Error(kGMErrorCrashed);
  // An error a parser may give stands for the file; share 0's first.
  for (const auto& share : shares) {
    if (QNIsWorkerError(share.get(), kGMErrorNotAFont) ||
        QNIsWorkerError(share.get(), kGMErrorTooLarge) ||
        QNIsWorkerError(share.get(), kGMErrorInvalid))
      return PVRef<const void>::Retain(share.get());
    // Any other error, such as a timeout that only the main process may report, counts as
    // malformed output.
    if (IsType(share.get(), PVErrorGetTypeID())) return Error(kGMErrorCrashed);
  }
  // Only the share that starts at face 0 carries the ID, so it has to come first in shares. Its ID
  // goes into the faces of all the others.
  const void* contentID = Value(shares[0].get(), kGMShareContentIDKey);
  if (!IsType(contentID, PVUUIDGetTypeID())) return Error(kGMErrorCrashed);

  std::vector<TFace> faces;
  std::optional<int64_t> faceCount;
  int64_t end = INT64_MAX;
  for (const auto& share : shares) {
    if (!IsType(share.get(), PVDictionaryGetTypeID())) return Error(kGMErrorCrashed);
    const std::optional<int64_t> count = IntegerValue(share.get(), kGMShareFaceCountKey);
    const std::optional<int64_t> shareEnd = IntegerValue(share.get(), kGMShareEndKey);
    const void* array = Value(share.get(), kGMShareFacesKey);
    if (!count || !shareEnd || !IsType(array, PVArrayGetTypeID())) return Error(kGMErrorCrashed);
    // The shares describe the same file, so their face counts must agree.
    if (faceCount && *faceCount != *count) return Error(kGMErrorCrashed);
    faceCount = count;
    // The lowest end wins, as if one parser had gone through the file in order. With two shares of
    // six faces where face 3 does not open, share 0 gives faces 0, 2, 4 and end 6, share 1 gives
    // face 1 and end 3; faces 0, 1 and 2 stay and 4 is dropped.
    end = std::min(end, *shareEnd);
    const auto* list = static_cast<const PVArray*>(array);
    for (PVIndex i = 0; i < PVArrayGetCount(list); ++i) {
      PVRef<const PVDictionary> face =
          CopyFace(PVArrayGetValueAtIndex(list, i), file, static_cast<const PVUUID*>(contentID));
      if (!face) return Error(kGMErrorCrashed);
      // Safe to dereference because CopyFace returns null for a face without an integer "index".
      const int64_t index = *IntegerValue(face.get(), "index");
      // The low 16 bits are the face, the bits above it the instance: 65538, which is (1 << 16) |
      // 2, sorts with face 2.
      faces.push_back(TFace{index & 0xFFFF, std::move(face)});
    }
  }
  // fc-query's order: by face, each face's patterns as its parser gave them.
  std::stable_sort(faces.begin(), faces.end(),
                   [](const TFace& a, const TFace& b) { return a.faceIndex < b.faceIndex; });
  std::vector<const void*> elements;
  for (const TFace& face : faces)
    if (face.faceIndex < end) elements.push_back(face.face.get());
  // Reached when the shares hold no faces at all, or none below end.
  if (elements.empty()) return Error(kGMErrorNotAFont);
  return PVAdopt(static_cast<const void*>(
      PVArrayCreate(elements.data(), static_cast<PVIndex>(elements.size()), nullptr)));
}

// Anything but an array, such as an error, is returned as it is. The elements are cast without a
// check, so an array must be one that QNCopyFileAnswer built. The faces are copied, leaving the
// given answer unchanged, and keep their content ID.
PVRef<const void> QNCopyAnswerForFile(const void* answer, const PVURL* file) {
  if (!IsType(answer, PVArrayGetTypeID())) return PVRef<const void>::Retain(answer);
  const auto* faces = static_cast<const PVArray*>(answer);
  // copies owns the new dictionaries while elements holds bare pointers to them for PVArrayCreate.
  std::vector<PVRef<const PVDictionary>> copies;
  std::vector<const void*> elements;
  for (PVIndex i = 0; i < PVArrayGetCount(faces); ++i) {
    const auto* face = static_cast<const PVDictionary*>(PVArrayGetValueAtIndex(faces, i));
    PVRef<PVDictionary> copy = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
    PVDictionaryApplyFunction(
        face, [](const void* key, const void* value, void* context) {
          PVDictionarySetValue(static_cast<PVDictionary*>(context), key, value);
        },
        copy.get());
    PVRef<const PVString> fileKey = PVAdopt(PVStringCreateWithCString("file"));
    PVDictionarySetValue(copy.get(), fileKey.get(), file);
    copies.push_back(PVAdopt(static_cast<const PVDictionary*>(copy.release())));
    elements.push_back(copies.back().get());
  }
  return PVAdopt(static_cast<const void*>(
      PVArrayCreate(elements.data(), static_cast<PVIndex>(elements.size()), nullptr)));
}
