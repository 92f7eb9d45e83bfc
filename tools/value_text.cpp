// Small readers of value objects that the tool's printers share.
#include "tools/value_text.h"

#include <sodium.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/base/hex.h"
#include "platform/base/percent_encoding.h"

std::string QNUTF8OfString(const void* value, uint8_t lossByte) {
  if (PVGetTypeID(value) != PVStringGetTypeID()) return {};
  const auto* string = static_cast<const PVString*>(value);
  const PVIndex length = PVStringGetLength(string);
  // A string stored as ASCII lends its bytes, one per code unit (a U+0000 inside included).
  if (const char* ascii = PVStringGetCStringPtr(string))
    return std::string(ascii, static_cast<size_t>(length));
  const PVRange all = PVRangeMake(0, length);
  PVIndex size = 0;
  PVStringGetBytes(string, all, kPVStringEncodingUTF8, lossByte, true, nullptr, 0, &size);
  std::string text(static_cast<size_t>(size), '\0');
  PVStringGetBytes(string, all, kPVStringEncodingUTF8, lossByte, true,
                   reinterpret_cast<uint8_t*>(text.data()), size, nullptr);
  return text;
}

namespace {

PVRef<const PVString> CreateKey(std::string_view key) {
  return PVAdopt(PVStringCreateWithBytes(reinterpret_cast<const uint8_t*>(key.data()),
                                         static_cast<PVIndex>(key.size()), kPVStringEncodingUTF8,
                                         false));
}

// The printers look up the same few property names in every face: each name's string is made
// once and kept for the process's life (a bounded number of them; never removed, so what is
// found stays valid without the lock).
const PVString* KeptKey(std::string_view key) {
  constexpr size_t kKeptKeys = 256;
  static std::mutex& mutex = *new std::mutex;
  static auto& kept = *new std::map<std::string, PVRef<const PVString>, std::less<>>;
  std::lock_guard lock(mutex);
  if (const auto found = kept.find(key); found != kept.end()) return found->second.get();
  if (kept.size() >= kKeptKeys) return nullptr;
  PVRef<const PVString> string = CreateKey(key);
  if (!string) return nullptr;
  return kept.emplace(std::string(key), std::move(string)).first->second.get();
}

}  // namespace

const void* QNGetValueForKey(const void* dictionary, std::string_view key) {
  if (PVGetTypeID(dictionary) != PVDictionaryGetTypeID()) return nullptr;
  const auto* in = static_cast<const PVDictionary*>(dictionary);
  if (const PVString* kept = KeptKey(key)) return PVDictionaryGetValue(in, kept);
  const PVRef<const PVString> string = CreateKey(key);
  return PVDictionaryGetValue(in, string.get());
}

// The pointers are borrowed, so the container must outlive their use. The vector gets its full
// size before the fill because the getters write straight into its storage.
std::vector<const void*> QNCopyElements(const void* container) {
  std::vector<const void*> elements;
  const PVTypeID type = PVGetTypeID(container);
  if (type == PVArrayGetTypeID()) {
    const auto* array = static_cast<const PVArray*>(container);
    elements.resize(static_cast<size_t>(PVArrayGetCount(array)));
    PVArrayGetValues(array, PVRangeMake(0, static_cast<PVIndex>(elements.size())), elements.data());
  } else if (type == PVSetGetTypeID()) {
    const auto* set = static_cast<const PVSet*>(container);
    elements.resize(static_cast<size_t>(PVSetGetCount(set)));
    PVSetGetValues(set, elements.data());
  }
  return elements;
}

std::vector<TPair> QNCopyPairs(const void* value) {
  std::vector<TPair> pairs;
  if (PVGetTypeID(value) != PVDictionaryGetTypeID()) return pairs;
  const auto* dictionary = static_cast<const PVDictionary*>(value);
  const auto count = static_cast<size_t>(PVDictionaryGetCount(dictionary));
  std::vector<const void*> keys(count);
  std::vector<const void*> values(count);
  PVDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  for (size_t i = 0; i < count; ++i) pairs.push_back({keys[i], values[i]});
  return pairs;
}

// On false, value keeps what it held. On true the conversion may still have rounded: the long
// 9007199254740993 (2^53 + 1) has no double of its own.
bool QNGetDouble(const void* number, double& value) {
  if (PVGetTypeID(number) != PVNumberGetTypeID()) return false;
  PVNumberGetValue(static_cast<const PVNumber*>(number), kPVNumberFloat64Type, &value);
  return true;
}

