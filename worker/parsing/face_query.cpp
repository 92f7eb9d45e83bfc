#include "worker/parsing/face_query.h"

#include <fontconfig/fontconfig.h>
#include <fontconfig/fcfreetype.h>  // after fontconfig.h, which it needs
#include <xxhash.h>

#include FT_MULTIPLE_MASTERS_H

#include <cerrno>
#include <cstring>
#include <vector>

#include "worker/parsing/face_dictionary.h"
#include "worker/parsing/worker_errors.h"

namespace {

// Variable patterns fontconfig only makes for a face with one of these axes; without any of
// them a null pattern is no failure.
bool HasRegisteredAxis(const FT_MM_Var* master) {
  for (FT_UInt i = 0; i < master->num_axis; ++i) {
    const FT_ULong tag = master->axis[i].tag;
    if (tag == FT_MAKE_TAG('w', 'g', 'h', 't') || tag == FT_MAKE_TAG('w', 'd', 't', 'h') ||
        tag == FT_MAKE_TAG('o', 'p', 's', 'z'))
      return true;
  }
  return false;
}

class TFaceHolder {
 public:
  TFaceHolder() = default;
  ~TFaceHolder() {
    if (fFace != nullptr) FT_Done_Face(fFace);
  }
  TFaceHolder(const TFaceHolder&) = delete;
  TFaceHolder& operator=(const TFaceHolder&) = delete;
  FT_Face* Out() { return &fFace; }
  FT_Face Get() const { return fFace; }

 private:
  FT_Face fFace = nullptr;
};

class TMasterHolder {
 public:
  explicit TMasterHolder(FT_Library library) : fLibrary(library) {}
  ~TMasterHolder() {
    if (fMaster != nullptr) FT_Done_MM_Var(fLibrary, fMaster);
  }
  TMasterHolder(const TMasterHolder&) = delete;
  TMasterHolder& operator=(const TMasterHolder&) = delete;
  FT_MM_Var** Out() { return &fMaster; }
  FT_MM_Var* Get() const { return fMaster; }

 private:
  FT_Library fLibrary;
  FT_MM_Var* fMaster = nullptr;
};

// kRejected: fontconfig turned the pattern down (a bitmap face that encodes no character, say),
// as it does for this face whatever memory there is; kOutOfMemory: an allocation failed.
enum class EQuery { kAdded, kRejected, kOutOfMemory };

// Queries face under id and appends its dictionary.
EQuery AppendFace(FT_Face face, const char* path, unsigned id,
                  std::vector<PVRef<const PVDictionary>>& faces) {
  // fontconfig answers null both when it turns a face down and when memory runs out; only a
  // failed allocation sets ENOMEM (malloc's, and FreeType's, which allocates with malloc).
  errno = 0;
  FcPattern* pattern =
      FcFreeTypeQueryFace(face, reinterpret_cast<const FcChar8*>(path), id, nullptr);
  if (pattern == nullptr) return errno == ENOMEM ? EQuery::kOutOfMemory : EQuery::kRejected;
  PVRef<const PVDictionary> dictionary = QNCopyFaceDictionary(pattern, face);
  FcPatternDestroy(pattern);
  if (!dictionary) return EQuery::kOutOfMemory;
  faces.push_back(std::move(dictionary));
  return EQuery::kAdded;
}

// The default instance, the named instances and the variable pattern of face f.
EQuery AppendFaceAndInstances(FT_Library library, FT_Face face, const char* path, unsigned f,
                              std::vector<PVRef<const PVDictionary>>& faces) {
  // A default instance turned down takes its named instances with it, as fc-scan skips them.
  const EQuery added = AppendFace(face, path, f, faces);
  if (added != EQuery::kAdded) return added;
  if (!FT_HAS_MULTIPLE_MASTERS(face)) return EQuery::kAdded;
  TMasterHolder master(library);
  const FT_Error error = FT_Get_MM_Var(face, master.Out());
  if (error == FT_Err_Out_Of_Memory) return EQuery::kOutOfMemory;
  if (error != 0) return EQuery::kAdded;  // broken variation tables: fc-query skips them too
  const FT_MM_Var* mm = master.Get();
  const unsigned instances = static_cast<unsigned>(face->style_flags >> 16);
  for (unsigned i = 1; i <= instances && i <= mm->num_namedstyles; ++i) {
    const FT_Fixed* coords = mm->namedstyle[i - 1].coords;
    bool atDefault = true;
    for (FT_UInt a = 0; a < mm->num_axis; ++a)
      if (coords[a] != mm->axis[a].def) atDefault = false;
    if (atDefault) continue;  // the default instance stands for it
    FT_Set_Var_Design_Coordinates(face, mm->num_axis, const_cast<FT_Fixed*>(coords));
    if (AppendFace(face, path, (i << 16) | f, faces) == EQuery::kOutOfMemory)
      return EQuery::kOutOfMemory;
  }
  FT_Set_Var_Design_Coordinates(face, 0, nullptr);
  if (AppendFace(face, path, 0x80000000u | f, faces) == EQuery::kOutOfMemory &&
      HasRegisteredAxis(mm))
    return EQuery::kOutOfMemory;
  return EQuery::kAdded;
}

PVRef<const void> Error(PVIndex code) {
  return PVAdopt(static_cast<const void*>(QNCreateWorkerError(code)));
}

void AddNumber(PVDictionary* dictionary, const char* name, long value) {
  PVRef<const PVString> key = PVAdopt(PVStringCreateWithCString(name));
  PVRef<const PVNumber> number = PVAdopt(PVNumberCreate(kPVNumberLongType, &value));
  PVDictionarySetValue(dictionary, key.get(), number.get());
}

}  // namespace

