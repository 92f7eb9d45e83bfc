#include "platform/names/runtime_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/unique_fd.h"

namespace {

const char* NonEmptyEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// Sets errno and the reason, and returns -1.
int Refuse(int error, std::string* reason, const std::string& text) {
  if (reason) *reason = text;
  // Set last, because the assignment above may allocate and change errno.
  errno = error;
  return -1;
}

// What the user can do about a directory that is refused for what it is (someone else's, open
// to others, a link or no directory): nothing in it is used, and no other directory is chosen
// silently, since a client and its worker must meet in one place.
std::string Remedy(const std::string& path, bool wideMode) {
  const std::string elsewhere =
      NonEmptyEnvironment("GLYPHMILL_RUNTIME_DIR")
          ? "point GLYPHMILL_RUNTIME_DIR at a private directory of your own"
          : "set XDG_RUNTIME_DIR or GLYPHMILL_RUNTIME_DIR to a private directory of your own";
  if (wideMode) return "; run 'chmod 700 " + path + "' if it is yours, or " + elsewhere;
  return "; it may have been made to catch this user's requests: have it removed, or " + elsewhere;
}

// Masks off the file type, so st_mode 040755 reads 0755.
std::string ModeText(mode_t mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return octal;
}

}  // namespace

std::string PVRuntimeDirectoryCopyPath() {
  std::string path;
  if (const char* own = NonEmptyEnvironment("GLYPHMILL_RUNTIME_DIR")) {
    // A relative value here is an error, while a relative XDG_RUNTIME_DIR falls through to the
    // /tmp path.
    if (own[0] != '/') {
      errno = EINVAL;
      return {};
    }
    path = own;
  } else if (const char* xdg = NonEmptyEnvironment("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
    path = xdg;
    if (path.back() != '/') path += '/';
    path += "glyphmill";
  } else {
    path = "/tmp/glyphmill-" + std::to_string(geteuid());
  }
  // A trailing slash would make mkdir and open follow a symbolic link at the last component.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Measured after the trim, so trailing slashes do not count against the limit.
  if (path.size() > kPVRuntimeDirectoryMaxPathLength) {
    errno = ENAMETOOLONG;
    return {};
  }
  return path;
}

int PVRuntimeDirectoryPrepare(std::string* pathOut, int* directoryFd, std::string* reason) {
  const std::string path = PVRuntimeDirectoryCopyPath();
  if (path.empty()) {
    const int error = errno;
    return Refuse(error, reason,
                  error == ENAMETOOLONG ? "runtime directory path is too long"
                                        : "GLYPHMILL_RUNTIME_DIR is not an absolute path");
  }
  const std::string quoted = "runtime directory " + path;

  // mkdir never follows a symbolic link at the last component: an existing link gives EEXIST
  // and is refused below.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    const int error = errno;
    return Refuse(error, reason, "cannot create " + quoted + ": " + std::strerror(error));
  }

  struct stat linkInfo;
  if (lstat(path.c_str(), &linkInfo) != 0) {
    const int error = errno;
    return Refuse(error, reason, "cannot examine " + quoted + ": " + std::strerror(error));
  }
  if (S_ISLNK(linkInfo.st_mode))
    return Refuse(ELOOP, reason, quoted + " is a symbolic link" + Remedy(path, false));
  if (!S_ISDIR(linkInfo.st_mode)) {
    return Refuse(ENOTDIR, reason, quoted + " is not a directory" + Remedy(path, false));
  }

  // What is checked is the opened directory, so a swap after lstat cannot slip through.
  pvbase::TUniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    return Refuse(error, reason, "cannot open " + quoted + ": " + std::strerror(error));
  }
  struct stat info;
  std::string problem;
  int error = 0;
  if (fstat(fd.Get(), &info) != 0) {
    error = errno;
    problem = "cannot examine " + quoted + ": " + std::strerror(error);
  } else if (info.st_dev != linkInfo.st_dev || info.st_ino != linkInfo.st_ino) {
    error = EAGAIN;
    problem = quoted + " changed while it was examined";
  } else if (info.st_uid != geteuid()) {
    error = EPERM;
    problem = quoted + " is owned by uid " + std::to_string(info.st_uid) + ", not by uid " +
              std::to_string(geteuid()) + Remedy(path, false);
  } else if ((info.st_mode & 077) != 0) {
    error = EPERM;
    problem = quoted + " has mode " + ModeText(info.st_mode) +
              "; it must give its group and others nothing" + Remedy(path, true);
  }
  if (error != 0) return Refuse(error, reason, problem);

  if (pathOut) *pathOut = path;
  if (directoryFd) *directoryFd = fd.Release();
  return 0;
}
