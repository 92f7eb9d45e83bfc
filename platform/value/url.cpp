// PVURL: the URL's text, always valid RFC 3986 URI-reference syntax in ASCII, and the base URL
// it is relative to (kept only when the text has no scheme). Parsing, resolution, dot-segment
// removal and percent-encoding are uriparser's; this file only moves text in and out of it,
// except for fast paths that make exactly what uriparser would: a plain "file:///" text is
// taken, and read back as a path, a scheme or a directory, without a parse, and an absolute path
// is percent-encoded here (whole, or in pieces for a caller that joins ASCII ones,
// PVURLAppendEncodedFileSystemPath). A URL is one allocation: its
// header, then its text.
#include <uriparser/Uri.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/hex.h"
#include "platform/value/object_internal.h"
#include "platform/value/pv_ref.h"
#include "platform/value/pv_string.h"
#include "platform/value/pv_url.h"
#include "platform/value/url_testing.h"

namespace pv {
namespace {

// Longest URL text, in bytes after percent-encoding: uriparser measures text in int, and no
// path (4 KiB) or URL of the value stream (1 MiB) comes near it.
constexpr size_t kMaxURLBytes = size_t{16} << 20;

std::atomic<bool> sFastPaths{true};

// One allocation: the header, then the text's bytes and a zero (Make and DestroyURL).
struct URLImp : Object {
  URLImp(std::string_view t, const PVURL* b) : Object(kPVURLTypeID), text(t), base(b) {}
  // Owned; the same characters as text, made by the first PVURLGetString (most URLs are never
  // asked for it) and published once: a thread that loses the race releases its own.
  mutable std::atomic<const PVString*> string{nullptr};
  std::string_view text;  // ASCII, in the bytes that follow the header
  const PVURL* base;      // owned, may be null

  // A URL over a copy of text; takes the caller's reference to base.
  static URLImp* Make(std::string_view text, const PVURL* base) {
    void* memory = ::operator new(sizeof(URLImp) + text.size() + 1);
    char* bytes = static_cast<char*>(memory) + sizeof(URLImp);
    if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = '\0';
    return new (memory) URLImp(std::string_view(bytes, text.size()), base);
  }
};

const URLImp* Imp(const PVURL* url) { return reinterpret_cast<const URLImp*>(url); }
const PVURL* Public(const URLImp* imp) { return reinterpret_cast<const PVURL*>(imp); }

// One parsed URI. After Parse, the ranges point into the parsed text, which must outlive this.
class TURI {
 public:
  TURI() = default;
  TURI(const TURI&) = delete;
  TURI& operator=(const TURI&) = delete;
  ~TURI() { Clear(); }

  bool Parse(std::string_view text) {
    Clear();
    const char* first = text.empty() ? "" : text.data();
    const char* errorPos = nullptr;
    fHeld = uriParseSingleUriExA(&fURI, first, first + text.size(), &errorPos) == URI_SUCCESS;
    return fHeld;
  }
  // For a uriparser call that fills a structure: Out, then Filled when the call succeeded.
  UriUriA* Out() {
    Clear();
    return &fURI;
  }
  void Filled() { fHeld = true; }
  UriUriA& Get() { return fURI; }

