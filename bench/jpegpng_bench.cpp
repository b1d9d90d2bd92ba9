// Saves one generated 6000 x 4000 photograph-like image as JPEG (quality 80, 4:2:0), PNG (level 5,
// filter none and all) and JP2 (default rate) with our writers, and encodes the same pixels with
// the peers in the same run: cjpeg -quality 80, libpng in this process and pnmtopng at the same
// level and filter, opj_compress at the same rate. Prints our time divided by the peer's.
//
// Run: <build>/bin/jpegpng_bench [--benchmark_filter=...]   (environment TK_BENCH_SIZE=WxH to
// change the image size)
#include <benchmark/benchmark.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/ieengine.h"
#include "engine/ielib.h"
#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"
#include "raw/ierawread.h"
#include "writers/iej2000.h"
#include "writers/jpegfilt.h"
#include "writers/pngfiltw.h"

namespace {

// Image size in pixels; main may replace these from TK_BENCH_SIZE before anything reads them,
// because Image() and PPMFile() capture them once in their statics.
int gW = 6000, gH = 4000;
std::string gDir;

// Built once on first call and shared by every writer and peer, so all encoders compress identical
// pixels.
TIEBitmap& Image() {
  static std::unique_ptr<TIEBitmap> b = [] {
    auto p = std::make_unique<TIEBitmap>(gW, gH, ie24RGB);
    // A fixed seed and a linear congruential step make the noise the same on every run, so file
    // sizes and times stay comparable between runs.
    uint32_t s = 12345;
    for (int y = 0; y < gH; ++y) {
      TRGB* r = reinterpret_cast<TRGB*>(p->GetScanLine(y));
      for (int x = 0; x < gW; ++x) {
        s = s * 1664525u + 1013904223u;
        // Bits 24 to 26 of the state give 0..7; subtracting 4 gives per-pixel noise in -4..3.
        const int n = int((s >> 24) & 7) - 4;
        auto cl = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
        // (x / 37 + y / 53) % 7 is 0..6, scaled by 40 / 7 to a banded offset of 0..34; for example
        // x = 74, y = 0 gives 2, so wave = 80 / 7 = 11.
        const int wave = int(40 * ((x / 37 + y / 53) % 7)) / 7;
        // Red ramps across the width (0..199), green down the height (20..219) and blue along the
        // diagonal, with the wave added to red and subtracted from blue; cl clamps each sum to
        // 0..255.
        r[x] = CreateRGB(cl(x * 200 / gW + wave + n), cl(y * 200 / gH + n + 20),
                         cl((x + y) * 120 / (gW + gH) + 60 - wave + n));
      }
    }
    return p;
  }();
  return *b;
}

// The same pixels as a binary PPM for the command-line peers, and red-first rows for libpng.
const std::string& PPMFile() {
  // Written once, on first call; Run calls it before its timed loop, so the file write is never
  // part of a peer's time.
  static std::string f = [] {
    std::string name = gDir + "/src.ppm";
    FILE* fp = std::fopen(name.c_str(), "wb");
    // Binary PPM header: magic P6, width, height and a maximum sample of 255, followed by raw
    // rows.
    std::fprintf(fp, "P6\n%d %d\n255\n", gW, gH);
    std::vector<uint8_t> row(size_t(gW) * 3);
    for (int y = 0; y < gH; ++y) {
      const uint8_t* s = Image().GetScanLine(y);
      for (int x = 0; x < gW; ++x) {
        // The scan line holds each pixel blue first; swapping bytes 0 and 2 gives the red-first
        // order that PPM expects.
        row[size_t(3 * x)] = s[3 * x + 2];
        row[size_t(3 * x + 1)] = s[3 * x + 1];
        row[size_t(3 * x + 2)] = s[3 * x];
      }
      std::fwrite(row.data(), 1, row.size(), fp);
    }
    std::fclose(fp);
    return name;
  }();
  return f;
}

// Keeps the current CameraRawEngine and passes e for the other three engine arguments, so each
// "ours" benchmark runs our writer with either the native code or the module.
void UseEngine(TIEImagingEngine e) {
  SetImagingEngines(IEGlobalSettings().CameraRawEngine, e, e, e);
}

// Times one shell command per iteration, including process start-up; a nonzero exit marks the run
// as an error, and the reporter then drops it, so no ratio is printed for that peer.
void Run(benchmark::State& st, const std::string& cmd) {
  PPMFile();
  for (auto _ : st) {
    if (std::system(cmd.c_str()) != 0) st.SkipWithError(("failed: " + cmd).c_str());
  }
}

void OurJpeg(benchmark::State& st, TIEImagingEngine e) {
  UseEngine(e);
  for (auto _ : st) {
    // The stream is created inside the loop, so opening, truncating and closing the output file
    // are timed, as they are for the peers.
    TFileStream fs(gDir + "/our.jpg", fmCreate);
    TIOParams p;
    p.JPEG_Quality = 80;
    bool abort = false;
    TProgressRec pr;
    // The writer can set the flag through this pointer to stop early; a stopped write would not be
    // a full encode, so the run is reported as an error.
    pr.Aborting = &abort;
    WriteJpegStream(fs, Image(), p, pr);
    if (abort) st.SkipWithError("aborted");
  }
}

void OurPng(benchmark::State& st, TIEImagingEngine e, TIOPNGFilter f) {
  UseEngine(e);
  for (auto _ : st) {
    TFileStream fs(gDir + "/our.png", fmCreate);
    TIOParams p;
    p.PNG_Compression = 5;
    p.PNG_Filter = f;
    bool abort = false;
    TProgressRec pr;
    pr.Aborting = &abort;
    WritePNGStream(fs, Image(), p, pr, nullptr);
    if (abort) st.SkipWithError("aborted");
  }
}

void OurJp2(benchmark::State& st, TIEImagingEngine e) {
  UseEngine(e);
  for (auto _ : st) {
    TFileStream fs(gDir + "/our.jp2", fmCreate);
    TIOParams p;
    bool abort = false;
    TProgressRec pr;
    pr.Aborting = &abort;
    // TIOParams is left at its defaults, so the rate is the writer's default; opj_compress is
    // given the matching ratio.
    J2KWriteStream(fs, Image(), p, ieJ2KFormatJP2, pr);
    if (abort) st.SkipWithError("aborted");
  }
}

// libpng in this process: red-first rows prepared outside the timing, same level and filter.
void LibPng(benchmark::State& st, int filterMask) {
  // Byte-swapped copy of the whole image made before the loop, so only libpng's encoding and file
  // writing are timed.
  std::vector<uint8_t> rgb(size_t(gW) * gH * 3);
  for (int y = 0; y < gH; ++y) {
    const uint8_t* s = Image().GetScanLine(y);
    uint8_t* d = rgb.data() + size_t(y) * gW * 3;
    for (int x = 0; x < gW; ++x)
      d[3 * x] = s[3 * x + 2], d[3 * x + 1] = s[3 * x + 1], d[3 * x + 2] = s[3 * x];
  }
  for (auto _ : st) {
    FILE* fp = std::fopen((gDir + "/peer.png").c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, fp);
    // Bit depth 8, RGB, and zero for interlace, compression and filter method: no interlacing and
    // the standard methods.
    png_set_IHDR(png, info, png_uint_32(gW), png_uint_32(gH), 8, PNG_COLOR_TYPE_RGB, 0, 0, 0);
    png_set_filter(png, 0, filterMask);
    png_set_compression_level(png, 5);
    png_write_info(png, info);
    for (int y = 0; y < gH; ++y) png_write_row(png, rgb.data() + size_t(y) * gW * 3);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> Times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
        // Names carry suffixes such as "/iterations:3/repeats:3"; cutting at "/iterations" leaves
        // "jpeg/ours_native", the key that main's ratio looks up.
        std::string name = r.benchmark_name();
        name = name.substr(0, name.find("/iterations"));
        auto it = Times.find(name);
        const double t = r.GetAdjustedRealTime();
        // Only per-repetition runs are read, not the mean or median aggregates, and the smallest
        // time is kept, so each entry is the best of the repetitions.
        if (it == Times.end() || t < it->second) Times[name] = t;
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

} // namespace

int main(int argc, char** argv) {
  // For example TK_BENCH_SIZE=1200x800 sets gW = 1200 and gH = 800; a value that does not parse
  // leaves the defaults.
  if (const char* s = std::getenv("TK_BENCH_SIZE")) std::sscanf(s, "%dx%d", &gW, &gH);
  char tmpl[] = "/tmp/tkbench-XXXXXX";
  gDir = mkdtemp(tmpl);
  const std::string ppm = gDir + "/src.ppm";
  // Each benchmark gets a fixed iteration count, and 3 repetitions when it has more than one
  // iteration, otherwise 2 (jpeg runs 3 x 3, png and jp2 1 x 2). Real time is used because the
  // peers run in child processes.
  auto reg = [](const char* name, auto fn, int iters) {
    benchmark::RegisterBenchmark(name, fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(iters)
        ->Repetitions(iters > 1 ? 3 : 2)
        ->ReportAggregatesOnly(false);
  };
  reg(
      "jpeg/ours_native", [](benchmark::State& s) { OurJpeg(s, ieenNative); }, 3);
  reg(
      "jpeg/ours_module", [](benchmark::State& s) { OurJpeg(s, ieenDLL); }, 3);
  reg(
      "jpeg/cjpeg",
      [ppm](benchmark::State& s) {
        Run(s, "cjpeg -quality 80 -outfile " + gDir + "/peer.jpg " + ppm);
      },
      3);
  reg(
      "png_none/ours_native", [](benchmark::State& s) { OurPng(s, ieenNative, ioPNG_FILTER_NONE); },
      1);
  reg(
      "png_none/ours_module", [](benchmark::State& s) { OurPng(s, ieenDLL, ioPNG_FILTER_NONE); },
      1);
  reg(
      "png_none/libpng", [](benchmark::State& s) { LibPng(s, PNG_FILTER_NONE); }, 1);
  reg(
      "png_none/pnmtopng",
      [ppm](benchmark::State& s) {
        Run(s, "pnmtopng -force -nofilter -compression=5 " + ppm + " > " + gDir + "/peer2.png");
      },
      1);
  reg(
      "png_all/ours_native", [](benchmark::State& s) { OurPng(s, ieenNative, ioPNG_FILTER_ALL); },
      1);
  reg(
      "png_all/ours_module", [](benchmark::State& s) { OurPng(s, ieenDLL, ioPNG_FILTER_ALL); }, 1);
  reg(
      "png_all/libpng", [](benchmark::State& s) { LibPng(s, PNG_ALL_FILTERS); }, 1);
  reg(
      "png_all/pnmtopng",
      [ppm](benchmark::State& s) {
        Run(s, "pnmtopng -force -compression=5 " + ppm + " > " + gDir + "/peer2.png");
      },
      1);
  reg(
      "jp2/ours_native", [](benchmark::State& s) { OurJp2(s, ieenNative); }, 1);
  reg(
      "jp2/ours_module", [](benchmark::State& s) { OurJp2(s, ieenDLL); }, 1);
  // Default rate 0.95 of the uncompressed size: compression ratio 1 / 0.95.
  reg(
      "jp2/opj_compress",
      [ppm](benchmark::State& s) {
        Run(s,
            "opj_compress -i " + ppm + " -o " + gDir + "/peer.jp2 -r 1.0526315789 >/dev/null 2>&1");
      },
      1);

  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  // Builds the image before any run; otherwise its generation would fall inside the first timed
  // iteration of the first benchmark that touches it.
  Image();
  benchmark::RunSpecifiedBenchmarks(&rep);

  // Pairs missing from Times (filtered out or errored) print nothing; for example 330 ms over 300
  // ms gives 1.100, which is still "met" because the test is <=.
  auto ratio = [&](const std::string& ours, const std::string& peer, double target) {
    auto a = rep.Times.find(ours), b = rep.Times.find(peer);
    if (a == rep.Times.end() || b == rep.Times.end()) return;
    const double r = a->second / b->second;
    std::printf("%-22s / %-20s = %.3f  (target %.2f: %s)\n", ours.c_str(), peer.c_str(), r, target,
                r <= target ? "met" : "MISSED");
  };
  std::printf("\nImage %d x %d, best of repetitions, real time\n", gW, gH);
  ratio("jpeg/ours_native", "jpeg/cjpeg", 1.10);
  ratio("jpeg/ours_module", "jpeg/cjpeg", 1.10);
  ratio("png_none/ours_native", "png_none/libpng", 1.10);
  ratio("png_none/ours_module", "png_none/libpng", 1.10);
  ratio("png_none/ours_native", "png_none/pnmtopng", 1.10);
  ratio("png_all/ours_native", "png_all/libpng", 1.10);
  ratio("png_all/ours_module", "png_all/libpng", 1.10);
  ratio("png_all/ours_native", "png_all/pnmtopng", 1.10);
  ratio("jp2/ours_native", "jp2/opj_compress", 1.20);
  ratio("jp2/ours_module", "jp2/opj_compress", 1.20);
  // The temporary folder holds the source PPM and every output file; a failed removal makes the
  // program exit with 1.
  std::string cleanup = "rm -rf " + gDir;
  if (std::system(cleanup.c_str()) != 0) return 1;
  return 0;
}
