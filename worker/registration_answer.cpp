#include "worker/registration_answer.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/log/log.h"
#include "sandbox/issue_for_granted_file.h"
#include "worker-transport/message_format.h"
#include "worker/error_replies.h"
#include "worker/file_urls.h"
#include "worker/parsing/font_validation.h"
#include "worker/parsing/worker_errors.h"

namespace {

TRegistration Failed(int32_t code) {
  TRegistration registration;
  registration.code = code;
  return registration;
}

// The real path of an open descriptor, or empty.
std::string RealPathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX + 1];
  // readlink writes no terminating zero, so the string is built from its count; a target without a
  // leading slash, such as a pipe's, is no path.
  const ssize_t n = readlink(link, path, PATH_MAX);
  if (n <= 0 || path[0] != '/') return {};
  return std::string(path, static_cast<size_t>(n));
}

}  // namespace

TRegistration QNRegisterFont(TParserPool& pool, const TPVSandboxGrantSet& grants, const PVURL* url,
                             uint32_t option) {
  if ((option & ~uint32_t{kGMValidateKnownFlags}) != 0) return Failed(kGMMalformedRequest);
  const std::string path = QNCopyFilePathOfURL(url);
  if (path.empty()) return Failed(kGMFileErrorReplyBase + kGMErrorUnreadable);
  errno = 0;
  pvbase::TUniqueFd fd(grants.OpenFileForReading(path.c_str()));
  if (!fd) {
    const bool refused = errno == EACCES || errno == EPERM;
    return Failed(kGMFileErrorReplyBase + (refused ? kGMErrorNotGranted : kGMErrorUnreadable));
  }
  const std::string canonical = RealPathOf(fd.Get());
  PVRef<const PVURL> canonicalURL =
      canonical.empty() ? PVRef<const PVURL>() : QNCreateFileURL(canonical);
  if (!canonicalURL) return Failed(kGMFileErrorReplyBase + kGMErrorUnreadable);
  if (QNCopyURLBytes(canonicalURL.get()).size() > kGMStringFieldMaxCount - 1)
    return Failed(kGMAnswerTooLarge);
  // The path read back names where the file is now, which the client may have changed since the
  // open: the token is issued only for a path that the grants cover and that still leads to
  // this very file with no link on the way, and it is issued now, right after that check.
  PVData* issued = nullptr;
  errno = 0;
  if (!QNIssueSandboxExtensionForGrantedFile(grants, fd.Get(), canonical, &issued)) {
    const bool moved = errno == EACCES || errno == ELOOP || errno == ENOENT;
    return Failed(moved ? kGMFileErrorReplyBase + kGMErrorNotGranted : kGMAnswerFailed);
  }
  PVRef<const PVData> blob = PVRef<const PVData>::Adopt(issued);

  PVRef<const void> answer = pool.ValidateFile(
      TFontFile{std::move(fd), PVRef<const PVURL>::Retain(canonicalURL.get())}, option);
  if (!answer) return Failed(kGMFileErrorReplyBase + kGMErrorCrashed);
  if (PVGetTypeID(answer.get()) == PVErrorGetTypeID()) {
    if (!QNIsWorkerError(answer.get())) return Failed(kGMFileErrorReplyBase + kGMErrorCrashed);
    const std::string check = QNRefusedCheck(answer.get());
    if (!check.empty()) {
      PVLog(kPVLogLevelError, "registration of %s refused: check \"%s\" failed", path.c_str(),
            check.c_str());
    }
    return Failed(kGMFileErrorReplyBase +
                  static_cast<int32_t>(PVErrorGetCode(static_cast<const PVError*>(answer.get()))));
  }

  TRegistration registration;
  registration.blob = std::move(blob);
  registration.url = std::move(canonicalURL);
  return registration;
}
