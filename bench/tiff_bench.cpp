// TIFF writer speed and size against libtiff's tiffcp on a generated 6000 x 4000 photograph-like
// image. For each compression (none, LZW with the horizontal predictor, PackBits, deflate) the
// benchmark writes the image to a file with TIFFWriteStream, and runs
// `tiffcp -c none|lzw:2|packbits|zip` on the same pixels stored as an uncompressed TIFF, then
// prints time and size ratios (ours / tiffcp). Targets: time <= 1.0 x tiffcp for each compression;
// size within 2 % of tiffcp for LZW and deflate (same zlib level). Deflate compresses its strips
// on every processor; a last table compares that with one thread and with tiffcp, interleaved.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"
#include "writers/tiffilt.h"

namespace {

constexpr int kW = 6000, kH = 4000;

// Smooth shading, a few edges and sensor-like noise.
TIEBitmap& Source() {
  static std::unique_ptr<TIEBitmap> src = [] {
    auto b = std::make_unique<TIEBitmap>(kW, kH, ie24RGB);
    std::mt19937 rng(42);
    for (int y = 0; y < kH; ++y) {
      TRGB* row = reinterpret_cast<TRGB*>(b->GetScanLine(y));
      for (int x = 0; x < kW; ++x) {
        double s = 0.5 + 0.25 * std::sin(x * 0.0021) * std::cos(y * 0.0017) +
                   0.2 * ((x / 700 + y / 500) % 2);
        int n = int(rng() % 7) - 3;
        auto c = [&](double k) { return uint8_t(std::clamp(int(s * k * 255) + n, 0, 255)); };
        row[x] = CreateRGB(c(0.95), c(0.8), c(0.6 + 0.3 * (x % 1500) / 1500.0));
      }
    }
    return b;
  }();
  return *src;
}

std::string TempPath(const std::string& name) {
  static std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "tk-tiffbench").string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir + "/" + name;
}

const std::string& UncompressedSource() {
  static std::string f = [] {
    std::string p = TempPath("source.tif");
    TFileStream fs(p, fmCreate);
    TIOParams params;
    TProgressRec prog;
    TIFFWriteStream(fs, false, &Source(), params, prog);
    return p;
  }();
  return f;
}

struct Kind {
  const char* name;
  TIOTIFFCompression comp;
  const char* tiffcp;
};
const Kind kKinds[] = {{"none", ioTIFF_UNCOMPRESSED, "none"},
                       {"lzw_predictor", ioTIFF_LZW, "lzw:2"},
                       {"packbits", ioTIFF_PACKBITS, "packbits"},
                       {"deflate", ioTIFF_ZIP, "zip"}};

struct Result {
  double seconds = 1e30;
  double cpu = 1e30;
  int64_t bytes = 0;
};
std::map<std::string, Result>& Results() {
  static std::map<std::string, Result> r;
  return r;
}
void Record(const std::string& key, double s, double cpu, int64_t bytes) {
  Result& r = Results()[key];
  r.seconds = std::min(r.seconds, s);
  r.cpu = std::min(r.cpu, cpu);
  r.bytes = bytes;
}

// Processor time (user + system) of this process, and of its waited-for children.
double SelfCPU() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
double ChildrenCPU() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

void BM_Ours(benchmark::State& state) {
  const Kind& k = kKinds[state.range(0)];
  TIEBitmap& src = Source();
  std::string out = TempPath(std::string("ours_") + k.name + ".tif");
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = SelfCPU();
    {
      TFileStream fs(out, fmCreate);
      TIOParams params;
      params.TIFF_Compression = k.comp;
      TProgressRec prog;
      TIFFWriteStream(fs, false, &src, params, prog);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double c = SelfCPU() - c0;
    state.SetIterationTime(s);
    Record(std::string("ours/") + k.name, s, c, int64_t(std::filesystem::file_size(out)));
  }
  state.SetLabel(k.name);
}

