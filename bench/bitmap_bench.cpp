// Image buffer speed on a 6000 x 4000 ie24RGB image: Assign and the conversions to ie8g, ie1g
// (threshold and ordered), ie48RGB and ie32RGB, each printed as a ratio to a plain memcpy of the
// image's bytes measured in the same run. Targets: Assign <= 1.3 x memcpy, conversions <= 4 x.
//
// "Convert" times the conversion into a buffer already allocated in the target format
// (CopyAndConvertFormat); "InPlace" times ConvertToPixelFormat, which also allocates the new
// pixels (and so pays for the first touch of fresh pages).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imageio/iebitmap.h"

namespace {

constexpr int kW = 6000, kH = 4000;

TIEBitmap& Source() {
  static std::unique_ptr<TIEBitmap> src = [] {
    auto b = std::make_unique<TIEBitmap>(kW, kH, ie24RGB);
    for (int y = 0; y < kH; ++y) {
      TRGB* row = reinterpret_cast<TRGB*>(b->GetScanLine(y));
      for (int x = 0; x < kW; ++x)
        row[x] = CreateRGB(uint8_t((x * 37 + y * 11) & 255), uint8_t((x * 7 + y * 3) & 255),
                           uint8_t((x ^ y) & 255));
    }
    return b;
  }();
  return *src;
}

int64_t ImageBytes() {
  return Source().RowLen() * kH;
}

void BM_Memcpy(benchmark::State& state) {
  TIEBitmap& src = Source();
  const uint8_t* from = src.GetScanLine(kH - 1); // start of the block (bottom row first)
  std::vector<uint8_t> to(size_t(ImageBytes()), 1);
  for (auto _ : state) {
    std::memcpy(to.data(), from, to.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * ImageBytes());
}

void BM_Assign(benchmark::State& state) {
  TIEBitmap& src = Source();
  TIEBitmap dst;
  dst.Assign(&src);
  for (auto _ : state) {
    dst.Assign(&src);
    benchmark::ClobberMemory();
  }
}

void BM_AssignFresh(benchmark::State& state) {
  TIEBitmap& src = Source();
  for (auto _ : state) {
    TIEBitmap dst;
    dst.Assign(&src);
    benchmark::DoNotOptimize(dst.GetScanLine(0));
  }
}

void Convert(benchmark::State& state, TIEPixelFormat f, TIEDitherMethod dither) {
  TIEBitmap& src = Source();
  TIEBitmap dst(kW, kH, f);
  dst.fDefaultDitherMethod = dither;
  for (auto _ : state) {
    dst.CopyAndConvertFormat(src);
    benchmark::ClobberMemory();
  }
}

void InPlace(benchmark::State& state, TIEPixelFormat f, TIEDitherMethod dither) {
  TIEBitmap& src = Source();
  TIEBitmap work;
  for (auto _ : state) {
    state.PauseTiming();
    work.Assign(&src);
    work.fDefaultDitherMethod = dither;
    state.ResumeTiming();
    work.ConvertToPixelFormat(f);
    benchmark::ClobberMemory();
  }
}

#define TK_CONVERSIONS(X)                                                                          \
  X(ie8g, ie8g, ieThreshold)                                                                       \
  X(ie1g_threshold, ie1g, ieThreshold)                                                             \
  X(ie1g_ordered, ie1g, ieOrdered)                                                                 \
  X(ie48RGB, ie48RGB, ieThreshold)                                                                 \
  X(ie32RGB, ie32RGB, ieThreshold)

#define TK_REGISTER(name, fmt, dither)                                                             \
  BENCHMARK_CAPTURE(Convert, name, fmt, dither)->Unit(benchmark::kMillisecond)->UseRealTime();     \
  BENCHMARK_CAPTURE(InPlace, name, fmt, dither)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Assign)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssignFresh)->Unit(benchmark::kMillisecond)->UseRealTime();
TK_CONVERSIONS(TK_REGISTER)

// Collects the mean real and CPU time of every benchmark, then prints them against memcpy. The
// machine may be shared: the CPU-time ratio is the steadier of the two there.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median replaces the single runs.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        fTimes[r.run_name.str()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    auto it = fTimes.find("BM_Memcpy/real_time");
    if (it == fTimes.end()) return;
    const double base = it->second.first, baseCpu = it->second.second;
    std::printf("\n6000 x 4000 ie24RGB (%lld bytes); memcpy %.2f ms real, %.2f ms CPU\n",
                static_cast<long long>(ImageBytes()), base, baseCpu);
    std::printf("%-34s %9s %9s %9s %9s %7s\n", "operation", "real ms", "x memcpy", "CPU ms",
                "x memcpy", "target");
    for (const auto& [name, t] : fTimes) {
      if (name == it->first) continue;
      const bool assign = name.rfind("BM_Assign/", 0) == 0;
      const bool convert = name.rfind("Convert/", 0) == 0;
      const char* target = assign ? "1.3" : convert ? "4" : "-";
      std::printf("%-34s %9.2f %9.2f %9.2f %9.2f %7s\n", name.c_str(), t.first, t.first / base,
                  t.second, t.second / baseCpu, target);
    }
  }

private:
  std::map<std::string, std::pair<double, double>> fTimes; // real, CPU
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Source();
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
