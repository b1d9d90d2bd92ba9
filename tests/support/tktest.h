// Helpers shared by the tests: paths, temporary folders and a stream double that takes only a
// limited number of bytes (to exercise short writes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/iestream.h"

namespace tktest {

// ../shared beside the checkout (samples live in SharedDir() + "/samples/raw").
std::string SharedDir();
std::string SamplesRawDir();
std::string SourceDir();
std::string BinaryDir();
// A fresh empty folder under the system temporary folder, removed by the destructor.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return fPath; }
  std::string File(const std::string& Name) const { return fPath + "/" + Name; }

private:
  std::string fPath;
};

std::vector<uint8_t> ReadFileBytes(const std::string& FileName);
void WriteFileBytes(const std::string& FileName, const std::vector<uint8_t>& Data);
bool FileExists(const std::string& FileName);
// Runs a shell command, returns its exit status; its standard output goes to Output when given.
int RunCommand(const std::string& Command, std::string* Output = nullptr);
// True when the program is on PATH (for tests that use an independent reader). With the
// environment variable TK_REQUIRE_TOOLS set, a missing program is also a test failure.
bool HaveProgram(const std::string& Name);

} // namespace tktest

// A memory stream that accepts only Limit bytes in total; further writes take fewer or none.
class TLimitedStream : public TMemoryStream {
public:
  explicit TLimitedStream(int64_t Limit) : fLimit(Limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Accepted() const { return fAccepted; }

private:
  int64_t fLimit;
  int64_t fAccepted = 0;
};
