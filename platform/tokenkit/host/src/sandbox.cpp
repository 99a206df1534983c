/*
 * Restricts the calling thread through raw Landlock system calls, in an order the kernel demands:
 * no-new-privileges, ABI query, ruleset, one rule per existing path, then enforcement. The ABI
 * number decides which rights are handled, and a handled right is denied wherever no rule grants
 * it. confine() reports Failed by default and changes that only when Landlock is missing or the
 * last call succeeded, so each early return is a failure with its reason in detail.
 */
#include "sandbox.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tokend_host::sandbox {
namespace {

// The kernel's interface (linux/landlock.h), spelled out here: the system's headers may be
// older than the running kernel, and rights they do not name are still worth handling.
constexpr std::uint64_t kFsExecute = 1ULL << 0, kFsWriteFile = 1ULL << 1, kFsReadFile = 1ULL << 2,
                        kFsReadDir = 1ULL << 3, kFsRemoveDir = 1ULL << 4, kFsRemoveFile = 1ULL << 5,
                        kFsMakeChar = 1ULL << 6, kFsMakeDir = 1ULL << 7, kFsMakeReg = 1ULL << 8,
                        kFsMakeSock = 1ULL << 9, kFsMakeFifo = 1ULL << 10, kFsMakeBlock = 1ULL << 11,
                        kFsMakeSym = 1ULL << 12, kFsRefer = 1ULL << 13, kFsTruncate = 1ULL << 14,
                        kFsIoctlDev = 1ULL << 15, kFsResolveUnix = 1ULL << 16;
constexpr std::uint64_t kNetBindTcp = 1ULL << 0, kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0, kScopeSignal = 1ULL << 1;
constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

// Rights that a rule on a file (not a folder) may carry.
constexpr std::uint64_t kFileRights = kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev |
                                      kFsResolveUnix;

// The kernel reads this by size, so fields keep their order and new ones go at the end; confine()
// passes only as many bytes as the ABI knows.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};

// Packed to match the kernel's layout of 12 bytes, without the padding that 8-byte alignment would
// add.
struct [[gnu::packed]] PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

long create_ruleset(const RulesetAttr* attr, std::size_t size, std::uint32_t flags) {
  return ::syscall(__NR_landlock_create_ruleset, attr, size, flags);
}

// The kernel refuses a ruleset that names a right it does not know, hence the steps by ABI. Rights
// listed here that rights_of() never grants, such as making folders, symlinks or devices, are
// denied everywhere.
std::uint64_t handled_fs(int abi) {
  std::uint64_t fs = kFsExecute | kFsWriteFile | kFsReadFile | kFsReadDir | kFsRemoveDir | kFsRemoveFile |
                     kFsMakeChar | kFsMakeDir | kFsMakeReg | kFsMakeSock | kFsMakeFifo | kFsMakeBlock | kFsMakeSym;
  if (abi >= 2) fs |= kFsRefer;
  if (abi >= 3) fs |= kFsTruncate;
  if (abi >= 5) fs |= kFsIoctlDev;
  if (abi >= 9) fs |= kFsResolveUnix;
  return fs;
}

// Replacing a file through a rename in the same folder needs both creating and removing, so kWrite
// carries both. kFsRefer is never granted, which rules out renames and links from one folder to
// another.
std::uint64_t rights_of(unsigned access) {
  std::uint64_t r = 0;
  if (access & kRead) r |= kFsReadFile | kFsReadDir;
  if (access & kWrite) r |= kFsWriteFile | kFsTruncate | kFsMakeReg | kFsRemoveFile;
  if (access & kSockets) r |= kFsMakeSock | kFsRemoveFile;
  if (access & kConnect) r |= kFsResolveUnix;
  if (access & kExecute) r |= kFsExecute;
  return r;
}

// Reads errno, so call it before anything else, such as close(), can overwrite it.
std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

int landlock_abi() {
  const long v = create_ruleset(nullptr, 0, kCreateRulesetVersion);
  return v > 0 ? static_cast<int>(v) : 0;
}

Result confine(const std::vector<Rule>& rules) {
  Result result;
  // Without this an unprivileged process may not enforce a ruleset. It cannot be undone, so it
  // stays in force even when a later step fails.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    result.detail = failure("no-new-privileges");
    return result;
  }
  result.abi = landlock_abi();
  if (result.abi == 0) {
    result.outcome = Outcome::NoLandlock;
    // errno is still the one from the version query in landlock_abi().
    result.detail = errno == EOPNOTSUPP ? "Landlock is turned off in this kernel" : "this kernel has no Landlock";
    return result;
  }

  RulesetAttr attr{handled_fs(result.abi), 0, 0};
  // The size grows with the ABI: 8 bytes up to ABI 3, 16 for 4 and 5, 24 from 6 on. An older
  // kernel would refuse a longer structure with nonzero bytes in the part it does not know.
  std::size_t size = sizeof attr.handled_access_fs;
  if (result.abi >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size += sizeof attr.handled_access_net;
  }
  if (result.abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size += sizeof attr.scoped;
  }
  const long ruleset = create_ruleset(&attr, size, 0);
  if (ruleset < 0) {
    result.detail = failure("landlock_create_ruleset");
    return result;
  }
  const int ruleset_fd = static_cast<int>(ruleset);
  for (const Rule& rule : rules) {
    // O_PATH only names the place, so a rule can be made for a file this process may not read.
    const int fd = ::open(rule.path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;  // nothing there to allow
    struct stat st{};
    // A rule may carry only handled rights. With kConnect alone on ABI 5 nothing remains, and the
    // rule is left out below because the kernel refuses an empty one.
    std::uint64_t allowed = rights_of(rule.access) & attr.handled_access_fs;
    // Folder rights on a plain file would make the kernel refuse the rule: kRead on a file shrinks
    // from kFsReadFile | kFsReadDir to kFsReadFile.
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) allowed &= kFileRights;
    if (allowed != 0) {
      PathBeneathAttr beneath{allowed, fd};
      if (::syscall(__NR_landlock_add_rule, ruleset_fd, kRulePathBeneath, &beneath, 0) != 0) {
        result.detail = failure(("landlock_add_rule " + rule.path.string()).c_str());
        ::close(fd);
        ::close(ruleset_fd);
        return result;
      }
    }
    ::close(fd);
  }
  // Nothing is restricted until this call; the descriptor is not needed afterwards.
  if (::syscall(__NR_landlock_restrict_self, ruleset_fd, 0) != 0) {
    result.detail = failure("landlock_restrict_self");
    ::close(ruleset_fd);
    return result;
  }
  ::close(ruleset_fd);
  result.outcome = Outcome::Applied;
  return result;
}

}  // namespace tokend_host::sandbox
