// The output file of a save: the data go to a temporary file created beside the target, which
// replaces the target only when the save succeeded. A failed or abandoned save removes the
// temporary file, so it never leaves a partial file and never touches an existing target.
//
// - A target that already exists keeps its permissions (and, where allowed, its owner and group);
//   a new one gets 0666 less the umask, as any file the program creates.
// - A symbolic link at the target name is followed: the temporary file is made beside the file
//   the link leads to and replaces that file, so the link stays a link.
// - A target that is neither a regular file nor absent (a device, a pipe, a folder) is written in
//   place: renaming over it would replace the device itself.
// - While a temporary file exists its name is on a fixed list that a handler of SIGINT, SIGTERM
//   and SIGHUP removes before the signal ends the program. The handler is installed when an output
//   file is made and the signal still has its default action; a program with its own handler
//   (the converter's batch mode stops cleanly and so removes its files itself) keeps it.
#pragma once

#include <sys/types.h>

#include <string>

#include "imageio/iecommon.h"

// The temporary file could not be created; Reason() is the system's reason alone.
class EIEOutputCreateError : public EFCreateError {
public:
  EIEOutputCreateError(const std::string& Message, const std::string& Reason)
      : EFCreateError(Message), fReason(Reason) {}
  const std::string& Reason() const { return fReason; }

private:
  std::string fReason;
};

class TIEOutputFile {
public:
  // Creates the temporary file (empty, readable and writable by the owner only until Commit).
  // Raises EIEOutputCreateError when it cannot be created.
  explicit TIEOutputFile(const std::string& Target);
  // Removes the temporary file unless Commit succeeded.
  ~TIEOutputFile();
  TIEOutputFile(const TIEOutputFile&) = delete;
  TIEOutputFile& operator=(const TIEOutputFile&) = delete;

  const std::string& Target() const { return fTarget; }
  // The name to write the data to (the target itself when it is written in place).
  const std::string& TempName() const { return fTemp; }
  // Gives the temporary file its final permissions and renames it over the target (or over the
  // file a link at the target leads to). On failure the temporary file is removed, the target is
  // untouched and Error says why.
  bool Commit(std::string& Error);
  // Removes the temporary file now (also done by the destructor).
  void Discard();

private:
  std::string fTarget;
  std::string fFinal; // the file replaced: the target, or the end of its symbolic links
  std::string fTemp;
  mode_t fMode = 0644;
  uid_t fOwner = uid_t(-1);
  gid_t fGroup = gid_t(-1);
  int fSlot = -1; // entry on the signal cleanup list
  bool fDone = false;
  bool fInPlace = false;
};

// Removes the temporary files of every save in progress. Async-signal-safe: for a program's own
// handler of a signal that ends it.
void IERemoveTemporaryOutputs();
