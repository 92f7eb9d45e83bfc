// What both ends of a parser's channel do alike: attach the one descriptor a message carries,
// and open the pidfd of a process just started or forked.
#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

// The control buffer of a message that carries one descriptor (SCM_RIGHTS).
struct TOneDescriptor {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};

  // Makes message carry fd in this buffer, which must outlive the send.
  void Attach(msghdr& message, int fd) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
};

// A pidfd for pid, or -1 with errno set. The caller has not reaped pid, so it names the child.
inline int QNOpenPidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
