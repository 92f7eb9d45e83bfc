// printf-style formatting with %@. Each conversion is handed to vsnprintf on its own, with the
// argument fetched here by its length modifier, so %@ can sit anywhere among the others.
#include <cstdio>
#include <cstring>

#include "platform/value/object_internal.h"
#include "platform/value/pv_format.h"
#include "platform/value/pv_string.h"

namespace pv {
namespace {

// spec is one conversion taken from the caller's format and checked above to match T, so
// handing it to snprintf as a non-literal is sound.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
void AppendOne(std::string& out, const std::string& spec, T value) {
  // A first try on the stack. The return value n is the full length even when the text was cut, so
  // one call both formats and measures.
  char small[128];
  int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  // A negative result is a formatting error: this conversion adds nothing and the rest of the
  // format goes on.
  if (n < 0) return;
  // n leaves out the terminating null, hence the strict comparison: 127 characters fit in 128
  // bytes, 128 do not and go to the second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
  out.append(big.data(), static_cast<size_t>(n));
}
#pragma GCC diagnostic pop

// Rewrites the '*' of width and precision as numbers taken from the arguments.
std::string ResolveStars(const char* begin, const char* end, va_list& arguments) {
  std::string spec;
  for (const char* p = begin; p < end; ++p) {
    if (*p == '*') {
      // A negative width keeps its meaning as text: with -6, "%*d" becomes "%-6d", which
      // left-justifies.
      spec += std::to_string(va_arg(arguments, int));
    } else {
      spec += *p;
    }
  }
  return spec;
}

std::string Format(const char* format, va_list argumentsIn) {
  std::string out;
  if (!format) return out;
  va_list arguments;
  // Work on a copy: the caller's list stays unread, and a va_list parameter may have decayed to a
  // pointer, which could not bind to the va_list& of ResolveStars.
  va_copy(arguments, argumentsIn);
  const char* p = format;
  while (*p) {
    const char* percent = std::strchr(p, '%');
    if (!percent) {
      out += p;
      break;
    }
    out.append(p, static_cast<size_t>(percent - p));
    const char* q = percent + 1;
    if (*q == '%') {
      out += '%';
      p = q + 1;
      continue;
    }
    // Only the bare form takes an object. With a width, as in "%5@", the '@' reaches the default
    // case below and is kept as text.
    if (*q == '@') {
      Describe(va_arg(arguments, const void*), out);
      p = q + 1;
      continue;
    }
    while (*q && std::strchr("-+ #0'", *q)) ++q;
    while (*q == '*' || (*q >= '0' && *q <= '9')) ++q;
    if (*q == '.') {
      ++q;
      while (*q == '*' || (*q >= '0' && *q <= '9')) ++q;
    }
    enum {
      kNone,
      kChar,
      kShort,
      kLong,
      kLongLong,
      kIntMax,
      kSize,
      kPtrDiff,
      kLongDouble
    } length = kNone;
    // The doubled letters are tested first; otherwise "hh" would match as 'h' and leave its second
    // letter to be taken for the conversion.
    if (q[0] == 'h' && q[1] == 'h') { length = kChar; q += 2; }
    else if (q[0] == 'h') { length = kShort; q += 1; }
    else if (q[0] == 'l' && q[1] == 'l') { length = kLongLong; q += 2; }
    else if (q[0] == 'l') { length = kLong; q += 1; }
    else if (q[0] == 'j') { length = kIntMax; q += 1; }
    else if (q[0] == 'z') { length = kSize; q += 1; }
    else if (q[0] == 't') { length = kPtrDiff; q += 1; }
    else if (q[0] == 'L') { length = kLongDouble; q += 1; }
    const char conversion = *q;
    if (!conversion) {  // a dangling '%': print it as it stands
      out.append(percent);
      break;
    }
    // Stars come before the value in the argument list, so they are read first: "%*.*f" with 8 and
    // 2 becomes "%8.2f", and the next argument is the double.
    std::string spec = ResolveStars(percent, q + 1, arguments);
    switch (conversion) {
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'c':
        switch (length) {
          case kLong: AppendOne(out, spec, va_arg(arguments, long)); break;
          case kLongLong: AppendOne(out, spec, va_arg(arguments, long long)); break;
          case kIntMax: AppendOne(out, spec, va_arg(arguments, intmax_t)); break;
          case kSize: AppendOne(out, spec, va_arg(arguments, size_t)); break;
          case kPtrDiff: AppendOne(out, spec, va_arg(arguments, ptrdiff_t)); break;
          // char and short arrive promoted to int, so they are fetched as int; the modifier still
          // in spec narrows them, printing 300 under "%hhd" as 44.
          default: AppendOne(out, spec, va_arg(arguments, int)); break;
        }
        break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        if (length == kLongDouble) AppendOne(out, spec, va_arg(arguments, long double));
        else AppendOne(out, spec, va_arg(arguments, double));
        break;
      case 's': {
        const char* s = va_arg(arguments, const char*);
        // printf leaves a null %s undefined, so a text stands in; a precision in spec still cuts
        // it.
        AppendOne(out, spec, s ? s : "(null)");
        break;
      }
      case 'p':
        AppendOne(out, spec, va_arg(arguments, void*));
        break;
      default:  // unknown conversion: keep the text, consume nothing
        // %n lands here too, so no count is written through an argument.
        out.append(percent, static_cast<size_t>(q + 1 - percent));
        break;
    }
    p = q + 1;
  }
  va_end(arguments);
  return out;
}

}  // namespace
}  // namespace pv

std::string PVFormatToUTF8(const char* format, va_list arguments) {
  return pv::Format(format, arguments);
}

const PVString* PVStringCreateWithFormatAndArguments(const char* format, va_list arguments) {
  // Null in, null out, whereas PVFormatToUTF8 turns a null format into an empty text.
  if (!format) return nullptr;
  std::string text = PVFormatToUTF8(format, arguments);
  return PVStringCreateWithBytes(reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<PVIndex>(text.size()), kPVStringEncodingUTF8, false);
}

const PVString* PVStringCreateWithFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const PVString* string = PVStringCreateWithFormatAndArguments(format, arguments);
  va_end(arguments);
  return string;
}
