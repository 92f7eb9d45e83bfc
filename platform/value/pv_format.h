// printf-style formatting into UTF-8, with %@ for a value's description (as the value library
// describes it; "(null)" for null). Any thread. The platform logs format their messages here.
#pragma once

#include <cstdarg>
#include <string>

// The conversions of printf (flags, width, precision with '*', the length modifiers hh h l ll
// j z t L, and %%) plus %@, which takes a const void* value. A conversion that is not
// recognised is copied as it stands.
std::string PVFormatToUTF8(const char* format, va_list arguments);
