/*
 * Provides the helpers the tests share. Folder paths come from build-time definitions, and
 * TK_SHARED_DIR in the environment overrides the shared folder. Temporary folders are made with
 * mkdtemp and removed recursively on destruction. Whole files are read and written, and shell
 * commands run through popen with their exit status returned. TLimitedStream caps the total bytes
 * it accepts.
 */
#include "tktest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace tktest {

std::string SharedDir() {
  if (const char* e = std::getenv("TK_SHARED_DIR")) return e;
  return TK_SHARED_DIR;
}
std::string SamplesRawDir() {
  return SharedDir() + "/samples/raw";
}
std::string SourceDir() {
  return TK_SOURCE_DIR;
}
std::string BinaryDir() {
  return TK_BINARY_DIR;
}

// mkdtemp rewrites the trailing XXXXXX in place, so the template is copied into a writable buffer
// ending in a null.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tktest-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  fPath = buf.data();
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(fPath, ec);
}

// A file that is missing or unreadable yields an empty vector.
std::vector<uint8_t> ReadFileBytes(const std::string& FileName) {
  std::ifstream f(FileName, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteFileBytes(const std::string& FileName, const std::vector<uint8_t>& Data) {
  std::ofstream f(FileName, std::ios::binary);
  f.write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
}

bool FileExists(const std::string& FileName) {
  return fs::exists(FileName);
}

int RunCommand(const std::string& Command, std::string* Output) {
  FILE* p = popen(Command.c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
    if (Output) Output->append(buf.data(), n);
  int st = pclose(p);
  // Returns -1 when popen failed or the command ended without a normal exit, such as by a signal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool HaveProgram(const std::string& Name) {
  bool have = RunCommand("command -v " + Name + " >/dev/null 2>&1") == 0;
  // CI sets TK_REQUIRE_TOOLS so that a missing reader fails the test instead of skipping it.
  if (!have && std::getenv("TK_REQUIRE_TOOLS"))
    ADD_FAILURE() << Name << " is not installed (tools/setup.sh should have installed it)";
  return have;
}

} // namespace tktest

// For example, a limit of 10 with 6 bytes already accepted and 8 requested writes 4 and returns 4.
// Every later write returns 0.
int64_t TLimitedStream::Write(const void* Buffer, int64_t Count) {
  int64_t n = std::clamp<int64_t>(fLimit - fAccepted, 0, Count);
  if (n > 0) TMemoryStream::Write(Buffer, n);
  fAccepted += n;
  return n;
}
