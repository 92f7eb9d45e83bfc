// Inside the platform sandbox: issuing a token with its parts chosen by the caller. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace pvsandbox {

// Seconds since the epoch (CLOCK_REALTIME): what a token's expiry is counted in.
int64_t TokenClockNow();

// Issues a token of tokenClass for path that grants exactly grant (canonical, checked by the
// caller; empty: path itself, which must then be canonical) and verifies until expiry (seconds
// since the epoch). PVSandboxIssueToken's results and errors.
int IssueTokenGranting(const char* tokenClass, const char* path, const std::string& grant,
                       int64_t expiry, char** token);

}  // namespace pvsandbox
