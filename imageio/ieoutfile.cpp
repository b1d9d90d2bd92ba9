#include "imageio/ieoutfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

std::string FolderOf(const std::string& Path) {
  const size_t slash = Path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return Path.substr(0, slash);
}

std::string BaseOf(const std::string& Path) {
  const size_t slash = Path.find_last_of('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// The file a chain of symbolic links at Path leads to (Path itself when it is no link). A link
// to nothing gives the name it points at, which the save then creates; a loop gives up after as
// many steps as the system follows, and creating the file reports it.
std::string FollowLinks(std::string Path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(Path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return Path;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(Path.c_str(), link.data(), link.size());
    if (n <= 0 || size_t(n) >= link.size()) return Path;
    link.resize(size_t(n));
    Path = link.front() == '/' ? link : FolderOf(Path) + "/" + link;
  }
  return Path;
}

// ---- the list of temporary files that a terminating signal removes ----
//
// Fixed slots, so the handler touches no allocator: a slot is claimed (free -> busy), its name
// written, then armed. The handler takes an armed slot (armed -> busy) before it reads the name,
// so a save that finishes at the same moment cannot reuse the slot under it.

enum : int { kFree = 0, kBusy = 1, kArmed = 2 };
constexpr int kSlots = 64;

struct TSlot {
  std::atomic<int> State{kFree};
  char Name[PATH_MAX]{};
};
static_assert(std::atomic<int>::is_always_lock_free);

// Initialised at compile time (all zero): no start-up code writes the 256 KiB of slots, so their
// pages stay untouched until a save uses one.
constinit TSlot gSlots[kSlots];

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void RemoveTemporaryOutputsAndDie(int Signal) {
  const int saved = errno;
  IERemoveTemporaryOutputs();
  errno = saved;
  // The action is back to the default (SA_RESETHAND): the signal, pending until the handler
  // returns, then ends the program as it would have without the handler.
  ::raise(Signal);
}

// Installs the handler for each terminating signal that still has its default action.
void InstallHandler() {
  for (int sig : kSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = RemoveTemporaryOutputsAndDie;
    sigemptyset(&sa.sa_mask);
    for (int other : kSignals) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &sa, nullptr);
  }
}

int Arm(const std::string& Name) {
  if (Name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!gSlots[i].State.compare_exchange_strong(expected, kBusy)) continue;
    std::memcpy(gSlots[i].Name, Name.c_str(), Name.size() + 1);
    gSlots[i].State.store(kArmed);
    return i;
  }
  return -1; // more saves at once than slots: this one is not removed on a signal
}

void Disarm(int Slot) {
  if (Slot < 0) return;
  int expected = kArmed;
  // a slot that the handler took stays taken: the program is ending
  gSlots[Slot].State.compare_exchange_strong(expected, kFree);
}

// Blocks the terminating signals in this thread for the life of the object, so that the steps
// between creating, renaming or removing a temporary file and updating its slot are not cut.
struct TSignalsBlocked {
  sigset_t Old{};
  TSignalsBlocked() {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : kSignals) sigaddset(&s, sig);
    ::pthread_sigmask(SIG_BLOCK, &s, &Old);
  }
  ~TSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &Old, nullptr); }
  TSignalsBlocked(const TSignalsBlocked&) = delete;
  TSignalsBlocked& operator=(const TSignalsBlocked&) = delete;
};

std::string RandomSuffix(std::mt19937_64& Gen) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(6, 'X');
  for (char& c : s) c = kChars[Gen() % (sizeof kChars - 1)];
  return s;
}

} // namespace

void IERemoveTemporaryOutputs() {
  for (TSlot& s : gSlots) {
    int expected = kArmed;
    if (s.State.compare_exchange_strong(expected, kBusy)) ::unlink(s.Name);
  }
}

TIEOutputFile::TIEOutputFile(const std::string& Target) : fTarget(Target) {
  fFinal = FollowLinks(Target);
  struct stat st {};
  const bool exists = ::stat(fFinal.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    fInPlace = true;
    fTemp = Target;
    return;
  }
  if (exists) {
    fMode = st.st_mode & 07777;
    fOwner = st.st_uid;
    fGroup = st.st_gid;
  }
  InstallHandler();
  // A hidden name in the target's folder, so the final rename stays on one file system.
  const std::string stem = FolderOf(fFinal) + "/." + BaseOf(fFinal) + ".tmp-";
  std::random_device rd;
  std::mt19937_64 gen((uint64_t(rd()) << 32) ^ rd() ^ uint64_t(::getpid()));
  int err = EEXIST;
  TSignalsBlocked blocked;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    const std::string name = stem + RandomSuffix(gen);
    // listed before it exists: a signal from another thread between the two steps must not
    // leave it behind
    const int slot = Arm(name);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      err = errno;
      Disarm(slot);
      continue;
    }
    if (!exists) {
      // 0666 less the umask, as the system applied it
      struct stat made {};
      if (::fstat(fd, &made) == 0) fMode = made.st_mode & 0777;
    }
    // private while the data are written: the final permissions come with Commit
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
    fTemp = name;
    fSlot = slot;
    return;
  }
  const std::string reason = std::strerror(err);
  throw EIEOutputCreateError("Cannot create file \"" + Target + "\". " + reason, reason);
}

TIEOutputFile::~TIEOutputFile() {
  Discard();
}

void TIEOutputFile::Discard() {
  if (fDone) return;
  fDone = true;
  if (fInPlace) return;
  TSignalsBlocked blocked;
  ::unlink(fTemp.c_str());
  Disarm(fSlot);
}

bool TIEOutputFile::Commit(std::string& Error) {
  if (fDone) {
    Error = "the output was discarded";
    return false;
  }
  if (fInPlace) {
    fDone = true;
    return true;
  }
  // The owner first: changing it clears the set-user and set-group bits that the mode restores.
  // Only a privileged program may give a file away; otherwise it stays the writer's.
  struct stat st {};
  if (::stat(fTemp.c_str(), &st) == 0 && fOwner != uid_t(-1) &&
      (st.st_uid != fOwner || st.st_gid != fGroup) && ::chown(fTemp.c_str(), fOwner, fGroup) != 0 &&
      ::chown(fTemp.c_str(), uid_t(-1), fGroup) != 0) {
    // neither the owner nor the group could be given: the file stays the writer's
  }
  ::chmod(fTemp.c_str(), fMode);
  TSignalsBlocked blocked;
  if (std::rename(fTemp.c_str(), fFinal.c_str()) != 0) {
    Error = std::strerror(errno);
    ::unlink(fTemp.c_str());
    Disarm(fSlot);
    fDone = true;
    return false;
  }
  Disarm(fSlot);
  fDone = true;
  return true;
}
