// The human-readable form of the worker's answers, in the manner of fc-query: one block per
// file, one indented block per face, names with their languages, the numeric properties with
// fontconfig's names for them, coverage as compact hex ranges and the language tags.
#pragma once

#include <string>
#include <vector>

#include "platform/value/value.h"

// Inclusive code-point ranges as "20-7e a0-ff 391": lower-case hex, a single code point alone.
std::string QNCharacterRangesText(const PVCharacterSet* set);

// Words joined by spaces into lines of at most width columns (a longer word stands alone),
// every line after the first starting with indent.
std::string QNWrapWords(const std::vector<std::string>& words, const std::string& indent,
                        size_t width);

// The block of one file (name is what the user gave): its faces, or one line with the error
// that stands in their place. A face array is an array of dictionaries; anything else that is
// no error value is shown as "no answer".
std::string QNDescribeFileAnswer(const std::string& name, const void* answer);

// fontconfig's name for a weight, width, slant or spacing value; empty between the named values.
std::string QNWeightName(double weight);
std::string QNWidthName(double width);
std::string QNSlantName(double slant);
std::string QNSpacingName(double spacing);

// True when answer is an array of face dictionaries (a file that has faces).
bool QNIsFaceArray(const void* answer);
