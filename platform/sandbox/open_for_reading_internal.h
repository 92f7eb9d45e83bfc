// Inside the platform sandbox: how opening through a grant is done, for tests.
#pragma once

namespace pvsandbox {

// Makes every open take the way of kernels without openat2 (an O_PATH descriptor, its real
// path checked, then reopened through /proc/self/fd), or the usual way again. Any thread.
void ForceOpenWithoutOpenat2(bool force);

}  // namespace pvsandbox