 private:
  void Clear() {
    if (fHeld) uriFreeUriMembersA(&fURI);
    fHeld = false;
    fURI = UriUriA{};
  }
  UriUriA fURI{};
  bool fHeld = false;
};

std::string_view Range(const UriTextRangeA& range) {
  if (!range.first) return {};
  return std::string_view(range.first, static_cast<size_t>(range.afterLast - range.first));
}
bool HasScheme(const UriUriA& uri) { return uri.scheme.first != nullptr; }
bool HasAuthority(const UriUriA& uri) { return uri.hostText.first != nullptr; }

// The path as it stands in the text, still percent-encoded.
std::string EncodedPath(const UriUriA& uri) {
  std::string path;
  if (uri.absolutePath || (HasAuthority(uri) && uri.pathHead)) path += '/';
  for (const UriPathSegmentA* segment = uri.pathHead; segment; segment = segment->next) {
    if (segment != uri.pathHead) path += '/';
    path += Range(segment->text);
  }
  return path;
}

std::optional<std::string> ToText(const UriUriA& uri) {
  int required = 0;
  if (uriToStringCharsRequiredA(&uri, &required) != URI_SUCCESS || required < 0)
    return std::nullopt;
  std::string text(static_cast<size_t>(required) + 1, '\0');
  int written = 0;
  if (uriToStringA(text.data(), &uri, required + 1, &written) != URI_SUCCESS) return std::nullopt;
  text.resize(static_cast<size_t>(required));
  return text;
}

std::string LowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Bytes that can never stand in a URI: controls, space, DEL, the excluded punctuation and every
// byte of a multi-byte UTF-8 sequence.
constexpr bool MustEncodeByte(uint8_t byte) {
  if (byte <= 0x20 || byte >= 0x7F) return true;
  for (const char* c = "\"<>\\^`{|}"; *c; ++c) {
    if (*c == byte) return true;
  }
  return false;
}
struct TMustEncodeBytes {
  bool byte[256];
  constexpr TMustEncodeBytes() : byte() {
    for (int i = 0; i < 256; ++i) byte[i] = MustEncodeByte(static_cast<uint8_t>(i));
  }
};
constexpr TMustEncodeBytes kMustEncodeBytes;
bool MustEncode(uint8_t byte) { return kMustEncodeBytes.byte[byte]; }

bool IsHexDigit(char c) { return pvbase::HexDigitValue(static_cast<uint8_t>(c)) >= 0; }

// The path bytes that stand for themselves after "file://": unreserved, sub-delims, ':', '@'
// (a segment's pchar) and '/'.
constexpr bool IsPlainPathByte(uint8_t byte) {
  if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9'))
    return true;
  for (const char* c = "-._~!$&'()*+,;=:@/"; *c; ++c) {
    if (*c == byte) return true;
  }
  return false;
}

struct TPlainPathBytes {
  bool byte[256];
  constexpr TPlainPathBytes() : byte() {
    for (int i = 0; i < 256; ++i) byte[i] = IsPlainPathByte(static_cast<uint8_t>(i));
  }
};
constexpr TPlainPathBytes kPlainPathBytes;

// The plain path bytes of almost every path, tested 16 at a time: '&' to ';' (punctuation, '/',
// digits, ':' and ';'), '@' and capitals, '_', small letters. The rest of the plain bytes, and
// escapes, are left to the byte-by-byte test.
constexpr size_t kCommonPathBlock = 16;
using TPathBlock = uint8_t __attribute__((vector_size(kCommonPathBlock)));

inline bool AreCommonPathBytes(const char* block) {
  TPathBlock bytes;
  std::memcpy(&bytes, block, sizeof bytes);
  const auto inRange = [&bytes](uint8_t low, uint8_t high) {
    return static_cast<TPathBlock>(bytes - low) <= static_cast<uint8_t>(high - low);
  };
  const auto common = inRange('&', ';') | inRange('@', 'Z') | inRange('a', 'z') | (bytes == '_');
  uint64_t low, high;
  std::memcpy(&low, &common, sizeof low);
  std::memcpy(&high, reinterpret_cast<const char*>(&common) + sizeof low, sizeof high);
  return (low & high) == ~uint64_t{0};
}

// i moved past every whole block of common bytes of text (size bytes) from i on: to the first
// block holding another byte, or to the last fewer than 16 bytes.
inline size_t SkipCommonPathBytes(const char* text, size_t i, size_t size) {
  while (size - i >= kCommonPathBlock && AreCommonPathBytes(text + i)) i += kCommonPathBlock;
  return i;
}

// The overwhelmingly common URL: "file:///" and a path of plain bytes and well-formed escapes.
// Such text is an absolute URI (scheme "file", empty authority, an absolute path), as the
// grammar and uriparser agree; it needs no parse. Anything else is left to uriparser.
bool IsPlainFileURIText(std::string_view text) {
  if (!sFastPaths.load(std::memory_order_relaxed)) return false;
  constexpr std::string_view kPrefix = "file:///";
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  const char* const bytes = text.data();
  const size_t size = text.size();
  size_t i = kPrefix.size();
  while (i < size) {
    i = SkipCommonPathBytes(bytes, i, size);
    if (i == size) break;
    // Fewer than 16 bytes left: the last 16 (the prefix is of the common bytes too) settle it
    // when none of them needs a look, as no escape can reach into them unseen.
    if (size - i < kCommonPathBlock && size >= kCommonPathBlock &&
        AreCommonPathBytes(bytes + size - kCommonPathBlock)) {
      break;
    }
    const char c = bytes[i];
    if (kPlainPathBytes.byte[static_cast<uint8_t>(c)]) {
      ++i;
      continue;
    }
    if (c != '%' || i + 2 >= size || !IsHexDigit(bytes[i + 1]) || !IsHexDigit(bytes[i + 2]))
      return false;
    i += 3;
  }
  return true;
}

// The file-system path of a plain file URL text (IsPlainFileURIText), as the general way makes
// it: the path after "file://" percent-decoded, without its trailing slashes but the root's; null
// for a path that decodes to a zero byte or to bytes that are not UTF-8.
const PVString* FileSystemPathOfPlainFileURIText(std::string_view text) {
  constexpr std::string_view kScheme = "file://";
  const std::string_view encoded = text.substr(kScheme.size());
  std::string path(encoded.size(), '\0');
  size_t length = 0;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path[length++] = encoded[i];
      continue;
    }
    // A plain text's escapes are whole.
    const auto byte = static_cast<char>(pvbase::HexDigitValue(encoded[i + 1]) * 16 +
                                        pvbase::HexDigitValue(encoded[i + 2]));
    if (byte == '\0') return nullptr;  // %00 names no file
    path[length++] = byte;
    i += 2;
  }
  while (length > 1 && path[length - 1] == '/') --length;
  const auto* bytes = reinterpret_cast<const uint8_t*>(path.data());
  return PVStringCreateWithBytes(bytes, static_cast<PVIndex>(length), kPVStringEncodingUTF8, false);
}

