// Consuming an extension blob into a grant set of the caller's instead of the process's grants:
// what a server does with the blob of each request (platform/sandbox/grant_set.h).
#pragma once

#include <cstdint>

class TPVSandboxGrantSet;

// As QNConsumeSandboxExtensions (the same records, checks, order and log lines; tokens never
// reach the log), each token consumed into grants. True when every record was consumed (a
// null blob, fewer than 4 bytes and a count of 0 included); false at the first record that does
// not fit or is refused, with what came before it kept in grants and errno saying why (EINVAL
// for a record that does not fit; the token check's own errno otherwise, EMFILE or ENFILE when
// the process had no descriptor to check it with).
bool QNConsumeSandboxExtensionsIntoGrantSet(const uint8_t* blob, uint32_t byteCount,
                                            TPVSandboxGrantSet& grants);
