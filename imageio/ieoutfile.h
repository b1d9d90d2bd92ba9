// The output file of a save: the data go to a temporary file created beside the target, which
// replaces the target only when the save succeeded. A failed or abandoned save removes the
// temporary file, so it never leaves a partial file and never touches an existing target.
// A target that exists as something else than a regular file (a device, a pipe, a symbolic link)
// is written in place, as before: renaming over it would replace the device or the link itself.
#pragma once

#include <string>

class TIEOutputFile {
public:
  // Creates the temporary file (an empty file, readable by everybody, writable by the owner).
  // Raises EFCreateError (as creating the target itself would) when it cannot be created.
  explicit TIEOutputFile(const std::string& Target);
  // Removes the temporary file unless Commit succeeded.
  ~TIEOutputFile();
  TIEOutputFile(const TIEOutputFile&) = delete;
  TIEOutputFile& operator=(const TIEOutputFile&) = delete;

  const std::string& Target() const { return fTarget; }
  // The name to write the data to.
  const std::string& TempName() const { return fTemp; }
  // Renames the temporary file over the target. On failure the temporary file is removed, the
  // target is untouched and Error says why.
  bool Commit(std::string& Error);
  // Removes the temporary file now (also done by the destructor).
  void Discard();

private:
  std::string fTarget;
  std::string fTemp;
  bool fDone = false;
  bool fInPlace = false;
};
