// Replays inputs through a fuzz target without libFuzzer: every file named on the command line,
// or every file inside a folder named there. Built with any compiler, so the normal test suite
// (and its sanitizer run) replays the seed corpora and the inputs that once broke something.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {
int Replay(const std::filesystem::path& File) {
  std::ifstream in(File, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", File.c_str());
    return 1;
  }
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::printf("%s (%zu bytes)\n", File.c_str(), d.size());
  std::fflush(stdout);
  LLVMFuzzerTestOneInput(d.data(), d.size());
  return 0;
}
} // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  int failures = 0, count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        failures += Replay(f);
        ++count;
      }
    } else if (std::filesystem::exists(p)) {
      failures += Replay(p);
      ++count;
    }
  }
  std::printf("%d inputs replayed\n", count);
  return failures ? 1 : 0;
}