const PVUUID* QNCreateContentID(const uint8_t* bytes, size_t size) {
  PVUUIDBytes id{};
  XXH128_canonical_t digest;
  XXH128_canonicalFromHash(&digest, XXH3_128bits(bytes, size));
  static_assert(sizeof digest.digest == sizeof id.byte);
  std::memcpy(id.byte, digest.digest, sizeof id.byte);
  id.byte[6] = static_cast<uint8_t>((id.byte[6] & 0x0F) | 0x80);
  id.byte[8] = static_cast<uint8_t>((id.byte[8] & 0x3F) | 0x80);
  return PVUUIDCreateFromBytes(id);
}

PVRef<const void> QNCopyFaceShareAnswer(FT_Library library, const uint8_t* bytes, size_t size,
                                        const char* path, TFaceShare share) {
  if (share.stride == 0) share.stride = 1;
  // Face -1 only tells the number of faces; share 0 opens face 0 for that and keeps it.
  TFaceHolder first;
  const FT_Long probe = share.first == 0 ? 0 : -1;
  FT_Error error =
      FT_New_Memory_Face(library, bytes, static_cast<FT_Long>(size), probe, first.Out());
  if (error == FT_Err_Out_Of_Memory) return Error(kGMErrorTooLarge);
  if (error != 0) return Error(kGMErrorNotAFont);
  const unsigned faceCount =
      first.Get()->num_faces > 0 ? static_cast<unsigned>(first.Get()->num_faces) : 0;
  if (faceCount == 0) return Error(kGMErrorNotAFont);

  std::vector<PVRef<const PVDictionary>> faces;
  unsigned end = faceCount;
  for (unsigned f = share.first; f < faceCount; f += share.stride) {
    TFaceHolder other;
    FT_Face face = first.Get();
    if (f != 0) {
      error = FT_New_Memory_Face(library, bytes, static_cast<FT_Long>(size),
                                 static_cast<FT_Long>(f), other.Out());
      if (error == FT_Err_Out_Of_Memory) return Error(kGMErrorTooLarge);
      if (error != 0) {  // fc-query stops at the first face that does not open
        end = f;
        break;
      }
      face = other.Get();
    }
    if (AppendFaceAndInstances(library, face, path, f, faces) == EQuery::kOutOfMemory)
      return Error(kGMErrorTooLarge);
  }

  std::vector<const void*> elements;
  for (const auto& face : faces) elements.push_back(face.get());
  PVRef<const PVArray> array =
      PVAdopt(PVArrayCreate(elements.data(), static_cast<PVIndex>(elements.size()), nullptr));
  PVRef<PVDictionary> answer = PVAdopt(PVDictionaryCreateMutable(0, nullptr, nullptr));
  PVRef<const PVString> facesKey = PVAdopt(PVStringCreateWithCString(kGMShareFacesKey));
  PVDictionarySetValue(answer.get(), facesKey.get(), array.get());
  AddNumber(answer.get(), kGMShareFaceCountKey, faceCount);
  AddNumber(answer.get(), kGMShareEndKey, end);
  if (share.first == 0) {
    PVRef<const PVUUID> id = PVAdopt(QNCreateContentID(bytes, size));
    PVRef<const PVString> key = PVAdopt(PVStringCreateWithCString(kGMShareContentIDKey));
    PVDictionarySetValue(answer.get(), key.get(), id.get());
  }
  return PVAdopt(static_cast<const void*>(answer.release()));
}
