// Image buffer speed on a 6000 x 4000 ie24RGB image: Assign and the conversions to ie8g, ie1g
// (threshold and ordered), ie48RGB and ie32RGB, each as a ratio to a plain memcpy of the image's
// bytes. Targets: Assign <= 1.3 x memcpy, conversions <= 4 x.
//
// Every iteration runs a memcpy of the image right before the operation and times both, so the
// ratio compares the two under the same machine load (the figure "x memcpy"; with
// --benchmark_repetitions the median of the repetitions is printed).
//
// "Convert" is the conversion into a buffer already allocated in the target format
// (CopyAndConvertFormat); "InPlace" is ConvertToPixelFormat, which also allocates the new pixels
// and pays for the first touch of fresh pages; "AssignFresh" assigns into a new buffer each time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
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

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point a, TClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Times Op (reported as the iteration time) and a memcpy of the image just before it.
// Prepare runs untimed before both.
void Paired(benchmark::State& state, const std::function<void()>& Op,
            const std::function<void()>& Prepare = nullptr) {
  const uint8_t* from = Source().GetScanLine(kH - 1); // start of the block (bottom row first)
  std::vector<uint8_t> to(size_t(ImageBytes()), 1);
  double copy = 0, op = 0;
  for (auto _ : state) {
    if (Prepare) Prepare();
    const auto t0 = TClock::now();
    std::memcpy(to.data(), from, to.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    const auto t1 = TClock::now();
    Op();
    benchmark::ClobberMemory();
    const auto t2 = TClock::now();
    copy += Seconds(t0, t1);
    op += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t1, t2));
  }
  state.counters["memcpy_ms"] = 1000 * copy / double(state.iterations());
  state.counters["x_memcpy"] = op / copy;
}

void BM_Assign(benchmark::State& state) {
  TIEBitmap dst;
  dst.Assign(&Source());
  Paired(state, [&] { dst.Assign(&Source()); });
}

void BM_AssignFresh(benchmark::State& state) {
  Paired(state, [&] {
    TIEBitmap dst;
    dst.Assign(&Source());
    benchmark::DoNotOptimize(dst.GetScanLine(0));
  });
}

void Convert(benchmark::State& state, TIEPixelFormat f, TIEDitherMethod dither) {
  TIEBitmap dst(kW, kH, f);
  dst.fDefaultDitherMethod = dither;
  dst.CopyAndConvertFormat(Source()); // first touch of the destination pages
  Paired(state, [&] { dst.CopyAndConvertFormat(Source()); });
}

void InPlace(benchmark::State& state, TIEPixelFormat f, TIEDitherMethod dither) {
  TIEBitmap work;
  Paired(
      state, [&] { work.ConvertToPixelFormat(f); },
      [&] {
        work.Assign(&Source());
        work.fDefaultDitherMethod = dither;
      });
}

#define TK_CONVERSIONS(X)                                                                          \
  X(ie8g, ie8g, ieThreshold)                                                                       \
  X(ie1g_threshold, ie1g, ieThreshold)                                                             \
  X(ie1g_ordered, ie1g, ieOrdered)                                                                 \
  X(ie48RGB, ie48RGB, ieThreshold)                                                                 \
  X(ie32RGB, ie32RGB, ieThreshold)

#define TK_REGISTER(name, fmt, dither)                                                             \
  BENCHMARK_CAPTURE(Convert, name, fmt, dither)->Unit(benchmark::kMillisecond)->UseManualTime();   \
  BENCHMARK_CAPTURE(InPlace, name, fmt, dither)->Unit(benchmark::kMillisecond)->UseManualTime();

BENCHMARK(BM_Assign)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_AssignFresh)->Unit(benchmark::kMillisecond)->UseManualTime();
TK_CONVERSIONS(TK_REGISTER)

// Collects every benchmark's time and ratio (the median when repeated) and prints a summary.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type != Run::RT_Iteration && r.aggregate_name != "median") continue;
      auto get = [&](const char* k) {
        auto it = r.counters.find(k);
        return it == r.counters.end() ? 0.0 : double(it->second);
      };
      fRows[r.run_name.str()] = {r.GetAdjustedRealTime(), get("memcpy_ms"), get("x_memcpy")};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintSummary() const {
    std::printf("\n6000 x 4000 ie24RGB, %lld bytes\n", static_cast<long long>(ImageBytes()));
    std::printf("%-34s %9s %11s %9s %7s\n", "operation", "ms", "memcpy ms", "x memcpy", "target");
    for (const auto& [name, row] : fRows) {
      const bool assign = name.rfind("BM_Assign/", 0) == 0;
      const bool convert = name.rfind("Convert/", 0) == 0;
      const char* target = assign ? "1.3" : convert ? "4" : "-";
      std::printf("%-34s %9.2f %11.2f %9.2f %7s\n", name.c_str(), row.ms, row.memcpyMs, row.ratio,
                  target);
    }
  }

private:
  struct TRow {
    double ms, memcpyMs, ratio;
  };
  std::map<std::string, TRow> fRows;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Source();
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
