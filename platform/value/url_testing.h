// For tests of the URL fast paths only: with them off, every URL is made the general way
// (percent-encoding by uriparser's file-name conversion, every text parsed by uriparser), so that
// a test can compare both ways on the same input. Any thread; affects URLs made afterwards.
#pragma once

namespace pv {

void SetURLFastPathsForTesting(bool enabled);

}  // namespace pv