// A URL over text that is already percent-encoded ASCII; null when uriparser rejects it. The
// base is kept only for a reference without a scheme.
const PVURL* CreateFromURIText(std::string_view text, const PVURL* base) {
  if (text.size() > kMaxURLBytes) return nullptr;
  if (IsPlainFileURIText(text)) {
    base = nullptr;
  } else {
    TURI parsed;
    if (!parsed.Parse(text)) return nullptr;
    if (HasScheme(parsed.Get())) base = nullptr;
  }
  PVRetain(base);
  return Public(URLImp::Make(text, base));
}

// The bytes that stand for themselves in the path of a file URL made from a path: '/' and the
// unreserved ones. Every other byte is written as %XX, as uriparser's file-name conversion does.
constexpr bool IsUnreservedPathByte(uint8_t byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~' ||
         byte == '/';
}
struct TUnreservedPathBytes {
  bool byte[256];
  constexpr TUnreservedPathBytes() : byte() {
    for (int i = 0; i < 256; ++i) byte[i] = IsUnreservedPathByte(static_cast<uint8_t>(i));
  }
};
constexpr TUnreservedPathBytes kUnreservedPathBytes;

// path percent-encoded as above, appended to out. Room for the longest encoding is made once,
// so that the loop writes through a pointer.
void AppendEncodedPath(std::string_view path, std::string& out) {
  const size_t start = out.size();
  out.resize(start + 3 * path.size());
  char* to = out.data() + start;
  for (const char c : path) {
    const auto byte = static_cast<uint8_t>(c);
    if (kUnreservedPathBytes.byte[byte]) {
      *to++ = c;
    } else {
      to[0] = '%';
      to[1] = pvbase::HexDigit(byte >> 4, pvbase::THexCase::kUpper);
      to[2] = pvbase::HexDigit(byte, pvbase::THexCase::kUpper);
      to += 3;
    }
  }
  out.resize(static_cast<size_t>(to - out.data()));
}

