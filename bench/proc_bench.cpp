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
#include <ctime>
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
  // Pixels are stored blue first, so p[0] below is blue and p[2] is red.
  b.Allocate(kW, kH, ie24RGB);
  uint32_t seed = 12345;
  for (int y = 0; y < kH; ++y) {
    uint8_t* p = b.GetScanLine(y);
    for (int x = 0; x < kW; ++x, p += 3) {
      seed = seed * 1664525u + 1013904223u;
      // The top four bits of the state give 0..15, so the noise is -8..7 per pixel and the same in
      // every channel.
      const int noise = int(seed >> 28) - 8;
      // Before blocks and texture, red stays within 90 ± 110 (20..200), green within 40..160 and
      // blue within 70..170.
      double r = 90 + 70 * std::sin(x * 0.0011) + 40 * std::cos(y * 0.0017);
      double g = 100 + 60 * std::sin((x + y) * 0.0008);
      double bl = 120 + 50 * std::cos(x * 0.0021 - y * 0.0005);
      // Tiles are 700 wide and 500 tall, and every third diagonal band of tiles is shifted: x =
      // 2100, y = 0 gives 3 % 3 = 0, so red gains 50 and green loses 30 there.
      if ((x / 700 + y / 500) % 3 == 0) r += 50, g -= 30; // blocks with hard edges
      // High-frequency texture of ±12 on all channels; the clamps below keep every sum within
      // 0..255.
      const double tex = 12 * std::sin(x * 0.37) * std::sin(y * 0.41);
      p[0] = uint8_t(std::clamp(int(bl + tex) + noise, 0, 255));
      p[1] = uint8_t(std::clamp(int(g + tex) + noise, 0, 255));
      p[2] = uint8_t(std::clamp(int(r + tex) + noise, 0, 255));
    }
  }
}

// Generated on first call and never freed, so it lives until the process exits; every benchmark
// starts from this one image.
TIEBitmap& Source() {
  static TIEBitmap* src = [] {
    auto* b = new TIEBitmap();
    MakePhoto(*b);
    return b;
  }();
  return *src;
}

// Filled by the benchmarks under the names printed in main's table; "memcpy" and "ImageMagick
// -blur 0x4" are the keys the ratios divide by.
std::map<std::string, double> gTimes; // wall seconds per iteration
std::map<std::string, double> gCpu;   // processor seconds per iteration

// Processor time of this process; on a loaded machine it is steadier than wall time.
double CpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
// RUSAGE_CHILDREN counts only children that have ended and been waited for; std::system waits for
// its child, so each convert run is included once it returns.
double ChildrenCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Times Op on a fresh copy of the photograph each iteration.
template <typename F> void TimeOp(benchmark::State& state, const char* name, F Op) {
  TIEBitmap work;
  double total = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every operation works in place, so each iteration needs a fresh copy; the copy is outside
    // both the library's timer and the manual clocks started below.
    work.Assign(&Source());
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = CpuNow();
    Op(work);
    cpu += CpuNow() - c0;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // Mean seconds per iteration, stored under the given name for main's table.
  gTimes[name] = total / double(state.iterations());
  gCpu[name] = cpu / double(state.iterations());
}

