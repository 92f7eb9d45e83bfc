// TUTF8Buffer: the file-system form of a string (zero-terminated UTF-8) in a stack buffer.
//
// The count is the platform's upper bound for the string's file-system form (its zero
// included) plus one, so the path is always followed by at least one more zero; bounds up to
// 512 bytes stay in the inline storage, longer ones use the heap. A null string, or one that
// cannot be converted (it holds U+0000 or a lone surrogate), gives count 0 and an empty string
// in the inline storage. Lives on the stack of one call, like its base.
#pragma once

#include "platform/base/stack_buffer.h"
#include "platform/value/value.h"

class TUTF8Buffer : public TStackBuffer<char, 512> {
 public:
  explicit TUTF8Buffer(const PVString* string);
};