// The file URL text of an absolute path, as uriparser's file-name conversion writes it: "file://"
// and the path with every byte but '/' and the unreserved ones percent-encoded.
std::string FileURITextOfAbsolutePath(std::string_view path, bool isDirectory) {
  std::string text;
  text.reserve(7 + path.size() + 1 + 16);
  text += "file://";
  AppendEncodedPath(path, text);
  if (isDirectory && text.back() != '/') text += '/';
  return text;
}

bool StringToUTF8(const PVString* string, std::string& out) {
  const PVIndex length = PVStringGetLength(string);
  PVIndex used = 0;
  if (PVStringGetBytes(string, PVRangeMake(0, length), kPVStringEncodingUTF8, 0, false, nullptr, 0,
                       &used) != length)
    return false;
  std::string bytes(static_cast<size_t>(used), '\0');
  PVStringGetBytes(string, PVRangeMake(0, length), kPVStringEncodingUTF8, 0, false,
                   reinterpret_cast<uint8_t*>(bytes.data()), used, &used);
  out = std::move(bytes);
  return true;
}

// The scheme, lower case, of the URL's absolute form: its own, else its base's.
std::optional<std::string> EffectiveScheme(const PVURL* url) {
  for (; url; url = Imp(url)->base) {
    TURI parsed;
    if (parsed.Parse(Imp(url)->text) && HasScheme(parsed.Get()))
      return LowerASCII(Range(parsed.Get().scheme));
  }
  return std::nullopt;
}

void DestroyURL(Object* object) {
  auto* imp = static_cast<URLImp*>(object);
  PVRelease(imp->string.load(std::memory_order_acquire));
  PVRelease(imp->base);
  imp->~URLImp();
  ::operator delete(static_cast<void*>(imp));
}

bool EqualURL(const Object* a, const Object* b) {
  const auto* x = static_cast<const URLImp*>(a);
  const auto* y = static_cast<const URLImp*>(b);
  return x->text == y->text && PVEqual(x->base, y->base);
}

PVHashCode HashURL(const Object* object) {
  const auto* imp = static_cast<const URLImp*>(object);
  PVHashCode h = HashBytes(imp->text.data(), imp->text.size());
  if (imp->base) h = MixHash(h ^ PVHash(imp->base));
  return h;
}

void DescribeURL(const Object* object, std::string& out) {
  const PVURL* url = Public(static_cast<const URLImp*>(object));
  PVRef<const PVURL> absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  out += absolute ? Imp(absolute.get())->text : Imp(url)->text;
}

}  // namespace

void SetURLFastPathsForTesting(bool enabled) {
  sFastPaths.store(enabled, std::memory_order_relaxed);
}

const TypeClass kURLClass{"url", DestroyURL, EqualURL, HashURL, DescribeURL};

}  // namespace pv

using pv::Imp;
using pv::TURI;

const PVURL* PVURLCreateWithBytes(const uint8_t* bytes, PVIndex length, PVStringEncoding encoding,
                                  const PVURL* base) {
  if (length < 0 || (!bytes && length > 0)) return nullptr;
  if (encoding != kPVStringEncodingUTF8 && encoding != kPVStringEncodingASCII) return nullptr;
  if (base && !pv::IsType(base, kPVURLTypeID)) return nullptr;
  const auto size = static_cast<size_t>(length);
  if (size > pv::kMaxURLBytes) return nullptr;
  // Most texts are plain file URLs, which need no escaping and no parse: one pass over them.
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  if (pv::IsPlainFileURIText(text)) return pv::Public(pv::URLImp::Make(text, nullptr));
  // Many others need no escaping: no byte of them is zero or beyond ASCII either.
  size_t plain = 0;  // the bytes before the first that must be encoded, copied at once
  while (plain < size && !pv::MustEncode(bytes[plain])) ++plain;
  if (plain == size) return pv::CreateFromURIText(text, base);
  if (std::memchr(bytes, 0, size)) return nullptr;

  bool ascii = true;
  for (size_t i = 0; i < size && ascii; ++i) ascii = bytes[i] < 0x80;
  if (!ascii) {
    // Only the string library decides what valid text is.
    PVRef<const PVString> check = PVAdopt(PVStringCreateWithBytes(bytes, length, encoding, false));
    if (!check) return nullptr;
  }
  std::string escaped;
  escaped.reserve(size + 16);
  escaped.append(reinterpret_cast<const char*>(bytes), plain);
  for (size_t i = plain; i < size; ++i) {
    const uint8_t byte = bytes[i];
    if (pv::MustEncode(byte)) {
      escaped += '%';
      pvbase::AppendHexByte(escaped, byte, pvbase::THexCase::kUpper);
    } else {
      escaped += static_cast<char>(byte);
    }
  }
  return pv::CreateFromURIText(escaped, base);
}

