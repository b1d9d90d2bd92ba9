#include "imageio/ieoutfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "imageio/iecommon.h"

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

} // namespace

TIEOutputFile::TIEOutputFile(const std::string& Target) : fTarget(Target) {
  struct stat st {};
  if (::lstat(Target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fInPlace = true;
    fTemp = Target;
    return;
  }
  const std::string folder = FolderOf(Target);
  // A hidden name in the same folder, so the final rename stays on one file system.
  std::string tmpl = folder + "/." + BaseOf(Target) + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back(0);
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    const int err = errno;
    throw EFCreateError("Cannot create file \"" + Target + "\". " + std::strerror(err));
  }
  ::fchmod(fd, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
  ::close(fd);
  fTemp = name.data();
}

TIEOutputFile::~TIEOutputFile() {
  Discard();
}

void TIEOutputFile::Discard() {
  if (fDone) return;
  fDone = true;
  if (!fInPlace) ::unlink(fTemp.c_str());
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
  if (std::rename(fTemp.c_str(), fTarget.c_str()) != 0) {
    Error = std::strerror(errno);
    Discard();
    return false;
  }
  fDone = true;
  return true;
}
