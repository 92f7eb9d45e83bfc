// Tokens: "2;<class>;<expiry>;<nonce>;<mac>", then ";<grant>" when what is granted is not the
// path's own text. The expiry is 16 lower-case hex digits of seconds since the epoch, the
// 16-byte nonce and the 32-byte MAC are in lower-case hex, and the grant (the canonical path
// that the issuer resolved the path to) runs to the end of the token, so it may hold any byte
// but zero. mac = HMAC-SHA256(key, "2" || 0 || class || 0 || path || 0 || grant || 0 ||
// expiry as 8 big-endian bytes || nonce). The path is not in the token: the consumer is told it
// and the MAC binds it.
#include <sodium.h>

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/base/hex.h"
#include "platform/sandbox/canonical_path_internal.h"
#include "platform/sandbox/grant_table_internal.h"
#include "platform/sandbox/sandbox.h"
#include "platform/sandbox/token_internal.h"
#include "platform/sandbox/token_key_internal.h"

namespace pvsandbox {
namespace {

constexpr std::string_view kTokenVersion = "2";
constexpr size_t kNonceSize = 16;
constexpr size_t kExpirySize = 8;
constexpr size_t kMacSize = crypto_auth_hmacsha256_BYTES;
static_assert(crypto_auth_hmacsha256_KEYBYTES == kTokenKeySize);
// How far a token's expiry may lie beyond its lifetime from now: clocks of one host agree, and
// a token whose expiry lies further ahead was made under a clock that has since been set back.
constexpr int64_t kClockSlackSeconds = 60;
// Longest token text: version, class, expiry, nonce, MAC and grant with their five separators.
constexpr size_t kMaxTokenLength = 1 + 1 + kPVSandboxMaxClassLength + 1 + 2 * kExpirySize + 1 +
                                   2 * kNonceSize + 1 + 2 * kMacSize + 1 + kPVSandboxMaxPathLength;

bool IsClassCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The accepted characters include neither ';' nor a zero byte. A class can therefore not shift the
// fields of the token text, nor end early in the MAC input.
bool IsValidClass(std::string_view tokenClass) {
  if (tokenClass.empty() || tokenClass.size() > kPVSandboxMaxClassLength) return false;
  for (char c : tokenClass) {
    if (!IsClassCharacter(c)) return false;
  }
  return true;
}

// 0, EINVAL (null, empty or relative) or ENAMETOOLONG.
int PathProblem(const char* path) {
  if (!path || !*path) return EINVAL;
  if (std::strlen(path) > kPVSandboxMaxPathLength) return ENAMETOOLONG;
  return path[0] == '/' ? 0 : EINVAL;
}

struct TParsedToken {
  std::string_view tokenClass;
  unsigned char expiry[kExpirySize];
  unsigned char nonce[kNonceSize];
  unsigned char mac[kMacSize];
  std::string_view grant;  // empty when the path itself is granted
};

bool ParseToken(const char* token, TParsedToken& parsed) {
  if (!token) return false;
  const size_t length = strnlen(token, kMaxTokenLength + 1);
  if (length > kMaxTokenLength) return false;
  std::string_view rest(token, length);
  std::string_view fields[5];
  for (size_t i = 0; i < 4; ++i) {
    const size_t separator = rest.find(';');
    if (separator == std::string_view::npos) return false;
    fields[i] = rest.substr(0, separator);
    rest.remove_prefix(separator + 1);
  }
  const size_t separator = rest.find(';');
  fields[4] = rest.substr(0, separator);
  if (separator != std::string_view::npos) {
    parsed.grant = rest.substr(separator + 1);
    // Only the issuer writes a grant, and only a canonical one.
    if (!IsCanonicalText(std::string(parsed.grant))) return false;
  } else {
    parsed.grant = {};
  }
  if (fields[0] != kTokenVersion || !IsValidClass(fields[1])) return false;
  parsed.tokenClass = fields[1];
  // Lower-case hex only: a token has one spelling.
  constexpr auto kLower = pvbase::THexDigits::kLowerCaseOnly;
  return pvbase::ParseHex(fields[2], parsed.expiry, kExpirySize, kLower) &&
         pvbase::ParseHex(fields[3], parsed.nonce, kNonceSize, kLower) &&
         pvbase::ParseHex(fields[4], parsed.mac, kMacSize, kLower);
}

std::vector<unsigned char> MacInput(std::string_view tokenClass, const char* path,
                                    std::string_view grant, const unsigned char* expiry,
                                    const unsigned char* nonce) {
  std::vector<unsigned char> input;
  const size_t pathLength = std::strlen(path);
  input.reserve(kTokenVersion.size() + tokenClass.size() + pathLength + grant.size() + 4 +
                kExpirySize + kNonceSize);
  const auto text = [&](std::string_view part) {
    input.insert(input.end(), part.begin(), part.end());
    input.push_back(0);
  };
  text(kTokenVersion);
  text(tokenClass);
  text(std::string_view(path, pathLength));
  text(grant);
  input.insert(input.end(), expiry, expiry + kExpirySize);
  input.insert(input.end(), nonce, nonce + kNonceSize);
  return input;
}

// The errno for arguments no token is issued for (no class or an invalid one, no out-parameter,
// a path PathProblem refuses), or 0.
int IssueArgumentsProblem(const char* tokenClass, const char* path, char** token) {
  if (!tokenClass || !IsValidClass(tokenClass) || !token) return EINVAL;
  return PathProblem(path);
}

}  // namespace

int64_t TokenClockNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

int IssueTokenGranting(const char* tokenClass, const char* path, const std::string& grant,
                       int64_t expiry, char** token) {
  if (const int problem = IssueArgumentsProblem(tokenClass, path, token)) {
    errno = problem;
    return -1;
  }
  if (grant.empty() ? !IsCanonicalText(path) : !IsCanonicalText(grant)) {
    errno = EINVAL;
    return -1;
  }
  TTokenKey key;
  if (LoadTokenKey(key) != 0) return -1;
  unsigned char nonce[kNonceSize];
  randombytes_buf(nonce, sizeof nonce);
  unsigned char expiryBytes[kExpirySize];
  pvbase::StoreHost(expiryBytes, pvbase::ByteSwap(static_cast<uint64_t>(expiry)));
  const std::vector<unsigned char> input = MacInput(tokenClass, path, grant, expiryBytes, nonce);
  unsigned char mac[kMacSize];
  crypto_auth_hmacsha256(mac, input.data(), input.size(), key.bytes);

  std::string text(kTokenVersion);
  text += ';';
  text += tokenClass;
  text += ';';
  pvbase::AppendHex(text, expiryBytes, sizeof expiryBytes);
  text += ';';
  pvbase::AppendHex(text, nonce, sizeof nonce);
  text += ';';
  pvbase::AppendHex(text, mac, sizeof mac);
  if (!grant.empty()) {
    text += ';';
    text += grant;
  }
  char* result = static_cast<char*>(std::malloc(text.size() + 1));
  if (!result) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(result, text.c_str(), text.size() + 1);
  *token = result;
  return 0;
}

int VerifyToken(const char* path, const char* token, std::string* tokenClass,
                std::string* canonicalPath) {
  if (const int problem = PathProblem(path)) {
    errno = problem;
    return -1;
  }
  TParsedToken parsed;
  if (!ParseToken(token, parsed)) {
    errno = EINVAL;
    return -1;
  }
  TTokenKey key;
  if (LoadTokenKey(key) != 0) return -1;
  const std::vector<unsigned char> input =
      MacInput(parsed.tokenClass, path, parsed.grant, parsed.expiry, parsed.nonce);
  if (crypto_auth_hmacsha256_verify(parsed.mac, input.data(), input.size(), key.bytes) != 0) {
    errno = EPERM;
    return -1;
  }
  const auto expiry =
      static_cast<int64_t>(pvbase::ByteSwap(pvbase::LoadHost<uint64_t>(parsed.expiry)));
  const int64_t now = TokenClockNow();
  if (expiry < now || expiry > now + kPVSandboxTokenLifetimeSeconds + kClockSlackSeconds) {
    errno = EKEYEXPIRED;
    return -1;
  }
  // What the issuer named, and nothing a link put in its place since: the grant is taken as
  // text, and refused when a component of it is now a link.
  std::string grant = parsed.grant.empty() ? std::string(path) : std::string(parsed.grant);
  if (!IsCanonicalText(grant)) {
    errno = EINVAL;
    return -1;
  }
  if (CheckReachedWithoutLinks(grant) != 0) return -1;
  tokenClass->assign(parsed.tokenClass);
  *canonicalPath = std::move(grant);
  return 0;
}

}  // namespace pvsandbox

