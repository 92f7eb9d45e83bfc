// Inside the platform sandbox: how opening through a grant is done, for tests.
#pragma once

namespace pvsandbox {

// Makes every open take the way of kernels without openat2 (an O_PATH descriptor, its real
// path checked, then reopened through /proc/self/fd), and every walk that follows no link go
// one component at a time; or the usual way again. Any thread.
void ForceOpenWithoutOpenat2(bool force);

// Whether the ways without openat2 are taken: forced, or the kernel has none. Any thread.
bool OpenWithoutOpenat2();

}  // namespace pvsandbox
