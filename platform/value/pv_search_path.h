// Standard-directory search.
//
// The library directory (kind 5) of each domain: user, $XDG_DATA_HOME (default ~/.local/share;
// a relative or empty XDG_DATA_HOME is ignored, as the XDG rules say); local, /usr/local/share;
// system, /usr/share; the network domain has none.
#pragma once

#include "platform/value/pv_base.h"

using PVSearchPathDirectory = uint32_t;
enum : PVSearchPathDirectory { kPVLibraryDirectory = 5 };
using PVSearchPathDomainMask = uint32_t;
enum : PVSearchPathDomainMask {
  kPVUserDomainMask = 1,
  kPVLocalDomainMask = 2,
  kPVNetworkDomainMask = 4,
  kPVSystemDomainMask = 8,
  kPVAllDomainsMask = 0x0ffff,
};

// An array of directory URLs (file URLs, marked as directories), one for each domain in mask
// that has such a directory, in the order user, local, network, system. With expandTilde false
// the user domain's default stays "~/.local/share" (a relative path URL). Never null: an empty
// array when nothing matches.
const PVArray* PVCopySearchPathForDirectoriesInDomains(PVSearchPathDirectory directory,
                                                       PVSearchPathDomainMask domainMask,
                                                       bool expandTilde);
