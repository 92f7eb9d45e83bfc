#include "worker/parsing/parser_confinement.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <linux/landlock.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/base/unique_fd.h"
#include "platform/base/sanitizer_build.h"
#include "worker/parsing/worker_limits.h"

namespace {

// Landlock's rights by the ABI that brought them. The kernel refuses a right it does not know,
// so the ruleset handles exactly those of its ABI: all of them, with no rule, so nothing is
// allowed. The values are the kernel's ABI; older headers do not name the later ones.
constexpr uint64_t kFileSystemRightsABI1 = (1ULL << 13) - 1;  // execute .. make_sym
constexpr uint64_t kRightReferABI2 = 1ULL << 13;
constexpr uint64_t kRightTruncateABI3 = 1ULL << 14;
constexpr uint64_t kRightIoctlDeviceABI5 = 1ULL << 15;
constexpr uint64_t kNetworkRightsABI4 = (1ULL << 0) | (1ULL << 1);   // bind and connect TCP
constexpr uint64_t kScopesABI6 = (1ULL << 0) | (1ULL << 1);  // abstract UNIX sockets, signals

struct TRulesetAttributes {
  uint64_t handledAccessFileSystem;
  uint64_t handledAccessNetwork;
  uint64_t scoped;
};

// The kernel's Landlock ABI; 0 when it has none (not built, or not enabled at boot), -1 when
// the question itself fails otherwise.
int LandlockABI() {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi >= 0) return static_cast<int>(abi);
  return errno == ENOSYS || errno == EOPNOTSUPP ? 0 : -1;
}

// A kernel without Landlock leaves the refusal of every path call to the seccomp filter.
bool RestrictWithLandlock(int abi) {
  if (abi < 0) return false;
  if (abi == 0) return true;
  TRulesetAttributes attributes{};
  attributes.handledAccessFileSystem = kFileSystemRightsABI1;
  if (abi >= 2) attributes.handledAccessFileSystem |= kRightReferABI2;
  if (abi >= 3) attributes.handledAccessFileSystem |= kRightTruncateABI3;
  if (abi >= 5) attributes.handledAccessFileSystem |= kRightIoctlDeviceABI5;
  size_t size = sizeof attributes.handledAccessFileSystem;
  if (abi >= 4) {
    attributes.handledAccessNetwork = kNetworkRightsABI4;
    size = offsetof(TRulesetAttributes, scoped);
  }
  if (abi >= 6) {
    attributes.scoped = kScopesABI6;
    size = sizeof attributes;
  }
  pvbase::TUniqueFd ruleset(
      static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, size, 0)));
  if (!ruleset) return false;
  return syscall(SYS_landlock_restrict_self, ruleset.Get(), 0) == 0;
}

// The data pages this process already has (inherited from the main process, whose heap the
// parser shares copy-on-write), from the sixth field of /proc/self/statm.
bool CurrentDataBytes(uint64_t* bytes) {
  pvbase::TUniqueFd statm(open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (!statm) return false;
  char text[256];
  const ssize_t n = read(statm.Get(), text, sizeof text - 1);
  if (n <= 0) return false;
  text[n] = 0;
  unsigned long long fields[7] = {};
  if (std::sscanf(text, "%llu %llu %llu %llu %llu %llu", &fields[0], &fields[1], &fields[2],
                  &fields[3], &fields[4], &fields[5]) != 6)
    return false;
  *bytes = fields[5] * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return true;
}

}  // namespace

