// What the worker's tests share: the fixtures made with fontTools, fc-query's view of a file,
// and the same view of an answer, so that the two can be compared field by field.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/value/value.h"
#include "worker/parsing/font_file.h"

// The folder of fixtures (made once per test program, removed at its end) and the python
// that made them. Empty when python3 with fontTools is missing.
const std::string& WorkerFixtureDirectory();
std::string WorkerFixture(const std::string& name);
// Writes the fixtures into directory (which exists) with python3, else /usr/bin/python3; false
// when neither has fontTools.
bool MakeWorkerFixtures(const std::string& directory);

// A descriptor and URL for path; the descriptor is invalid when it cannot be opened.
TFontFile OpenFontFile(const std::string& path);

// The properties compared with fc-query, in the order of its format string.
extern const std::vector<std::string> kComparedProperties;

using TFaceText = std::map<std::string, std::string>;
// fc-query's faces of path under an empty configuration, or none (it found no face).
std::vector<TFaceText> QueryWithFontconfig(const std::string& path);
// The same text for the faces of an answer (an array of face dictionaries).
std::vector<TFaceText> DescribeAnswer(const void* answer);

namespace worker_test {

// The bytes of a file (a /proc file too); empty when it cannot be opened.
std::string ReadFile(const std::string& path);

}  // namespace worker_test
