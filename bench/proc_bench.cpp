// Image-menu operations on a generated 6000 x 4000 photograph-like image. Every time is printed
// as a ratio to a plain memcpy of the image's bytes measured in the same run; the filter
// workloads are also compared with ImageMagick's separable "-blur 0x4" on the same image
// (read time subtracted). Peak memory of AutoSharp is measured in a child process.
//
//   build-*/bin/proc_bench            (all)   --benchmark_filter=Negative   (one)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imageio/iebitmap.h"
#include "proc/ieproc.h"
#include "proc/imageproc.h"

namespace {

constexpr int kW = 6000, kH = 4000;

// Smooth gradients, a few hard-edged shapes, fine texture and noise: something like a photo.
void MakePhoto(TIEBitmap& b) {
  b.Allocate(kW, kH, ie24RGB);
  uint32_t seed = 12345;
  for (int y = 0; y < kH; ++y) {
    uint8_t* p = b.GetScanLine(y);
    for (int x = 0; x < kW; ++x, p += 3) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = int(seed >> 28) - 8;
      double r = 90 + 70 * std::sin(x * 0.0011) + 40 * std::cos(y * 0.0017);
      double g = 100 + 60 * std::sin((x + y) * 0.0008);
      double bl = 120 + 50 * std::cos(x * 0.0021 - y * 0.0005);
      if ((x / 700 + y / 500) % 3 == 0) r += 50, g -= 30; // blocks with hard edges
      const double tex = 12 * std::sin(x * 0.37) * std::sin(y * 0.41);
      p[0] = uint8_t(std::clamp(int(bl + tex) + noise, 0, 255));
      p[1] = uint8_t(std::clamp(int(g + tex) + noise, 0, 255));
      p[2] = uint8_t(std::clamp(int(r + tex) + noise, 0, 255));
    }
  }
}

TIEBitmap& Source() {
  static TIEBitmap* src = [] {
    auto* b = new TIEBitmap();
    MakePhoto(*b);
    return b;
  }();
  return *src;
}

std::map<std::string, double> gTimes; // seconds per iteration

// Times Op on a fresh copy of the photograph each iteration.
template <typename F> void TimeOp(benchmark::State& state, const char* name, F Op) {
  TIEBitmap work;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    work.Assign(&Source());
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    Op(work);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  gTimes[name] = total / double(state.iterations());
}

void BM_Memcpy(benchmark::State& state) {
  TIEBitmap& s = Source();
  const size_t n = size_t(s.RowLen()) * kH;
  std::vector<uint8_t> a(n), b(n);
  for (int y = 0; y < kH; ++y)
    std::memcpy(&a[size_t(y) * s.RowLen()], s.GetScanLine(y), size_t(s.RowLen()));
  std::memset(b.data(), 1, n);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  gTimes["memcpy"] = total / double(state.iterations());
}

void BM_Negative(benchmark::State& st) {
  TimeOp(st, "Negative", [](TIEBitmap& b) { IENegative(b, 0, 0, kW, kH, nullptr, nullptr); });
}
void BM_GainOffset(benchmark::State& st) {
  TimeOp(st, "AdjustGainOffset", [](TIEBitmap& b) { IEAdjustGainOffset(b, nullptr, nullptr); });
}
void BM_GrayWorld(benchmark::State& st) {
  TimeOp(st, "WhiteBalance_GrayWorld",
         [](TIEBitmap& b) { IEWhiteBalance_GrayWorld(b, nullptr, nullptr); });
}
void BM_AutoWhite(benchmark::State& st) {
  TimeOp(st, "WhiteBalance_AutoWhite", [](TIEBitmap& b) { IEWhiteBalance_2(b, nullptr, nullptr); });
}
void BM_HistEqualize(benchmark::State& st) {
  TimeOp(st, "HistAutoEqualize",
         [](TIEBitmap& b) { _HistAutoEqualize(b, 0, 0, kW, kH, nullptr, nullptr); });
}
void BM_SaveUndo(benchmark::State& st) {
  TIEBasicView view(&Source());
  TImageProc proc;
  proc.SetAttachedView(&view);
  double total = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    proc.SaveUndo();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.PauseTiming();
    proc.ClearAllUndo();
    st.ResumeTiming();
  }
  gTimes["SaveUndo"] = total / double(st.iterations());
}
void BM_Enhance1(benchmark::State& st) {
  TimeOp(st, "AutoImageEnhance1", [](TIEBitmap& b) { IEACE(b, 60, 20, 25, 2, nullptr, nullptr); });
}
void BM_Enhance2(benchmark::State& st) {
  TimeOp(st, "AutoImageEnhance2",
         [](TIEBitmap& b) { IERetinex(b, 3, 2, 1.8f, 200, true, nullptr, nullptr); });
}
void BM_Enhance3(benchmark::State& st) {
  TimeOp(st, "AutoImageEnhance3",
         [](TIEBitmap& b) { IELuminanceEnhancement(b, 0.35, 80, nullptr, nullptr); });
}
void BM_AutoSharp(benchmark::State& st) {
  TimeOp(st, "AutoSharp", [](TIEBitmap& b) { IEAutoSharp(b, 68, 0.035, nullptr, nullptr); });
}

