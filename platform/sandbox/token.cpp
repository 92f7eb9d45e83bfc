// Tokens: "1;<class>;<nonce>;<mac>" with the 16-byte nonce and the 32-byte MAC in lower-case
// hex, where mac = HMAC-SHA256(key, class || 0 || path || 0 || nonce). The path is not in the
// token: the consumer is told it and the MAC binds it.
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/hex.h"
#include "platform/sandbox/canonical_path_internal.h"
#include "platform/sandbox/grant_table_internal.h"
#include "platform/sandbox/sandbox.h"
#include "platform/sandbox/token_key_internal.h"

namespace pvsandbox {
namespace {

constexpr std::string_view kTokenVersion = "1";
constexpr size_t kNonceSize = 16;
constexpr size_t kMacSize = crypto_auth_hmacsha256_BYTES;
// The key bytes go straight to libsodium, which reads a fixed number of them, so a different size
// must stop the build.
static_assert(crypto_auth_hmacsha256_KEYBYTES == kTokenKeySize);
// Longest token text: version, class, nonce and MAC with their three separators.
constexpr size_t kMaxTokenLength = 1 + 1 + kPVSandboxMaxClassLength + 1 + 2 * kNonceSize + 1 + 2 * kMacSize;

bool IsClassCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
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

// 0, EINVAL or ENAMETOOLONG.
int PathProblem(const char* path) {
  if (!path || !*path) return EINVAL;
  if (std::strlen(path) > kPVSandboxMaxPathLength) return ENAMETOOLONG;
  return 0;
}

struct TParsedToken {
  std::string_view tokenClass;
  unsigned char nonce[kNonceSize];
  unsigned char mac[kMacSize];
};

// parsed.tokenClass points into token, so token must outlive parsed. When the result is false,
// parsed may be partly filled and must not be read.
bool ParseToken(const char* token, TParsedToken& parsed) {
  if (!token) return false;
  // The longest token is 1 + 1 + 64 + 1 + 32 + 1 + 64 = 164 bytes. Looking at no more than 165
  // tells an overlong text apart without walking to its end.
  const size_t length = strnlen(token, kMaxTokenLength + 1);
  if (length > kMaxTokenLength) return false;
  std::string_view rest(token, length);
  std::string_view fields[4];
  // Only the first three separators cut. Whatever follows the third lands whole in the last field,
  // so a fifth field leaves a ';' among the MAC digits, which is not hex.
  for (size_t i = 0; i < 3; ++i) {
    const size_t separator = rest.find(';');
    if (separator == std::string_view::npos) return false;
    fields[i] = rest.substr(0, separator);
    rest.remove_prefix(separator + 1);
  }
  fields[3] = rest;
  if (fields[0] != kTokenVersion || !IsValidClass(fields[1])) return false;
  parsed.tokenClass = fields[1];
  // Lower-case hex only: a token has one spelling.
  return pvbase::ParseHex(fields[2], parsed.nonce, kNonceSize, pvbase::THexDigits::kLowerCaseOnly) &&
         pvbase::ParseHex(fields[3], parsed.mac, kMacSize, pvbase::THexDigits::kLowerCaseOnly);
}

// class || 0 || path || 0 || nonce
std::vector<unsigned char> MacInput(std::string_view tokenClass, const char* path, const unsigned char* nonce) {
  // The zero bytes keep the parts apart: class "ab" with path "c" gives other bytes than class "a"
  // with path "bc". Neither part can hold a zero and the nonce has a fixed size, so two different
  // triples never give the same input.
  std::vector<unsigned char> input;
  const size_t pathLength = std::strlen(path);
  input.reserve(tokenClass.size() + 1 + pathLength + 1 + kNonceSize);
  input.insert(input.end(), tokenClass.begin(), tokenClass.end());
  input.push_back(0);
  input.insert(input.end(), path, path + pathLength);
  input.push_back(0);
  input.insert(input.end(), nonce, nonce + kNonceSize);
  return input;
}

}  // namespace
}  // namespace pvsandbox

// The path is signed exactly as written, without resolving it, so the consumer must present the
// same bytes. *token is assigned last, after everything that can fail.
int PVSandboxIssueToken(const char* tokenClass, const char* path, char** token) {
  using namespace pvsandbox;
  if (!tokenClass || !IsValidClass(tokenClass) || !token) {
    errno = EINVAL;
    return -1;
  }
  if (const int problem = PathProblem(path)) {
    errno = problem;
    return -1;
  }
  TTokenKey key;
  // This also initialises libsodium, so it comes before the random and HMAC calls.
  if (LoadTokenKey(key) != 0) return -1;
  unsigned char nonce[kNonceSize];
  randombytes_buf(nonce, sizeof nonce);
  const std::vector<unsigned char> input = MacInput(tokenClass, path, nonce);
  unsigned char mac[kMacSize];
  crypto_auth_hmacsha256(mac, input.data(), input.size(), key.bytes);

  std::string text(kTokenVersion);
  text += ';';
  text += tokenClass;
  text += ';';
  pvbase::AppendHex(text, nonce, sizeof nonce);
  text += ';';
  pvbase::AppendHex(text, mac, sizeof mac);
  char* result = static_cast<char*>(std::malloc(text.size() + 1));
  if (!result) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(result, text.c_str(), text.size() + 1);
  *token = result;
  return 0;
}

// Arguments, token shape, key and MAC are checked in that order, and the outputs are written only
// once all have passed. It records no grant; that is left to the caller.
int pvsandbox::VerifyToken(const char* path, const char* token, std::string* tokenClass, std::string* canonicalPath) {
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
  // The MAC covers the path as the caller spelled it, not its canonical form: a token for "/a"
  // does not verify for "/a/".
  const std::vector<unsigned char> input = MacInput(parsed.tokenClass, path, parsed.nonce);
  if (crypto_auth_hmacsha256_verify(parsed.mac, input.data(), input.size(), key.bytes) != 0) {
    errno = EPERM;
    return -1;
  }
  // The file system is consulted for the path only after the MAC has matched. An empty result is a
  // failure, and errno is passed on as it stands.
  std::string canonical = CanonicalPath(path);
  if (canonical.empty()) return -1;
  // A copy is needed because the parsed class is only a view into the token text.
  tokenClass->assign(parsed.tokenClass);
  *canonicalPath = std::move(canonical);
  return 0;
}

int PVSandboxConsumeToken(const char* path, const char* token) {
  std::string tokenClass, canonical;
  if (pvsandbox::VerifyToken(path, token, &tokenClass, &canonical) != 0) return -1;
  return pvsandbox::AddGrant(tokenClass.c_str(), std::move(canonical));
}

void PVSandboxFormatRedactedToken(const char* token, size_t length, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  // Logging may be the first use of libsodium in the process. A repeated call returns 1, so only a
  // negative value is a failure, and then the length alone is printed.
  if (sodium_init() < 0) {
    std::snprintf(buffer, size, "token of %zu bytes", token ? length : 0);
    return;
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token ? token : ""), token ? length : 0);
  // Four digest bytes make the eight hex digits. snprintf cuts the text to fit: a size of 6 leaves
  // "token" and the zero.
  std::snprintf(buffer, size, "token of %zu bytes, sha256 %02x%02x%02x%02x", token ? length : 0, digest[0],
                digest[1], digest[2], digest[3]);
}