const PVURL* PVURLCreateWithString(const PVString* string, const PVURL* base) {
  std::string bytes;
  if (!pv::IsType(string, kPVStringTypeID) || !pv::StringToUTF8(string, bytes)) return nullptr;
  return PVURLCreateWithBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                              static_cast<PVIndex>(bytes.size()), kPVStringEncodingUTF8, base);
}

const PVURL* PVURLCreateWithFileSystemPath(const PVString* path, bool isDirectory) {
  if (!pv::IsType(path, kPVStringTypeID)) return nullptr;
  const PVIndex bound = PVStringGetMaximumSizeOfFileSystemRepresentation(path);
  if (bound <= 0 || static_cast<size_t>(bound) > pv::kMaxURLBytes) return nullptr;
  std::vector<char> buffer(static_cast<size_t>(bound));
  if (!PVStringGetFileSystemRepresentation(path, buffer.data(), bound) || buffer[0] == '\0')
    return nullptr;

  std::string absolute;
  if (buffer[0] != '/') {
    char* cwd = getcwd(nullptr, 0);  // malloc'd by the C library
    if (!cwd) return nullptr;
    absolute = cwd;
    std::free(cwd);
    if (absolute.empty() || absolute[0] != '/') return nullptr;
    if (absolute.back() != '/') absolute += '/';
  }
  absolute += buffer.data();
  if (isDirectory && absolute.back() != '/') absolute += '/';
  if (absolute.size() > pv::kMaxURLBytes / 3) return nullptr;

  if (pv::sFastPaths.load(std::memory_order_relaxed)) {
    return pv::CreateFromURIText(pv::FileURITextOfAbsolutePath(absolute, false), nullptr);
  }
  // "file://" and three bytes per path byte at most, and the terminator.
  std::string text(8 + 3 * absolute.size() + 1, '\0');
  if (uriUnixFilenameToUriStringA(absolute.c_str(), text.data()) != URI_SUCCESS) return nullptr;
  text.resize(std::strlen(text.c_str()));
  return pv::CreateFromURIText(text, nullptr);
}

const PVURL* PVURLCreateWithFileSystemRepresentation(const char* path, PVIndex length,
                                                     bool isDirectory) {
  if (!path || length <= 0 || static_cast<size_t>(length) > pv::kMaxURLBytes / 3) return nullptr;
  const std::string_view bytes(path, static_cast<size_t>(length));
  if (bytes.find('\0') != std::string_view::npos) return nullptr;
  bool ascii = true;
  for (const char c : bytes) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
  if (ascii && bytes[0] == '/' && pv::sFastPaths.load(std::memory_order_relaxed))
    return pv::CreateFromURIText(pv::FileURITextOfAbsolutePath(bytes, isDirectory), nullptr);
  // A relative path needs the current directory, and only the string library decides what
  // valid UTF-8 is.
  PVRef<const PVString> string = PVAdopt(PVStringCreateWithBytes(
      reinterpret_cast<const uint8_t*>(path), length, kPVStringEncodingUTF8, false));
  return string ? PVURLCreateWithFileSystemPath(string.get(), isDirectory) : nullptr;
}

bool PVURLAppendEncodedFileSystemPath(const char* bytes, PVIndex length, std::string* out) {
  if (!out || length < 0 || (!bytes && length > 0) ||
      !pv::sFastPaths.load(std::memory_order_relaxed))
    return false;
  const std::string_view path(bytes, static_cast<size_t>(length));
  for (const char c : path) {
    if (c == '\0' || static_cast<uint8_t>(c) >= 0x80) return false;
  }
  pv::AppendEncodedPath(path, *out);
  return true;
}