double RunSeconds(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ImageMagick's blur of the same image: best of two runs, minus the best time of reading it.
void BM_ImageMagickBlur(benchmark::State& st) {
  const std::string ppm = "/tmp/tk_proc_bench_" + std::to_string(getpid()) + ".ppm";
  {
    FILE* f = std::fopen(ppm.c_str(), "wb");
    if (!f) {
      st.SkipWithError("cannot write the PPM");
      return;
    }
    std::fprintf(f, "P6\n%d %d\n255\n", kW, kH);
    std::vector<uint8_t> row(size_t(kW) * 3);
    for (int y = 0; y < kH; ++y) {
      const uint8_t* p = Source().GetScanLine(y);
      for (int x = 0; x < kW; ++x) {
        row[size_t(x) * 3] = p[x * 3 + 2];
        row[size_t(x) * 3 + 1] = p[x * 3 + 1];
        row[size_t(x) * 3 + 2] = p[x * 3];
      }
      std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
  }
  double blur = 1e30, read = 1e30;
  for (auto _ : st) {
    for (int i = 0; i < 2; ++i) {
      read = std::min(read, RunSeconds("/usr/bin/convert " + ppm + " null: 2>/dev/null"));
      blur = std::min(blur, RunSeconds("/usr/bin/convert " + ppm + " -blur 0x4 null: 2>/dev/null"));
    }
  }
  std::remove(ppm.c_str());
  if (read < 0 || blur < 0) {
    st.SkipWithError("ImageMagick did not run");
    return;
  }
  gTimes["ImageMagick -blur 0x4"] = blur - read;
}

BENCHMARK(BM_Memcpy)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Negative)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GainOffset)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrayWorld)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutoWhite)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistEqualize)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveUndo)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Enhance1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Enhance2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Enhance3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutoSharp)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageMagickBlur)->Iterations(1)->Unit(benchmark::kMillisecond);

long MaxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Peak resident memory of AutoSharp on the 24 MP image, measured in a fresh child process.
void ReportAutoSharpPeak() {
  int fd[2];
  if (pipe(fd) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    TIEBitmap b;
    b.SetMinFileSize(int64_t(1) << 40); // keep the image in memory so it counts
    MakePhoto(b);
    const long before = MaxRssKiB();
    IEAutoSharp(b, 68, 0.035, nullptr, nullptr);
    const long after = MaxRssKiB();
    long v[2] = {before, after};
    if (write(fd[1], v, sizeof v) != sizeof v) _exit(1);
    _exit(0);
  }
  close(fd[1]);
  long v[2] = {0, 0};
  const bool ok = read(fd[0], v, sizeof v) == sizeof v;
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (ok)
    std::printf("AutoSharp peak RSS on %dx%d: %.0f MiB (image alone %.0f MiB, +%.0f MiB)\n", kW, kH,
                v[1] / 1024.0, v[0] / 1024.0, (v[1] - v[0]) / 1024.0);
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto mc = gTimes.find("memcpy");
  const auto im = gTimes.find("ImageMagick -blur 0x4");
  std::printf("\n%-26s %10s %10s %12s\n", "operation", "ms", "x memcpy", "x IM blur");
  for (const auto& [name, t] : gTimes) {
    std::printf("%-26s %10.1f", name.c_str(), t * 1000);
    if (mc != gTimes.end() && mc->second > 0) std::printf(" %10.2f", t / mc->second);
    if (im != gTimes.end() && im->second > 0) std::printf(" %12.2f", t / im->second);
    std::printf("\n");
  }
  ReportAutoSharpPeak();
  return 0;
}
