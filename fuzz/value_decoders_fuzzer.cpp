// Feeds arbitrary bytes to every decoder of outside bytes in the value library.
//
// The low three bits of the first byte pick the decoder, the bits above it its options; the
// rest of the input is the decoder's. Every result is held to what its header promises, against
// a model of its own where the format is short: UTF-8 and UTF-16 conversion, the UUID text
// form, the bitmap layout of a character set and the bookmark layout. A URL, whatever is done
// with it, is null or a value whose bytes parse again to an equal URL. A broken promise aborts.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/value/value.h"

namespace {

// The input after the selector byte, taken from the front or the back; takes past the end
// give fewer bytes (or zero bytes), never a read outside the input.
class TInput {
 public:
  // A selector byte has already been cut off by the caller, so data may point just past the input
  // when size is 0; no method reads through fData unless fSize covers the read.
  TInput(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
  uint8_t Byte() {
    if (fSize == 0) return 0;
    --fSize;
    return *fData++;
  }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  // Asking for more than is left gives what is left. The taken bytes are copied, so the string
  // outlives later moves of fData.
  std::string Front(size_t n) {
    n = std::min(n, fSize);
    std::string taken(reinterpret_cast<const char*>(fData), n);
    fData += n;
    fSize -= n;
    return taken;
  }
  // fSize shrinks before the copy, so fData + fSize is then the start of the taken bytes. With 10
  // bytes left, Back(3) sets fSize to 7 and returns bytes 7 to 9, and Front can no longer reach
  // them.
  std::string Back(size_t n) {
    n = std::min(n, fSize);
    fSize -= n;
    return std::string(reinterpret_cast<const char*>(fData + fSize), n);
  }
  std::string Rest() { return Front(fSize); }
  size_t Size() const { return fSize; }

 private:
  // fData is the first byte not yet taken and fData + fSize the end of them. Front and Byte move
  // both fields together, Back only the size; changing one without the other breaks every later
  // bound.
  const uint8_t* fData;
  size_t fSize;
};

// The pointer borrows from the string and holds only while that string lives unchanged.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
PVIndex Length(const std::string& s) { return static_cast<PVIndex>(s.size()); }

// ---- strings ----

using TUnits = std::vector<uint16_t>;

bool IsHigh(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// A surrogate below 0x10000 passes through as it is, so callers that need valid text must refuse
// it first, as DecodeUTF8 does. U+1F600 leaves 0xF600 after the subtraction: the upper bits 0x3D
// give 0xD83D, the lower ten 0x200 give 0xDE00.
void AppendUTF16(TUnits& units, uint32_t c) {
  if (c < 0x10000) {
    units.push_back(static_cast<uint16_t>(c));
  } else {
    units.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
    units.push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  }
}

// Picks the shortest form by the size of c, which is what the strict decoder demands. U+20AC falls
// in the third case and becomes E2 82 AC. Surrogates are not refused here; Convert filters them
// before calling.
void AppendUTF8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Strict UTF-8 (shortest forms, no surrogates, nothing past U+10FFFF) decoded to UTF-16; false
// for bytes that are not UTF-8.
bool DecodeUTF8(const std::string& bytes, TUnits& units) {
  // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80 decodes
  // to 0, which is below 0x80, so it is refused as an overlong form.
  constexpr uint32_t kShortest[5] = {0, 0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    // The marker bits at the top of the lead byte give the length: 110 for two, 1110 for three,
    // 11110 for four. Zero stands for a stray continuation byte or a lead of F8 and above.
    const size_t count = lead < 0x80       ? 1
                         : lead >> 5 == 6  ? 2
                         : lead >> 4 == 14 ? 3
                         : lead >> 3 == 30 ? 4
                                           : 0;
    // i is below the size here, so the subtraction cannot wrap, and passing this test keeps
    // bytes[i + k] inside the string for the whole sequence.
    if (count == 0 || bytes.size() - i < count) return false;
    // The mask keeps the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    uint32_t c = count == 1 ? lead : lead & (0x7Fu >> count);
    for (size_t k = 1; k < count; ++k) {
      const auto next = static_cast<uint8_t>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = c << 6 | (next & 0x3Fu);
    }
    if (c < kShortest[count] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    // Units are appended as decoding goes, so a false return leaves the valid prefix in units.
    // Callers must not take them for a decoded text.
    AppendUTF16(units, c);
    i += count;
  }
  return true;
}

struct TConversion {
  // A surrogate pair adds two here though it is a single code point, because the library reports
  // progress in the string's own units.
  PVIndex converted = 0;  // code units
  std::string bytes;
};

// What converting units to UTF-8 or ASCII must give: code point by code point (a surrogate
// pair is one), a code point that the encoding lacks written as lossByte or, with lossByte 0,
// ending the conversion, which also ends before a code point that does not fit in room bytes.
TConversion Convert(const uint16_t* units, size_t count, bool ascii, uint8_t lossByte,
                    size_t room) {
  TConversion out;
  for (size_t i = 0; i < count;) {
    uint32_t c = units[i];
    size_t consumed = 1;
    // A high surrogate that ends the range, or has no low one after it, stays a code point of its
    // own and falls into the unencodable case below.
    if (IsHigh(c) && i + 1 < count && IsLow(units[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      consumed = 2;
    }
    std::string encoded;
    // For UTF-8 only a lone surrogate lacks an encoding. In ASCII a whole pair is replaced by one
    // loss byte while two units count as converted.
    if (ascii ? c < 0x80 : !(c >= 0xD800 && c <= 0xDFFF)) {
      AppendUTF8(encoded, c);
    } else if (lossByte != 0) {
      encoded = static_cast<char>(lossByte);
    } else {
      break;
    }
    // Nothing was ever added beyond room, so the subtraction cannot wrap. The conversion stops at
    // the first misfit even if a later code point would fit: with room 4, a two-byte and then a
    // three-byte code point give two bytes and one converted unit.
    if (encoded.size() > room - out.bytes.size()) break;
    out.bytes += encoded;
    out.converted += static_cast<PVIndex>(consumed);
    i += consumed;
  }
  return out;
}

// One call of PVStringGetBytes against the model, with a buffer of exactly room bytes
// (counting only when room is SIZE_MAX) placed where the sanitizer sees any byte past it.
void CheckConversion(const PVString* string, const TUnits& units, size_t from, size_t to,
                     bool ascii, uint8_t lossByte, size_t room) {
  // The model sees only the units of the range. A range that starts or ends inside a surrogate
  // pair therefore meets a lone surrogate, and the library must treat it the same way.
  const TConversion expected = Convert(units.data() + from, to - from, ascii, lossByte, room);
  const PVRange range = PVRangeMake(static_cast<PVIndex>(from), static_cast<PVIndex>(to - from));
  const PVStringEncoding encoding = ascii ? kPVStringEncodingASCII : kPVStringEncodingUTF8;
  // No byte count is negative, so a call that leaves used untouched fails the comparison.
  PVIndex used = -1;
  // SIZE_MAX doubles as the mark for counting and as an unlimited room in the model, so callers
  // must not pass it when they mean a real buffer.
  if (room == SIZE_MAX) {
    Require(PVStringGetBytes(string, range, encoding, lossByte, false, nullptr, 0, &used) ==
                expected.converted,
            "counting the bytes of a range converted another number of code units");
    Require(used == Length(expected.bytes),
            "counting the bytes of a range gave another byte count");
    return;
  }
  // Its own allocation even for room 0: a null buffer would ask for counting.
  const std::unique_ptr<uint8_t[]> buffer(new uint8_t[room]);
  const PVIndex converted = PVStringGetBytes(string, range, encoding, lossByte, false, buffer.get(),
                                             static_cast<PVIndex>(room), &used);
  // The counts are compared before the contents: once used equals the model's size, that many
  // bytes can be compared in both buffers.
  Require(converted == expected.converted, "a conversion converted another number of code units");
  Require(used == Length(expected.bytes) &&
              std::memcmp(buffer.get(), expected.bytes.data(), expected.bytes.size()) == 0,
          "a conversion wrote other bytes");
}

// Every reading of a string against its expected code units.
void CheckString(const PVString* string, const TUnits& units) {
  // Strings arrive here made from bytes and made from code units alike, and units is the one
  // description both are held to.
  const auto length = static_cast<PVIndex>(units.size());
  Require(PVGetTypeID(string) == PVStringGetTypeID() && PVStringGetLength(string) == length,
          "a string has another length in code units");
  // One unit more than the string needs: the marker 0xABCD in last place shows a read that writes
  // beyond the requested range.
  TUnits read(units.size() + 1, 0xABCD);
  PVStringGetCharacters(string, PVRangeMake(0, length), read.data());
  Require(std::equal(units.begin(), units.end(), read.begin()) && read.back() == 0xABCD,
          "a string's code units differ from its text");
  for (const PVIndex outside : {PVIndex{-1}, length}) {
    Require(PVStringGetCharacterAtIndex(string, outside) == 0,
            "a code unit outside a string is not 0");
  }
  // The string may have been made from bytes, so this also holds equality and hash to be
  // independent of how a string was made.
  PVRef<const PVString> again = PVAdopt(PVStringCreateWithCharacters(units.data(), length));
  Require(PVEqual(string, again.get()) && PVHash(string) == PVHash(again.get()),
          "a string differs from the string of its own code units");

  // With no loss byte the model stops at the first lone surrogate, so whole and total describe the
  // text up to there, and the entire text only when there is none.
  const TConversion whole = Convert(units.data(), units.size(), false, 0, SIZE_MAX);
  const size_t total = whole.bytes.size();
  for (const bool ascii : {false, true}) {
    for (const uint8_t lossByte : {uint8_t{0}, uint8_t{'?'}})
      CheckConversion(string, units, 0, units.size(), ascii, lossByte, SIZE_MAX);
  }
  // The small rooms cut inside the first code points; the others lie just below, at and above the
  // full size. For an empty text total - 1 wraps round to SIZE_MAX.
  for (const size_t room :
       {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{5}, total - 1, total, total + 4}) {
    // Drops that wrapped value, which CheckConversion would take for a counting call, along with
    // fixed rooms far larger than the text needs.
    if (room <= total + 4) CheckConversion(string, units, 0, units.size(), false, 0, room);
  }
  // A code point outside ASCII takes at least two bytes in UTF-8 but a single '?' here, so text
  // without lone surrogates fits in total bytes.
  CheckConversion(string, units, 0, units.size(), true, '?', total);
  // The splits may fall inside a surrogate pair. For a string of one pair the second split is 1:
  // the first range then converts nothing, and the second writes '?' for the lone low half.
  for (const size_t split : {units.size() / 3, units.size() / 2}) {
    CheckConversion(string, units, 0, split, false, 0, total);
    CheckConversion(string, units, split, units.size(), false, '?', total);
  }

  // The C string and file-system forms: whole UTF-8 or nothing.
  const bool convertible = whole.converted == length;
  std::vector<char> text(total + 1, 'x');
  Require(PVStringGetCString(string, text.data(), static_cast<PVIndex>(text.size())) == convertible,
          "a C string was refused or made of a lone surrogate");
  // Compares one byte past the text so that the terminator is checked too; std::string keeps a
  // zero there. Comparing by length also covers text that holds U+0000 itself.
  Require(!convertible || std::memcmp(text.data(), whole.bytes.data(), total + 1) == 0,
          "a C string has other bytes");
  // One byte short of text and terminator, so the call must refuse and leave an empty string. For
  // an empty text the size passed is 0 and there is no byte to look at.
  Require(!PVStringGetCString(string, text.data(), static_cast<PVIndex>(total)) &&
              (total == 0 || text[0] == '\0'),
          "a C string was written into a buffer without room for its terminator");
  // The form ends at its first zero byte, so text holding U+0000 would be cut short and must be
  // refused, although the counted conversions above accept it.
  const bool nameable = convertible && std::find(units.begin(), units.end(), 0) == units.end();
  std::vector<char> path(
      static_cast<size_t>(PVStringGetMaximumSizeOfFileSystemRepresentation(string)));
  // Strictly greater, because the bound has to leave room for the terminator.
  Require(path.size() > total, "the file-system size bound is too small");
  Require(PVStringGetFileSystemRepresentation(string, path.data(),
                                              static_cast<PVIndex>(path.size())) == nameable,
          "a file-system form was refused, or made of U+0000 or a lone surrogate");
  if (nameable) {
    PVRef<const PVString> back = PVAdopt(PVStringCreateWithFileSystemRepresentation(path.data()));
    Require(PVEqual(back.get(), string), "a file-system form does not read back as its string");
  }
  // A null pointer is an allowed answer. A pointer that is given must lead to the full UTF-8 text
  // and its terminator.
  if (const char* fast = PVStringGetCStringPtr(string)) {
    Require(std::memcmp(fast, whole.bytes.data(), total + 1) == 0,
            "the 8-bit fast path has other bytes");
  }
}

// Options: bit 3 isExternalRepresentation, bit 4 the ASCII encoding.
void DecodeBytes(uint8_t options, TInput& in) {
  const bool external = options & 0x08;
  const bool ascii = options & 0x10;
  const std::string bytes = in.Rest();
  // The mark is dropped only for an external UTF-8 text. Otherwise the same three bytes are
  // ordinary content and decode to U+FEFF. The library gets all the bytes either way; only the
  // model's text loses the mark.
  const bool bom = external && !ascii && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
  const std::string text = bom ? bytes.substr(3) : bytes;
  TUnits units;
  const bool valid = ascii ? std::all_of(text.begin(), text.end(),
                                         [](char c) { return static_cast<uint8_t>(c) < 0x80; })
                           : DecodeUTF8(text, units);
  // Copying chars straight into units works only because each is below 0x80; where char is signed,
  // a higher one would be negative and widen to a wrong unit.
  if (ascii && valid) units.assign(text.begin(), text.end());
  const PVStringEncoding encoding = ascii ? kPVStringEncodingASCII : kPVStringEncodingUTF8;
  PVRef<const PVString> string =
      PVAdopt(PVStringCreateWithBytes(Bytes(bytes), Length(bytes), encoding, external));
  // Both sides are negated to compare null against false: the string must exist exactly when the
  // model found the text valid.
  Require(!string == !valid, valid ? "valid text made no string" : "invalid text made a string");
  if (!string) return;
  // Identity, not mere equality, is required. An external input that is nothing but the byte-order
  // mark lands here as well.
  if (text.empty())
    Require(string.get() == PVStringGetEmpty(), "no text did not give the shared empty string");
  CheckString(string.get(), units);
  // Closes the loop within the model: CheckString has tied the string to units, and this ties
  // units to the input text.
  Require(Convert(units.data(), units.size(), ascii, 0, SIZE_MAX).bytes == text,
          "a string made from bytes does not convert back to them");
}

// Code units as they come, lone surrogates included (little-endian pairs of bytes).
void DecodeUnits(TInput& in) {
  // A last odd byte is left unused, and an input without a full pair tests the empty string.
  TUnits units;
  while (in.Size() >= 2) units.push_back(in.U16());
  PVRef<const PVString> string =
      PVAdopt(PVStringCreateWithCharacters(units.data(), static_cast<PVIndex>(units.size())));
  Require(static_cast<bool>(string), "code units made no string");
  CheckString(string.get(), units);
  PVRef<const PVCharacterSet> set =
      PVAdopt(PVCharacterSetCreateWithCharactersInString(string.get()));
  // The index also steps over the low half of a pair, so a pair is looked up as one code point and
  // not as two surrogates. A lone surrogate is looked up as itself.
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    if (IsHigh(c) && i + 1 < units.size() && IsLow(units[i + 1]))
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00u);
    Require(PVCharacterSetIsLongCharacterMember(set.get(), c),
            "a code point of a string is not in its character set");
  }
}

// ---- URLs ----

std::string TextOf(const PVURL* url) {
  // A null buffer asks for the byte count alone; the zero-filled string then serves as the buffer
  // for the call that must fail.
  std::string text(static_cast<size_t>(PVURLGetBytes(url, nullptr, 0)), '\0');
  if (!text.empty()) {
    Require(PVURLGetBytes(url, reinterpret_cast<uint8_t*>(text.data()), Length(text) - 1) == 0,
            "a URL's bytes were copied into a buffer too small for them");
  }
  // A separate allocation of just the counted size lets the sanitizer see a write past the count.
  std::vector<uint8_t> exact(text.size());
  Require(PVURLGetBytes(url, exact.data(), Length(text)) == Length(text),
          "a URL's bytes did not fit their own count");
  text.assign(exact.begin(), exact.end());
  return text;
}

// Folds ASCII letters only and does not depend on the locale, unlike tolower.
std::string Lower(std::string text) {
  for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// A URL that a call returned: URI text in ASCII that parses again, with the same base, to an
// equal URL. Returns its text.
std::string CheckURL(const PVURL* url) {
  Require(PVGetTypeID(url) == PVURLGetTypeID(), "a URL call returned another type");
  const std::string text = TextOf(url);
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    // The range test has to come first: strchr also finds the terminator of its string, so a zero
    // byte would otherwise count as listed.
    Require(byte > 0x20 && byte < 0x7F && !std::strchr("\"<>\\^`{|}", byte),
            "a URL's text holds a byte a URI cannot");
  }
  PVRef<const PVURL> again = PVAdopt(
      PVURLCreateWithBytes(Bytes(text), Length(text), kPVStringEncodingUTF8, PVURLGetBaseURL(url)));
  Require(again && PVEqual(again.get(), url), "a URL's bytes do not parse again to an equal URL");
  PVRef<const PVString> description = PVAdopt(PVCopyDescription(url));
  Require(static_cast<bool>(description), "a URL has no description");
  return text;
}

// An empty result means no scheme, which callers use as a test.
std::string SchemeOf(const PVURL* url) {
  PVRef<const PVString> scheme = PVAdopt(PVURLCopyScheme(url));
  if (!scheme) return {};
  // One byte for each code unit plus the terminator. A scheme outside ASCII would need more, so
  // the conversion would be refused and the check below would fail.
  std::vector<char> text(static_cast<size_t>(PVStringGetLength(scheme.get())) + 1);
  Require(PVStringGetCString(scheme.get(), text.data(), static_cast<PVIndex>(text.size())),
          "a scheme is no text");
  const std::string out(text.data());
  Require(!out.empty() && out[0] >= 'a' && out[0] <= 'z' && out == Lower(out),
          "a scheme is not lower case");
  return out;
}

// Scheme and authority of an absolute URL's text: everything before its path, the scheme in
// lower case.
std::string OriginOf(const std::string& text) {
  const size_t colon = text.find(':');
  Require(colon != std::string::npos, "an absolute URL has no scheme in its text");
  size_t end = colon + 1;
  // The search starts behind the two slashes, which would otherwise end the authority at once.
  // With no path, query or fragment it finds nothing, and min turns that into the end of the text.
  if (text.compare(end, 2, "//") == 0)
    end = std::min(text.find_first_of("/?#", end + 2), text.size());
  return Lower(text.substr(0, colon)) + text.substr(colon, end - colon);
}

std::string UTF8Of(const PVString* string) {
  std::vector<char> text(
      static_cast<size_t>(PVStringGetMaximumSizeOfFileSystemRepresentation(string)) + 1);
  Require(
      PVStringGetFileSystemRepresentation(string, text.data(), static_cast<PVIndex>(text.size())),
      "a file-system path has no file-system form");
  return text.data();
}

// Everything done with a URL from outside.
void CheckURLOperations(const PVURL* url, const PVString* component, bool isDirectory) {
  // The order matters: the scheme and origin found first decide what the path, deleting and
  // appending checks below may demand.
  CheckURL(url);
  const std::string scheme = SchemeOf(url);
  Require(PVURLIsFileURL(url) == (scheme == "file"), "a file URL is not known by its scheme");
  // Either answer is accepted at this point; the call just has to return.
  PVURLHasDirectoryPath(url);

  PVRef<const PVURL> absolute = PVAdopt(PVURLCopyAbsoluteURL(url));
  Require(absolute || PVURLGetBaseURL(url), "a URL without a base has no absolute form");
  // Stays empty when there is no absolute form or no scheme. The steps below read that as: no
  // component can be deleted or appended.
  std::string origin;
  if (absolute) {
    const std::string text = CheckURL(absolute.get());
    Require(PVURLGetBaseURL(absolute.get()) == nullptr, "an absolute URL has a base");
    Require(PVURLGetBaseURL(url) || PVEqual(absolute.get(), url),
            "the absolute form of a URL without a base is another URL");
    Require(!PVURLGetBaseURL(url) || !scheme.empty(),
            "a URL resolved against its base has no scheme");
    // A relative URL with a base is thus held to report the scheme it has after resolving, not the
    // lack of one in its own text.
    Require(SchemeOf(absolute.get()) == scheme, "resolving a URL changed its scheme");
    if (!scheme.empty()) origin = OriginOf(text);
  }

  PVRef<const PVString> path = PVAdopt(PVURLCopyFileSystemPath(url, kPVURLPOSIXPathStyle));
  if (path) {
    Require(scheme.empty() || scheme == "file", "a URL of another scheme gave a file-system path");
    const std::string text = UTF8Of(path.get());
    Require(!text.empty() && (text == "/" || text.back() != '/'),
            "a file-system path is empty or ends in a slash");
    // A relative path, as in "file:a", is left out, because only an absolute one has to make a
    // file URL that gives the same path back.
    if (text[0] == '/' && scheme == "file") {
      PVRef<const PVURL> made = PVAdopt(PVURLCreateWithFileSystemPath(path.get(), false));
      Require(static_cast<bool>(made), "an absolute path made no file URL");
      CheckURL(made.get());
      PVRef<const PVString> back =
          PVAdopt(PVURLCopyFileSystemPath(made.get(), kPVURLPOSIXPathStyle));
      Require(PVEqual(back.get(), path.get()), "a file URL made from a path has another path");
    }
  }

  // Deleting path components ends at a fixed point, keeping the scheme and authority.
  PVRef<const PVURL> shorter = PVAdopt(PVURLCreateCopyDeletingLastPathComponent(url));
  const std::string start = absolute ? TextOf(absolute.get()) : std::string();
  const size_t steps = static_cast<size_t>(std::count(start.begin(), start.end(), '/')) + 3;
  for (size_t step = 0; shorter; ++step) {
    Require(!origin.empty(), "a URL without a scheme lost a path component");
    Require(step < steps, "deleting path components never reached a fixed point");
    const std::string text = CheckURL(shorter.get());
    Require(PVURLGetBaseURL(shorter.get()) == nullptr && OriginOf(text) == origin,
            "deleting a path component changed the scheme or authority");
    Require(text.find_first_of("?#") == std::string::npos,
            "deleting a path component kept a query or fragment");
    PVRef<const PVURL> next = PVAdopt(PVURLCreateCopyDeletingLastPathComponent(shorter.get()));
    // A deletion that gives an equal URL is the fixed point. One that gives null ends the loop
    // through its condition after the move.
    if (next && PVEqual(next.get(), shorter.get())) break;
    shorter = std::move(next);
  }

  PVRef<const PVURL> longer =
      PVAdopt(PVURLCreateCopyAppendingPathComponent(url, component, isDirectory));
  // The component as the library would name it in a path. It stays empty for a null component, an
  // empty one and one that holds U+0000.
  std::string piece;
  if (component) {
    piece = std::string(
        static_cast<size_t>(PVStringGetMaximumSizeOfFileSystemRepresentation(component)), '\0');
    if (!PVStringGetFileSystemRepresentation(component, piece.data(), Length(piece))) piece.clear();
    // The string was made as large as the size bound, so it is cut back to the text before its
    // terminator.
    piece.resize(std::strlen(piece.c_str()));
  }
  // Checked in both directions below: appending must succeed exactly when there is an origin and a
  // piece to append.
  const bool appendable = !origin.empty() && !piece.empty();
  Require(!longer || appendable,
          "a path component was appended to a URL without a scheme, or an empty or unnamable one");
  Require(longer || !appendable, "a path component could not be appended to an absolute URL");
  if (!longer) return;
  const std::string text = CheckURL(longer.get());
  Require(PVURLGetBaseURL(longer.get()) == nullptr && OriginOf(text) == origin,
          "appending a path component changed the scheme or authority");
  Require(text.find_first_of("?#") == std::string::npos,
          "appending a path component kept a query or fragment");
  Require(PVURLHasDirectoryPath(longer.get()) == isDirectory,
          "an appended path component is not the last one");
  PVRef<const PVString> longerPath =
      PVAdopt(PVURLCopyFileSystemPath(longer.get(), kPVURLPOSIXPathStyle));
  // A piece with a slash is skipped: a trailing one, as in "a/", would be missing from the path,
  // which does not end in a slash unless it is the root.
  if (longerPath && piece.find('/') == std::string::npos) {
    const std::string full = UTF8Of(longerPath.get());
    // A URL with an empty path and no authority ("file:") gains the component as a relative path.
    const bool ends = full.size() >= piece.size() &&
                      full.compare(full.size() - piece.size(), std::string::npos, piece) == 0;
    // The piece must be the whole path or follow a slash. For the piece "ab", "/x/ab" passes and
    // "/xab" does not.
    Require(ends && (full.size() == piece.size() || full[full.size() - piece.size() - 1] == '/'),
            "the path of an appended component does not end in it");
  }
}

// Options: bit 3 a base URL, bit 4 the appended component is a directory. Input: the base's
// length and the component's length, then the base, the text, the component.
void DecodeURL(uint8_t options, TInput& in) {
  // Both lengths are read before any text, then the base comes off the front and the component off
  // the back, and the URL text is what remains between. With 20 bytes left, lengths 12 and 5 leave
  // 3 for the text. On a short input the base is served first.
  const size_t baseLength = (options & 0x08) ? in.Byte() : 0;
  const size_t componentLength = in.Byte() % 32;
  const std::string baseText = in.Front(baseLength);
  const std::string componentText = in.Back(componentLength);
  const std::string text = in.Rest();
  PVRef<const PVURL> base;
  if (options & 0x08) {
    base = PVAdopt(
        PVURLCreateWithBytes(Bytes(baseText), Length(baseText), kPVStringEncodingUTF8, nullptr));
    if (!base) return;
    // The base goes through the same operations on its own. Its null component also checks that
    // appending nothing is refused.
    CheckURLOperations(base.get(), nullptr, false);
  }
  PVRef<const PVURL> url =
      PVAdopt(PVURLCreateWithBytes(Bytes(text), Length(text), kPVStringEncodingUTF8, base.get()));
  TUnits units;
  // One direction only: bytes that are not UTF-8, or hold a zero, must be refused, but valid text
  // may be refused as well.
  if (!DecodeUTF8(text, units) || text.find('\0') != std::string::npos)
    Require(!url, "a URL was made of bytes that are not text");
  if (!url) return;
  // Parsed without the base, the text shows whether it carries a scheme of its own, which decides
  // whether the base must be kept.
  PVRef<const PVURL> alone =
      PVAdopt(PVURLCreateWithBytes(Bytes(text), Length(text), kPVStringEncodingUTF8, nullptr));
  Require(static_cast<bool>(alone), "a URL text parsed only with a base");
  // Compares pointers: a kept base has to be the very object that was passed in, not an equal one.
  Require(
      PVURLGetBaseURL(url.get()) == (base && SchemeOf(alone.get()).empty() ? base.get() : nullptr),
      "a base was kept for a URL with a scheme, or dropped for one without");
  // Component bytes that are not UTF-8 make no string, and the null then counts as no component.
  PVRef<const PVString> component = PVAdopt(PVStringCreateWithBytes(
      Bytes(componentText), Length(componentText), kPVStringEncodingUTF8, false));
  CheckURLOperations(url.get(), component.get(), options & 0x10);
}

// ---- character sets ----

constexpr size_t kPlaneBytes = 8192;
// One byte for the plane number, then one bit for each of the plane's 65536 code points. Plane 0
// comes first and has no number byte.
constexpr size_t kRecordBytes = 1 + kPlaneBytes;
constexpr size_t kPlanes = 17;

// A bitmap representation checked against the layout: accepted exactly when well-formed, and
// a set made of it gives back the same bitmap less the records of planes without a member.
void CheckBitmap(const std::string& bitmap) {
  // The size test keeps the subtraction from wrapping on short input. 8192 bytes are plane 0
  // alone, 16385 are plane 0 and one record.
  const size_t records =
      bitmap.size() < kPlaneBytes ? 0 : (bitmap.size() - kPlaneBytes) / kRecordBytes;
  bool wellFormed = bitmap.size() >= kPlaneBytes &&
                    (bitmap.size() - kPlaneBytes) % kRecordBytes == 0 && records < kPlanes;
  // The pointers lead into bitmap, and null marks a plane without a record. They are used only
  // once the set is accepted, so a short bitmap's entry for plane 0 is never read.
  std::vector<const uint8_t*> planeBits(kPlanes, nullptr);
  planeBits[0] = Bytes(bitmap);
  for (size_t i = 0, previous = 0; wellFormed && i < records; ++i) {
    const uint8_t* record = Bytes(bitmap) + kPlaneBytes + i * kRecordBytes;
    // Numbers must rise strictly. As previous starts at 0, a record for plane 0 is refused, and so
    // are duplicates and records out of order.
    wellFormed = record[0] > previous && record[0] < kPlanes;
    previous = record[0];
    if (wellFormed) planeBits[record[0]] = record + 1;
  }
  PVRef<const PVData> data = PVAdopt(PVDataCreate(Bytes(bitmap), Length(bitmap)));
  PVRef<const PVCharacterSet> set =
      PVAdopt(PVCharacterSetCreateWithBitmapRepresentation(data.get()));
  Require(!set == !wellFormed, wellFormed ? "a well-formed bitmap made no character set"
                                          : "a malformed bitmap made a character set");
  if (!set) return;

  // Plane 0 is written back even when it has no member; the other planes appear only if they have
  // one.
  std::string expected(bitmap, 0, kPlaneBytes);
  PVIndex members = 0;
  for (size_t plane = 0; plane < kPlanes; ++plane) {
    PVIndex inPlane = 0;
    // A plane without a record fails the condition at once and counts as empty.
    for (size_t i = 0; planeBits[plane] && i < kPlaneBytes; ++i)
      inPlane += std::popcount(planeBits[plane][i]);
    members += inPlane;
    Require(PVCharacterSetHasMemberInPlane(set.get(), static_cast<PVIndex>(plane)) == (inPlane > 0),
            "a plane's members are not where the bitmap puts them");
    if (plane > 0 && inPlane > 0) {
      expected += static_cast<char>(plane);
      expected.append(reinterpret_cast<const char*>(planeBits[plane]), kPlaneBytes);
    }
  }
  Require(PVCharacterSetGetCount(set.get()) == members,
          "a character set has another number of members than its bitmap");
  std::vector<PVCodePointRange> ranges(
      static_cast<size_t>(PVCharacterSetGetRanges(set.get(), nullptr, 0)));
  PVCharacterSetGetRanges(set.get(), ranges.data(), static_cast<PVIndex>(ranges.size()));
  for (size_t i = 0; i < ranges.size(); ++i) {
    const PVCodePointRange r = ranges[i];
    // Ranges that merely touch must have been joined: 10 to 19 followed by 20 to 29 fails, since
    // 20 is not greater than 19 + 1.
    Require(r.first <= r.last && r.last <= 0x10FFFF && (i == 0 || r.first > ranges[i - 1].last + 1),
            "a character set's ranges are not ascending and merged");
    // Probes both ends and their outer neighbours. For a range starting at 0, first - 1 wraps to
    // 0xFFFFFFFF, and last + 1 may be 0x110000; both lie past the last code point and must be no
    // members.
    for (const uint32_t c : {r.first, r.last, r.first - 1, r.last + 1}) {
      // The range test guards the planeBits index. Bits run from the lowest up: U+0041 is bit 1 of
      // byte 8.
      const bool bit = c <= 0x10FFFF && planeBits[c >> 16] &&
                       (planeBits[c >> 16][(c & 0xFFFF) >> 3] >> (c & 7) & 1);
      Require(PVCharacterSetIsLongCharacterMember(set.get(), c) == bit,
              "a range's ends disagree with the bitmap");
    }
  }
  PVRef<const PVData> again = PVAdopt(PVCharacterSetCreateBitmapRepresentation(set.get()));
  Require(PVDataGetLength(again.get()) == Length(expected) &&
              std::memcmp(PVDataGetBytePtr(again.get()), expected.data(), expected.size()) == 0,
          "a character set does not give back the bitmap it was made of");
}

// A bitmap built from a short description, so that whole planes are in reach: a mask of the
// planes 1 to 16 that have a record, then operations of four bytes (kind and plane, offset,
// value) that set bytes, runs and whole planes, or break the plane numbers or the length.
std::string BuildBitmap(TInput& in) {
  const uint16_t mask = in.U16();
  std::string bitmap(kPlaneBytes, '\0');
  for (size_t plane = 1; plane < kPlanes; ++plane) {
    // Bit 0 of the mask stands for plane 1. Adding the planes in rising order makes the bitmap
    // well-formed until an operation below breaks it.
    if (!(mask >> (plane - 1) & 1)) continue;
    bitmap += static_cast<char>(plane);
    bitmap.append(kPlaneBytes, '\0');
  }
  const size_t records = (bitmap.size() - kPlaneBytes) / kRecordBytes;
  PVIndex resize = 0;
  while (in.Size() > 0) {
    const uint8_t op = in.Byte();
    // Area 0 is plane 0 and area n the nth record present, whatever its plane number.
    const size_t area = (op & 0x3F) % (records + 1);
    // The added one skips the record's number byte, so area 2 has its bits at 8192 + 8193 + 1 =
    // 16386.
    const size_t bits = area == 0 ? 0 : kPlaneBytes + (area - 1) * kRecordBytes + 1;
    const size_t offset = in.U16() % kPlaneBytes;
    const uint8_t value = in.Byte();
    switch (op >> 6) {
      case 0:
        bitmap[bits + offset] = static_cast<char>(value);
        break;
      case 1:
        // A run covers from 1 to 2041 bytes but stops at the end of its plane, so it cannot
        // overwrite the number byte of the next record.
        std::fill_n(bitmap.begin() + static_cast<ptrdiff_t>(bits + offset),
                    std::min<size_t>(size_t{value} * 8 + 1, kPlaneBytes - offset), '\xFF');
        break;
      case 2:
        std::fill_n(bitmap.begin() + static_cast<ptrdiff_t>(bits), kPlaneBytes, '\xFF');
        // Overwriting one byte of the full plane can leave a hole in it, which splits its range in
        // two.
        bitmap[bits + offset] = static_cast<char>(value);
        break;
      default:
        if (value < 0x80 && area > 0) {
          // Writes the number byte in front of the bits. Values 0 to 31 can repeat a number, break
          // the order or exceed plane 16.
          bitmap[bits - 1] = static_cast<char>(value & 0x1F);
        } else {
          // The change of length waits until all operations are done, because they rely on the
          // areas staying where they are; the last one counts. A value of 0xC5 gives -6.
          resize = (value & 0x40) ? -(1 + (value & 0x0F)) : 1 + (value & 0x0F);
        }
    }
  }
  // The bitmap holds at least 8192 bytes and loses at most 16, so the size cannot wrap. A change
  // of 1 to 16 bytes is no whole record, so the result is always malformed.
  if (resize < 0) bitmap.resize(bitmap.size() - static_cast<size_t>(-resize));
  if (resize > 0) bitmap.append(static_cast<size_t>(resize), '\x01');
  return bitmap;
}

// ---- bookmarks and UUIDs ----

void PutLE(std::string& out, uint64_t value, int width) {
  // Shifting makes the output independent of the host's byte order. The cast keeps the low eight
  // bits of each shifted value.
  for (int i = 0; i < width; ++i) out += static_cast<char>(value >> (8 * i));
}

void DecodeBookmark(TInput& in) {
  const std::string bytes = in.Rest();
  PVRef<const PVData> data = PVAdopt(PVDataCreate(Bytes(bytes), Length(bytes)));
  PVBookmarkInfo info;
  // Marker values in all the fields, so that a refusal that has already written one of them is
  // noticed.
  info.path = "untouched";
  info.device = info.inode = info.size = 7;
  info.mtimeSeconds = -7;
  info.mtimeNanoseconds = 7;
  if (!PVBookmarkDataParse(data.get(), &info)) {
    Require(info.path == "untouched" && info.device == 7 && info.inode == 7 && info.size == 7 &&
                info.mtimeSeconds == -7 && info.mtimeNanoseconds == 7,
            "a refused bookmark changed its out-parameter");
    return;
  }
  TUnits units;
  Require(!info.path.empty() && info.path[0] == '/' && DecodeUTF8(info.path, units),
          "a bookmark's path is not absolute UTF-8");
  // Rebuilds the 48 bytes in front of the path and then the path from the parsed fields alone. As
  // the result must equal the whole input, a parser that tolerated trailing bytes or ignored a
  // differing field would fail here.
  std::string made = "GMBK";
  PutLE(made, 1, 4);
  PutLE(made, info.device, 8);
  PutLE(made, info.inode, 8);
  PutLE(made, info.size, 8);
  // The cast keeps the bit pattern of a negative time, so it goes out as the same eight bytes.
  PutLE(made, static_cast<uint64_t>(info.mtimeSeconds), 8);
  PutLE(made, info.mtimeNanoseconds, 4);
  PutLE(made, info.path.size(), 4);
  made += info.path;
  Require(made == bytes, "a bookmark made again from its fields has other bytes");
}

int HexValue(uint16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting this bit maps 'A' to 'a' and leaves lower case alone. The unit stays 16 bits wide, so
  // 0x0141 becomes 0x0161 and is refused rather than taken for a letter.
  c = static_cast<uint16_t>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Options: bit 3 the text as UTF-16 code units instead of UTF-8.
void DecodeUUID(uint8_t options, TInput& in) {
  TUnits units;
  if (options & 0x08) {
    while (in.Size() >= 2) units.push_back(in.U16());
  } else if (!DecodeUTF8(in.Rest(), units)) {
    // Bytes that are not UTF-8 give no text to try, so the run ends without a check.
    return;
  }
  PVRef<const PVString> text =
      PVAdopt(PVStringCreateWithCharacters(units.data(), static_cast<PVIndex>(units.size())));
  std::string lower;
  PVUUIDBytes bytes{};
  // 32 digits and four dashes. The loop stops at the first wrong unit, leaving lower and bytes
  // unfinished; they are used only for a valid text.
  bool valid = units.size() == 36;
  for (size_t i = 0; valid && i < units.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const int digit = HexValue(units[i]);
    valid = dash ? units[i] == '-' : digit >= 0;
    // The mask keeps the index inside the table when digit is -1.
    lower += dash ? '-' : "0123456789abcdef"[digit & 0xF];
    if (valid && !dash) {
      // Takes off the dashes already passed. At i = 9 one dash lies behind, so the digit is nibble
      // 8, the upper half of byte 4.
      const size_t nibble = i - (i > 8) - (i > 13) - (i > 18) - (i > 23);
      bytes.byte[nibble / 2] =
          static_cast<uint8_t>(bytes.byte[nibble / 2] | digit << (nibble % 2 ? 0 : 4));
    }
  }
  PVRef<const PVUUID> uuid = PVAdopt(PVUUIDCreateFromString(text.get()));
  Require(!uuid == !valid, valid ? "a UUID's text made no UUID" : "text that is no UUID made one");
  if (!uuid) return;
  Require(std::memcmp(PVUUIDGetBytes(uuid.get()).byte, bytes.byte, 16) == 0,
          "a UUID holds other bytes than its text");
  PVRef<const PVString> written = PVAdopt(PVUUIDCreateString(uuid.get()));
  PVRef<const PVString> expected = PVAdopt(PVStringCreateWithCString(lower.c_str()));
  // Upper-case digits are accepted on input but must come back in lower case.
  Require(PVEqual(written.get(), expected.get()), "a UUID's text is not its input in lower case");
  PVRef<const PVUUID> again = PVAdopt(PVUUIDCreateFromString(written.get()));
  Require(PVEqual(again.get(), uuid.get()), "a UUID's own text makes another UUID");
}

}  // namespace

// Dispatches on the low three bits and hands the whole selector on, so each decoder picks its own
// option bits from bit 3 up. The return value carries no verdict: a broken promise is reported
// through Require.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector to read, and data may be null for an empty input.
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  TInput in(data + 1, size - 1);
  switch (selector & 7) {
    case 0:
      DecodeBytes(selector, in);
      break;
    case 1:
      DecodeUnits(in);
      break;
    case 2:
      DecodeURL(selector, in);
      break;
    case 3:
      // Takes the rest as the bitmap itself, so a well-formed one needs at least 8192 bytes of
      // input; the next case reaches the same check from a few bytes.
      CheckBitmap(in.Rest());
      break;
    case 4:
      CheckBitmap(BuildBitmap(in));
      break;
    case 5:
      DecodeBookmark(in);
      break;
    // Selectors 6 and 7 both land here.
    default:
      DecodeUUID(selector, in);
      break;
  }
  return 0;
}