TParserFilter TParserFilter::Compile(EParserRole role, std::string* error) {
  TParserFilter filter;
  // Everything not listed fails with EPERM rather than killing the parser: a refused call is
  // answered and the parser goes on (and a test can tell a refusal from a missing path).
  scmp_filter_ctx context = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (context == nullptr) {
    *error = "seccomp_init failed";
    return filter;
  }
  // (Spelt out: libseccomp's SCMP_A0 macros are C compound literals.)
  const scmp_arg_cmp onChannel{0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(kGMParserChannelFd), 0};
  const scmp_arg_cmp noExec{2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0};
  const scmp_arg_cmp notShared{3, SCMP_CMP_MASKED_EQ, MAP_SHARED, 0};  // MAP_SHARED_VALIDATE too
  auto futexOperation = [](int operation) {
    return scmp_arg_cmp{1, SCMP_CMP_EQ, static_cast<scmp_datum_t>(operation | FUTEX_PRIVATE_FLAG),
                        0};
  };
  // fork's flags exactly: no thread, no namespace, no shared memory or descriptors.
  const scmp_arg_cmp forkFlags{0, SCMP_CMP_EQ, CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID | SIGCHLD,
                               0};
  struct TRule {
    int call;
    unsigned argumentCount;
    scmp_arg_cmp argument;
    scmp_arg_cmp second = {};
  };
  // What parsing a mapped descriptor needs, and nothing else.
  const TRule parserRules[] = {
    {SCMP_SYS(recvmsg), 1, onChannel},       // requests, with the font's descriptor
    {SCMP_SYS(write), 1, onChannel},         // answers
    {SCMP_SYS(mmap), 2, noExec, notShared},  // the font's mapping and malloc's large blocks
    {SCMP_SYS(munmap), 0, {}},
    // The allocator's and the unwinder's locks of this one process: an exception thrown
    // when memory runs out passes them on its way to the parser's loop.
    {SCMP_SYS(futex), 1, futexOperation(FUTEX_WAIT)},
    {SCMP_SYS(futex), 1, futexOperation(FUTEX_WAKE)},
    {SCMP_SYS(futex), 1, futexOperation(FUTEX_WAIT_BITSET)},
    {SCMP_SYS(futex), 1, futexOperation(FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME)},
    {SCMP_SYS(mprotect), 1,
     noExec},  // malloc's heaps in a parser forked from a thread other than main
    {SCMP_SYS(brk), 0, {}},
    {SCMP_SYS(close), 0, {}},  // the font's descriptor once mapped
    {SCMP_SYS(exit_group), 0, {}},
#if GM_ADDRESS_SANITIZER
    // The sanitizer runtime's own needs: its interceptors look up the thread and its signal
    // stack, its allocator locks and gives pages back, its type checks probe whether memory
    // is readable by writing it into a pipe, its reports abort. None opens a path, execs
    // or connects anything.
    {SCMP_SYS(pipe2), 0, {}},
    {SCMP_SYS(write), 0, {}},
    {SCMP_SYS(gettid), 0, {}},
    {SCMP_SYS(getpid), 0, {}},
    {SCMP_SYS(sigaltstack), 0, {}},
    {SCMP_SYS(futex), 0, {}},
    {SCMP_SYS(sched_yield), 0, {}},
    {SCMP_SYS(madvise), 0, {}},
    {SCMP_SYS(mremap), 0, {}},
    {SCMP_SYS(rt_sigprocmask), 0, {}},
    {SCMP_SYS(rt_sigaction), 0, {}},
    {SCMP_SYS(tgkill), 0, {}},
#endif
#if GM_THREAD_SANITIZER
    // The sanitizer runtime's own needs around a fork and in its reports: it masks signals,
    // looks up the thread, waits on its locks and writes its report.
    {SCMP_SYS(rt_sigprocmask), 0, {}},
    {SCMP_SYS(gettid), 0, {}},
    {SCMP_SYS(getpid), 0, {}},
    {SCMP_SYS(futex), 0, {}},
    {SCMP_SYS(sched_yield), 0, {}},
    {SCMP_SYS(madvise), 0, {}},
    {SCMP_SYS(write), 0, {}},
#endif
  };
  // A zygote's fork, the pidfd it answers with, the reaping of its parsers, and each parser's
  // set-up between its fork and its own filter: the channel moved to its number, every other
  // descriptor closed, the filter added. Nothing of it is a parser's once its filter is on.
  const TRule zygoteRules[] = {
      {SCMP_SYS(clone), 1, forkFlags},
      {SCMP_SYS(set_robust_list), 0, {}},
      {SCMP_SYS(pidfd_open), 0, {}},
      {SCMP_SYS(sendmsg), 1, onChannel},  // the pidfd of a parser
      {SCMP_SYS(waitid), 0, {}},
      {SCMP_SYS(wait4), 0, {}},
      {SCMP_SYS(dup2), 0, {}},
      {SCMP_SYS(dup3), 0, {}},
      {SCMP_SYS(close_range), 0, {}},
      {SCMP_SYS(seccomp), 1, scmp_arg_cmp{0, SCMP_CMP_EQ, SECCOMP_SET_MODE_FILTER, 0}},
  };
  auto add = [&](const TRule& rule) {
    if (rule.argumentCount == 0) return seccomp_rule_add(context, SCMP_ACT_ALLOW, rule.call, 0);
    if (rule.argumentCount == 1)
      return seccomp_rule_add(context, SCMP_ACT_ALLOW, rule.call, 1, rule.argument);
    return seccomp_rule_add(context, SCMP_ACT_ALLOW, rule.call, 2, rule.argument, rule.second);
  };
  int added = 0;
  for (const TRule& rule : parserRules)
    if (added == 0) added = add(rule);
  if (role == EParserRole::kZygote) {
    for (const TRule& rule : zygoteRules)
      if (added == 0) added = add(rule);
  }
  if (added != 0) {
    *error = std::string("seccomp_rule_add failed: ") + std::strerror(-added);
    seccomp_release(context);
    return filter;
  }
  // libseccomp writes the program to a descriptor; a memory file takes it.
  pvbase::TUniqueFd program(memfd_create("parser-filter", MFD_CLOEXEC));
  if (!program || seccomp_export_bpf(context, program.Get()) != 0) {
    *error = "seccomp_export_bpf failed";
    seccomp_release(context);
    return filter;
  }
  seccomp_release(context);
  struct stat status {};
  if (fstat(program.Get(), &status) != 0 || status.st_size <= 0 ||
      status.st_size % sizeof(sock_filter) != 0) {
    *error = "the exported filter has no whole instructions";
    return filter;
  }
  std::vector<sock_filter> instructions(static_cast<size_t>(status.st_size) / sizeof(sock_filter));
  if (pread(program.Get(), instructions.data(), static_cast<size_t>(status.st_size), 0) !=
      status.st_size) {
    *error = "the exported filter cannot be read back";
    return filter;
  }
  filter.fInstructions = std::move(instructions);
  return filter;
}