const PVString* PVURLGetString(const PVURL* url) {
  if (!pv::IsType(url, kPVURLTypeID)) return nullptr;
  const pv::URLImp* imp = Imp(url);
  const PVString* string = imp->string.load(std::memory_order_acquire);
  if (string) return string;
  const PVString* made = PVStringCreateWithBytes(reinterpret_cast<const uint8_t*>(imp->text.data()),
                                                 static_cast<PVIndex>(imp->text.size()),
                                                 kPVStringEncodingASCII, false);
  if (!made) return nullptr;
  if (imp->string.compare_exchange_strong(string, made, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
    return made;
  }
  PVRelease(made);
  return string;
}

const PVURL* PVURLGetBaseURL(const PVURL* url) {
  return pv::IsType(url, kPVURLTypeID) ? Imp(url)->base : nullptr;
}

const PVURL* PVURLCopyAbsoluteURL(const PVURL* url) {
  if (!pv::IsType(url, kPVURLTypeID)) return nullptr;
  if (!Imp(url)->base) return PVRetainT(url);
  PVRef<const PVURL> base = PVAdopt(PVURLCopyAbsoluteURL(Imp(url)->base));
  if (!base) return nullptr;
  TURI parsedBase;
  TURI parsedURL;
  if (!parsedBase.Parse(Imp(base.get())->text) || !parsedURL.Parse(Imp(url)->text)) return nullptr;
  TURI resolved;
  if (uriAddBaseUriExA(resolved.Out(), &parsedURL.Get(), &parsedBase.Get(), URI_RESOLVE_STRICTLY) !=
      URI_SUCCESS)
    return nullptr;
  resolved.Filled();
  std::optional<std::string> text = pv::ToText(resolved.Get());
  return text ? pv::CreateFromURIText(*text, nullptr) : nullptr;
}

PVIndex PVURLGetBytes(const PVURL* url, uint8_t* buffer, PVIndex bufferLength) {
  if (!pv::IsType(url, kPVURLTypeID)) return 0;
  const std::string_view text = Imp(url)->text;
  const auto count = static_cast<PVIndex>(text.size());
  if (!buffer) return count;
  if (bufferLength < count) return 0;
  if (count > 0) std::memcpy(buffer, text.data(), text.size());
  return count;
}

const PVString* PVURLCopyFileSystemPath(const PVURL* url, PVURLPathStyle style) {
  if (!pv::IsType(url, kPVURLTypeID) || style != kPVURLPOSIXPathStyle) return nullptr;
  // Most URLs that come back to be paths are plain file URLs: decoded here, without a parse.
  if (pv::IsPlainFileURIText(Imp(url)->text))
    return pv::FileSystemPathOfPlainFileURIText(Imp(url)->text);
  std::optional<std::string> scheme = pv::EffectiveScheme(url);
  if (scheme && *scheme != "file") return nullptr;
  TURI parsed;
  if (!parsed.Parse(Imp(url)->text)) return nullptr;
  const UriUriA& uri = parsed.Get();
  if (pv::HasAuthority(uri)) {
    const std::string host = pv::LowerASCII(pv::Range(uri.hostText));
    if (uri.userInfo.first || uri.portText.first || (!host.empty() && host != "localhost"))
      return nullptr;
  }
  std::string path = pv::EncodedPath(uri);
  if (path.empty()) {
    if (!pv::HasAuthority(uri)) return nullptr;
    path = "/";
  }
  const char* end = uriUnescapeInPlaceExA(path.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  path.resize(static_cast<size_t>(end - path.data()));
  if (std::memchr(path.data(), 0, path.size())) return nullptr;  // %00 names no file
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return PVStringCreateWithBytes(reinterpret_cast<const uint8_t*>(path.data()),
                                 static_cast<PVIndex>(path.size()), kPVStringEncodingUTF8, false);
}

const PVString* PVURLCopyScheme(const PVURL* url) {
  if (!pv::IsType(url, kPVURLTypeID)) return nullptr;
  if (pv::IsPlainFileURIText(Imp(url)->text)) {
    return PVStringCreateWithBytes(reinterpret_cast<const uint8_t*>("file"), 4,
                                   kPVStringEncodingASCII, false);
  }
  std::optional<std::string> scheme = pv::EffectiveScheme(url);
  if (!scheme) return nullptr;
  return PVStringCreateWithBytes(reinterpret_cast<const uint8_t*>(scheme->data()),
                                 static_cast<PVIndex>(scheme->size()), kPVStringEncodingASCII,
                                 false);
}

bool PVURLHasDirectoryPath(const PVURL* url) {
  if (!pv::IsType(url, kPVURLTypeID)) return false;
  if (pv::IsPlainFileURIText(Imp(url)->text)) return Imp(url)->text.back() == '/';
  TURI parsed;
  if (!parsed.Parse(Imp(url)->text)) return false;
  const std::string path = pv::EncodedPath(parsed.Get());
  return !path.empty() && path.back() == '/';
}

bool PVURLIsFileURL(const PVURL* url) {
  if (!pv::IsType(url, kPVURLTypeID)) return false;
  if (pv::IsPlainFileURIText(Imp(url)->text)) return true;
  std::optional<std::string> scheme = pv::EffectiveScheme(url);
  return scheme && *scheme == "file";
}

const PVURL* PVURLCreateCopyAppendingPathComponent(const PVURL* url, const PVString* component,
                                                   bool isDirectory) {
  std::string bytes;
  if (!pv::IsType(component, kPVStringTypeID) || !pv::StringToUTF8(component, bytes) ||
      bytes.empty())
    return nullptr;
  if (std::memchr(bytes.data(), 0, bytes.size())) return nullptr;
  PVRef<const PVURL> absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  if (!absolute) return nullptr;
  TURI parsed;
  if (!parsed.Parse(Imp(absolute.get())->text) || !pv::HasScheme(parsed.Get())) return nullptr;
  UriUriA& uri = parsed.Get();
  const std::string path = pv::EncodedPath(uri);
  uri.query = UriTextRangeA{nullptr, nullptr};
  uri.fragment = UriTextRangeA{nullptr, nullptr};
  std::optional<std::string> text = pv::ToText(uri);
  if (!text) return nullptr;
  if ((path.empty() && pv::HasAuthority(uri)) || (!path.empty() && path.back() != '/'))
    *text += '/';

  // Every byte but the unreserved ones is encoded, "/" included: the component stays one segment.
  std::string encoded(3 * bytes.size() + 1, '\0');
  const char* end =
      uriEscapeExA(bytes.data(), bytes.data() + bytes.size(), encoded.data(), URI_FALSE, URI_FALSE);
  encoded.resize(static_cast<size_t>(end - encoded.data()));
  *text += encoded;
  if (isDirectory) *text += '/';
  return pv::CreateFromURIText(*text, nullptr);
}

const PVURL* PVURLCreateCopyDeletingLastPathComponent(const PVURL* url) {
  PVRef<const PVURL> absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  if (!absolute) return nullptr;
  TURI parsed;
  if (!parsed.Parse(Imp(absolute.get())->text) || !pv::HasScheme(parsed.Get())) return nullptr;
  // Dot segments go first, so that "/f/.." loses "f" and not "..".
  if (uriNormalizeSyntaxExA(&parsed.Get(), URI_NORMALIZE_PATH) != URI_SUCCESS) return nullptr;
  const std::string path = pv::EncodedPath(parsed.Get());
  const bool isDirectory = !path.empty() && path.back() == '/';
  // Resolution does the rest, and keeps the root the root: "../" cannot climb above it.
  TURI reference;
  if (!reference.Parse(isDirectory ? "../" : "./")) return nullptr;
  TURI resolved;
  if (uriAddBaseUriExA(resolved.Out(), &reference.Get(), &parsed.Get(), URI_RESOLVE_STRICTLY) !=
      URI_SUCCESS)
    return nullptr;
  resolved.Filled();
  std::optional<std::string> text = pv::ToText(resolved.Get());
  return text ? pv::CreateFromURIText(*text, nullptr) : nullptr;
}