int PVSandboxIssueToken(const char* tokenClass, const char* path, char** token) {
  using namespace pvsandbox;
  if (const int problem = IssueArgumentsProblem(tokenClass, path, token)) {
    errno = problem;
    return -1;
  }
  // The issuer resolves the path now, and the token grants what it found, whatever the path's
  // links lead to by the time it is consumed.
  std::string canonical = CanonicalPath(path);
  if (canonical.empty()) return -1;
  if (canonical == path) canonical.clear();
  return IssueTokenGranting(tokenClass, path, canonical,
                            TokenClockNow() + kPVSandboxTokenLifetimeSeconds, token);
}

int PVSandboxConsumeToken(const char* path, const char* token) {
  std::string tokenClass, canonical;
  if (pvsandbox::VerifyToken(path, token, &tokenClass, &canonical) != 0) return -1;
  return pvsandbox::AddGrant(tokenClass.c_str(), std::move(canonical));
}

void PVSandboxFormatRedactedToken(const char* token, size_t length, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  if (sodium_init() < 0) {
    std::snprintf(buffer, size, "token of %zu bytes", token ? length : 0);
    return;
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token ? token : ""),
                     token ? length : 0);
  std::snprintf(buffer, size, "token of %zu bytes, sha256 %02x%02x%02x%02x", token ? length : 0,
                digest[0], digest[1], digest[2], digest[3]);
}