void BM_Memcpy(benchmark::State& state) {
  TIEBitmap& s = Source();
  const size_t n = size_t(s.RowLen()) * kH;
  std::vector<uint8_t> a(n), b(n);
  // Copied row by row through GetScanLine and RowLen, so a holds exactly the image's bytes; b is
  // filled next so its pages are touched before the timed copies.
  for (int y = 0; y < kH; ++y)
    std::memcpy(&a[size_t(y) * s.RowLen()], s.GetScanLine(y), size_t(s.RowLen()));
  std::memset(b.data(), 1, n);
  double total = 0, cpu = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = CpuNow();
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
    cpu += CpuNow() - c0;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  gTimes["memcpy"] = total / double(state.iterations());
  gCpu["memcpy"] = cpu / double(state.iterations());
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
// The same with the vector kernels held to AVX2 (as on processors without AVX-512) and with
// none at all.
void BM_HistEqualizeLevel(benchmark::State& st) {
  // Argument 1 is timed as "AVX2" and 0 as "no vectors"; the global setting is restored
  // afterwards, so the benchmarks after this one run at the usual level.
  const int level = int(st.range(0));
  int& setting = IEGlobalSettings().MaxVectorLevel;
  const int saved = setting;
  setting = level;
  TimeOp(st, level == 1 ? "HistAutoEqualize AVX2" : "HistAutoEqualize no vectors",
         [](TIEBitmap& b) { _HistAutoEqualize(b, 0, 0, kW, kH, nullptr, nullptr); });
  setting = saved;
}
void BM_SaveUndo(benchmark::State& st) {
  TIEBasicView view(&Source());
  TImageProc proc;
  proc.SetAttachedView(&view);
  double total = 0, cpu = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = CpuNow();
    // Only SaveUndo is timed; ClearAllUndo runs with the library's timing paused and outside the
    // manual clocks, so each iteration saves into an emptied undo list.
    proc.SaveUndo();
    cpu += CpuNow() - c0;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.PauseTiming();
    proc.ClearAllUndo();
    st.ResumeTiming();
  }
  gTimes["SaveUndo"] = total / double(st.iterations());
  gCpu["SaveUndo"] = cpu / double(st.iterations());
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

// Returns -1 when the command exits nonzero or cannot be run; otherwise the wall time includes
// starting the process.
double RunSeconds(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ImageMagick's blur of the same image: best of two runs, minus the best time of reading it.
void BM_ImageMagickBlur(benchmark::State& st) {
  // The process id in the name keeps two runs at once from writing to the same file.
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
        // Blue-first scan lines are swapped to PPM's red-first order.
        row[size_t(x) * 3] = p[x * 3 + 2];
        row[size_t(x) * 3 + 1] = p[x * 3 + 1];
        row[size_t(x) * 3 + 2] = p[x * 3];
      }
      std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
  }
  // Starting at 1e30 lets std::min take the first real time; a -1 from a failed run is smaller
  // than any time and so stays, which the check below catches.
  double blur = 1e30, read = 1e30, blurCpu = 1e30, readCpu = 1e30;
  for (auto _ : st) {
    for (int i = 0; i < 2; ++i) {
      double c0 = ChildrenCpu();
      read = std::min(read, RunSeconds("/usr/bin/convert " + ppm + " null: 2>/dev/null"));
      readCpu = std::min(readCpu, ChildrenCpu() - c0);
      c0 = ChildrenCpu();
      // Output goes to ImageMagick's null: so no file is written; the read-only run above measures
      // decoding the same PPM, which is subtracted below.
      blur = std::min(blur, RunSeconds("/usr/bin/convert " + ppm + " -blur 0x4 null: 2>/dev/null"));
      blurCpu = std::min(blurCpu, ChildrenCpu() - c0);
    }
  }
  std::remove(ppm.c_str());
  if (read < 0 || blur < 0) {
    st.SkipWithError("ImageMagick did not run");
    return;
  }
  gTimes["ImageMagick -blur 0x4"] = blur - read;
  gCpu["ImageMagick -blur 0x4"] = blurCpu - readCpu; // both of its threads
}

// Fixed iteration counts; the single-iteration entries are the slowest operations and ImageMagick,
// which runs its own two trials inside one iteration.
BENCHMARK(BM_Memcpy)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Negative)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GainOffset)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrayWorld)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutoWhite)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistEqualize)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistEqualizeLevel)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveUndo)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Enhance1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Enhance2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Enhance3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutoSharp)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageMagickBlur)->Iterations(1)->Unit(benchmark::kMillisecond);

// On Linux ru_maxrss is the peak resident size in KiB; it only ever grows, so the difference of
// two readings is the extra peak reached between them.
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
  // The child starts with only the parent's pages, so its peak is not raised by earlier
  // benchmarks; before is read after the image exists, so after - before is AutoSharp's own extra
  // memory.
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
    // _exit leaves without running static destructors or flushing the stdio buffers copied from
    // the parent.
    _exit(0);
  }
  // The parent closes its write end, so if the child dies before writing, read sees end of file
  // and nothing is printed.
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
  // Ratios by wall time and by processor time (ImageMagick's processor time counts both of
  // its threads; ours run on one).
  const std::string im = "ImageMagick -blur 0x4";
  // Returns -1 when either name is missing or the divisor is not positive; for example 120 ms
  // against a 12 ms memcpy gives 10.00.
  auto ratio = [](const std::map<std::string, double>& m, const std::string& a,
                  const std::string& b) {
    const auto ia = m.find(a), ib = m.find(b);
    return ia != m.end() && ib != m.end() && ib->second > 0 ? ia->second / ib->second : -1.0;
  };
  std::printf("\n%-24s %9s %9s %9s %9s %9s %9s\n", "operation", "wall ms", "cpu ms", "wall/mc",
              "cpu/mc", "wall/IM", "cpu/IM");
  // std::map iterates in name order, so rows print alphabetically, with memcpy and ImageMagick
  // among them.
  for (const auto& [name, t] : gTimes) {
    const auto c = gCpu.find(name);
    std::printf("%-24s %9.1f %9.1f %9.2f %9.2f %9.2f %9.2f\n", name.c_str(), t * 1000,
                c != gCpu.end() ? c->second * 1000 : -1.0, ratio(gTimes, name, "memcpy"),
                ratio(gCpu, name, "memcpy"), ratio(gTimes, name, im), ratio(gCpu, name, im));
  }
  // Runs after all benchmarks and whatever the filter, in its own child process.
  ReportAutoSharpPeak();
  return 0;
}
