// Small readers of value objects that the tool's printers share.
#include "tools/value_text.h"

#include <sodium.h>

#include "platform/base/percent_encoding.h"

std::string QNUTF8OfString(const void* value, uint8_t lossByte) {
  if (PVGetTypeID(value) != PVStringGetTypeID()) return {};
  const auto* string = static_cast<const PVString*>(value);
  const PVRange all = PVRangeMake(0, PVStringGetLength(string));
  PVIndex size = 0;
  PVStringGetBytes(string, all, kPVStringEncodingUTF8, lossByte, true, nullptr, 0, &size);
  std::string text(static_cast<size_t>(size), '\0');
  PVStringGetBytes(string, all, kPVStringEncodingUTF8, lossByte, true,
                   reinterpret_cast<uint8_t*>(text.data()), size, nullptr);
  return text;
}

const void* QNGetValueForKey(const void* dictionary, std::string_view key) {
  if (PVGetTypeID(dictionary) != PVDictionaryGetTypeID()) return nullptr;
  auto string = PVAdopt(PVStringCreateWithBytes(reinterpret_cast<const uint8_t*>(key.data()),
                                                static_cast<PVIndex>(key.size()),
                                                kPVStringEncodingUTF8, false));
  return PVDictionaryGetValue(static_cast<const PVDictionary*>(dictionary), string.get());
}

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

bool QNGetDouble(const void* number, double& value) {
  if (PVGetTypeID(number) != PVNumberGetTypeID()) return false;
  PVNumberGetValue(static_cast<const PVNumber*>(number), kPVNumberFloat64Type, &value);
  return true;
}

std::string QNURLText(const void* value) {
  if (PVGetTypeID(value) != PVURLGetTypeID()) return {};
  const auto* url = static_cast<const PVURL*>(value);
  auto absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  return QNUTF8OfString(PVURLGetString(absolute ? absolute.get() : url));
}

std::string QNURLPath(const void* value) {
  if (PVGetTypeID(value) != PVURLGetTypeID()) return {};
  const auto* url = static_cast<const PVURL*>(value);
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
  std::string text(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

PVRef<const PVData> QNCreateDataWithBase64(std::string_view text, const char* ignore) {
  std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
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

