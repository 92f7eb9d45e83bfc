// GM_ADDRESS_SANITIZER and GM_THREAD_SANITIZER: 1 in a build with that sanitizer (either compiler),
// else 0.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define GM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GM_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef GM_ADDRESS_SANITIZER
#define GM_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define GM_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GM_THREAD_SANITIZER 1
#endif
#endif
#ifndef GM_THREAD_SANITIZER
#define GM_THREAD_SANITIZER 0
#endif