namespace {

// The text of a URL without a base, when it is all ASCII (as its string then holds it): read
// without making the URL's string.
bool PlainURLText(const PVURL* url, std::string& text) {
  if (PVURLGetBaseURL(url)) return false;
  text.resize(static_cast<size_t>(PVURLGetBytes(url, nullptr, 0)));
  if (PVURLGetBytes(url, reinterpret_cast<uint8_t*>(text.data()),
                    static_cast<PVIndex>(text.size())) != static_cast<PVIndex>(text.size())) {
    return false;
  }
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Path bytes a file URL holds as they are, which any reader of it takes as they are.
bool IsLiteralPathByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~/!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

// The path of an absolute file URL whose path decodes to ASCII without a zero byte: decoded
// here, as the URL's own reader decodes it (trailing slashes off but the root's). False for
// any other URL.
bool PlainFilePath(const std::string& text, std::string& path) {
  constexpr std::string_view kScheme = "file://";
  if (text.compare(0, kScheme.size() + 1, "file:///") != 0) return false;
  path.clear();
  path.reserve(text.size() - kScheme.size());
  for (size_t i = kScheme.size(); i < text.size(); ++i) {
    if (IsLiteralPathByte(text[i])) {
      size_t end = i + 1;
      while (end < text.size() && IsLiteralPathByte(text[end])) ++end;
      path.append(text, i, end - i);
      i = end - 1;
      continue;
    }
    const char c = text[i];
    const int high = c == '%' && i + 2 < text.size()
                         ? pvbase::HexDigitValue(static_cast<uint8_t>(text[i + 1]))
                         : -1;
    const int low = high >= 0 ? pvbase::HexDigitValue(static_cast<uint8_t>(text[i + 2])) : -1;
    const int byte = low >= 0 ? high * 16 + low : -1;
    if (byte <= 0 || byte >= 0x80) return false;
    path += static_cast<char>(byte);
    i += 2;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return true;
}

}  // namespace

std::string QNURLText(const void* value) {
  if (PVGetTypeID(value) != PVURLGetTypeID()) return {};
  const auto* url = static_cast<const PVURL*>(value);
  if (std::string text; PlainURLText(url, text)) return text;
  auto absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  return QNUTF8OfString(PVURLGetString(absolute ? absolute.get() : url));
}

void QNCopyURLTextAndPath(const void* value, std::string& text, std::string& path) {
  if (PVGetTypeID(value) == PVURLGetTypeID() &&
      PlainURLText(static_cast<const PVURL*>(value), text) && PlainFilePath(text, path)) {
    return;
  }
  text = QNURLText(value);
  path = QNURLPath(value);
}

std::string QNURLPath(const void* value) {
  if (PVGetTypeID(value) != PVURLGetTypeID()) return {};
  const auto* url = static_cast<const PVURL*>(value);
  if (std::string text, path; PlainURLText(url, text) && PlainFilePath(text, path)) return path;
  auto absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  auto path =
      PVAdopt(PVURLCopyFileSystemPath(absolute ? absolute.get() : url, kPVURLPOSIXPathStyle));
  // A name in another encoding than UTF-8 has no string; its bytes are those of the URL's text.
  if (!path) return pvbase::FilePathOfURLText(QNURLText(absolute ? absolute.get() : url));
  return QNUTF8OfString(path.get());
}

std::vector<std::string> QNCopyStrings(const void* value) {
  if (PVGetTypeID(value) == PVStringGetTypeID()) return {QNUTF8OfString(value)};
  std::vector<std::string> strings;
  for (const void* element : QNCopyElements(value)) {
    // Elements of other types are skipped and nested containers are not entered, so positions can
    // shift: ["a", 3, "b"] gives two strings.
    if (PVGetTypeID(element) == PVStringGetTypeID()) strings.push_back(QNUTF8OfString(element));
  }
  return strings;
}

std::string QNBase64OfData(const void* value) {
  if (PVGetTypeID(value) != PVDataGetTypeID()) return {};
  const auto* data = static_cast<const PVData*>(value);
  const auto length = static_cast<size_t>(PVDataGetLength(data));
  const uint8_t none = 0;
  const uint8_t* bytes = length ? PVDataGetBytePtr(data) : &none;
  // The encoded length counts the terminating zero: 3 bytes need 4 characters and the zero, 5 in
  // all. Empty data still needs 1, so the resize below cannot go under zero.
  std::string text(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

PVRef<const PVData> QNCreateDataWithBase64(std::string_view text, const char* ignore) {
  // Four characters give at most three bytes; the extra 3 cover a partial last group and keep the
  // buffer from being empty when text is.
  std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  // Because end is asked for, the decoder can stop early and still report success. Comparing end
  // with the end of text is what refuses "YQ==x", where the first four characters decode well.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), ignore, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return {};
  }
  return PVAdopt(PVDataCreate(bytes.data(), static_cast<PVIndex>(length)));
}

std::vector<PVCodePointRange> QNCopyRanges(const void* value) {
  if (PVGetTypeID(value) != PVCharacterSetGetTypeID()) return {};
  const auto* set = static_cast<const PVCharacterSet*>(value);
  std::vector<PVCodePointRange> ranges(
      static_cast<size_t>(PVCharacterSetGetRanges(set, nullptr, 0)));
  ranges.resize(static_cast<size_t>(
      PVCharacterSetGetRanges(set, ranges.data(), static_cast<PVIndex>(ranges.size()))));
  return ranges;
}