void BM_Tiffcp(benchmark::State& state) {
  const Kind& k = kKinds[state.range(0)];
  const std::string& in = UncompressedSource();
  std::string out = TempPath(std::string("tiffcp_") + k.name + ".tif");
  std::string cmd = std::string("tiffcp -c ") + k.tiffcp + " " + in + " " + out + " 2>/dev/null";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ChildrenCPU();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("tiffcp failed (is libtiff-tools installed?)");
      return;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double c = ChildrenCPU() - c0;
    state.SetIterationTime(s);
    Record(std::string("tiffcp/") + k.name, s, c, int64_t(std::filesystem::file_size(out)));
  }
  state.SetLabel(k.name);
}

// Deflate on every processor against one thread and against tiffcp, interleaved round by round
// so that all three see the same load; medians of the wall times. The multi-thread file must be
// the same bytes as the one-thread file.
void DeflateThreadsReport(int Rounds) {
  TIEBitmap& src = Source();
  const std::string& in = UncompressedSource();
  const std::string tcp = TempPath("tiffcp_zip.tif");
  const std::string cmd = "tiffcp -c zip " + in + " " + tcp + " 2>/dev/null";
  auto ours = [&](int threads, const std::string& out) {
    IEGlobalSettings().CompressionThreads = threads;
    const auto t0 = std::chrono::steady_clock::now();
    {
      TFileStream fs(out, fmCreate);
      TIOParams params;
      params.TIFF_Compression = ioTIFF_ZIP;
      TProgressRec prog;
      TIFFWriteStream(fs, false, &src, params, prog);
    }
    IEGlobalSettings().CompressionThreads = 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> tAll, tOne, tTcp;
  for (int r = 0; r < Rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::printf("tiffcp failed (is libtiff-tools installed?)\n");
      return;
    }
    tTcp.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    tAll.push_back(ours(0, TempPath("zip_all.tif")));
    tOne.push_back(ours(1, TempPath("zip_one.tif")));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto bytes = [](const std::string& f) {
    std::ifstream is(f, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(is), {});
  };
  const bool same = bytes(TempPath("zip_all.tif")) == bytes(TempPath("zip_one.tif"));
  const double a = median(tAll), o = median(tOne), t = median(tTcp);
  std::printf("\ndeflate, %d interleaved rounds, medians (%u processors):\n"
              "  ours all threads %8.1f ms   ours one thread %8.1f ms   tiffcp -c zip %8.1f ms\n"
              "  all/tiffcp %.3f (target <= 0.70)   one/tiffcp %.3f   all/one %.3f   "
              "same bytes: %s\n",
              Rounds, std::thread::hardware_concurrency(), a * 1e3, o * 1e3, t * 1e3, a / t, o / t,
              a / o, same ? "yes" : "NO");
}

} // namespace

// Ours and tiffcp alternate per compression so that both see the same machine load.
BENCHMARK(BM_Ours)->DenseRange(0, 3)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tiffcp)->DenseRange(0, 3)->Iterations(5)->UseManualTime()->Unit(
    benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Source();
  UncompressedSource();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Wall time is what the targets name; processor time (user + system, best of the runs) is
  // printed too because it is steadier on a loaded machine.
  std::printf("\n%-14s %9s %9s %7s %9s %9s %7s %12s %12s %7s\n", "compression", "ours ms",
              "tiffcp ms", "wall x", "ours cpu", "tcp cpu", "cpu x", "ours bytes", "tiffcp bytes",
              "size x");
  for (const Kind& k : kKinds) {
    const Result& o = Results()[std::string("ours/") + k.name];
    const Result& t = Results()[std::string("tiffcp/") + k.name];
    if (t.bytes == 0 || o.bytes == 0) continue;
    std::printf("%-14s %9.1f %9.1f %7.3f %9.1f %9.1f %7.3f %12lld %12lld %7.4f\n", k.name,
                o.seconds * 1e3, t.seconds * 1e3, o.seconds / t.seconds, o.cpu * 1e3, t.cpu * 1e3,
                o.cpu / t.cpu, (long long)o.bytes, (long long)t.bytes,
                double(o.bytes) / double(t.bytes));
  }
  DeflateThreadsReport(7);
  std::error_code ec;
  std::filesystem::remove_all(TempPath(""), ec);
  return 0;
}