bool QNConfineParser(const TParserFilter& filter, uint64_t memoryLimit,
                     TConfinementReport* report) {
  if (!filter.Valid()) {
    errno = EINVAL;
    return false;
  }
  // No core files and no ptrace by other processes of the user.
  const rlimit noCore{0, 0};
  if (setrlimit(RLIMIT_CORE, &noCore) != 0) return false;
  const rlimit cpu{kGMParserCPUSeconds, kGMParserCPUSeconds};
  if (setrlimit(RLIMIT_CPU, &cpu) != 0) return false;
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;

  // RLIMIT_DATA counts private writable mappings: the heap, not the read-only font mapping.
  // The limit is the inherited data plus memoryLimit, because a fork inherits the main
  // process's heap (and, in a sanitizer build, the sanitizer's shadow, terabytes of reserved
  // writable mappings that an absolute limit would make every allocation fail against).
  uint64_t inherited = 0;
  if (memoryLimit != 0 && CurrentDataBytes(&inherited)) {
    const rlimit data{inherited + memoryLimit, inherited + memoryLimit};
    if (setrlimit(RLIMIT_DATA, &data) != 0) return false;
    report->dataLimit = inherited + memoryLimit;
  }

  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  const int abi = LandlockABI();
  if (!RestrictWithLandlock(abi)) return false;
  report->landlockABI = abi;

  return QNAddParserFilter(filter);
}

bool QNAddParserFilter(const TParserFilter& filter) {
  if (!filter.Valid()) {
    errno = EINVAL;
    return false;
  }
  sock_fprog program{};
  program.len = static_cast<unsigned short>(filter.Instructions().size());
  program.filter = const_cast<sock_filter*>(filter.Instructions().data());
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}
