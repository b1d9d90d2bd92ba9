// Saves one generated 6000 x 4000 photograph-like ie24RGB image with each simple writer and, in
// the same run, converts the same pixels with ImageMagick (256 colours without dithering for GIF
// and 8-bit BMP), then prints the time ratios. Also times the quantizer's NeuQuant and box split
// (palette plus the index of every pixel) against ImageMagick's "-colors 256 +dither".
//
//   simplewriters_bench [--width=W --height=H] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"
#include "imageio/neurquant.h"
#include "writers/bmpfilt.h"
#include "writers/giffilter.h"
#include "writers/ietgafil.h"
#include "writers/pcxfilter.h"
#include "writers/pnmfilt.h"

namespace {

// Defaults, replaced by --width and --height in main before the image is made.
int gWidth = 6000, gHeight = 4000;
// Built once by MakeImage before any benchmark runs, and shared by every writer and quantizer
// benchmark.
std::unique_ptr<TIEBitmap> gImage;
// gPPM is the input for every convert command; WritePPM fills it from gImage, so both sides start
// from the same pixels.
std::string gDir, gPPM;
// Mean seconds per run, keyed by job name or by "NeuQuant", "Box split", "read" and "colors"; a
// benchmark that was filtered out leaves no key, and main then skips its row.
std::map<std::string, double> gOurs, gTheirs; // seconds per run

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Smooth gradients, a few shapes and sensor-like noise.
void MakeImage() {
  gImage = std::make_unique<TIEBitmap>();
  gImage->SetLocation(ieMemory);
  gImage->Allocate(gWidth, gHeight, ie24RGB);
  uint32_t s = 12345;
  for (int y = 0; y < gHeight; ++y) {
    TRGB* p = reinterpret_cast<TRGB*>(gImage->GetScanLine(y));
    for (int x = 0; x < gWidth; ++x) {
      // Same linear congruential noise as in the reader benchmark: bits 26 to 28 minus 4 give
      // -4..3.
      s = s * 1664525u + 1013904223u;
      const int n = int((s >> 26) & 7) - 4;
      const int dx = x - gWidth / 3, dy = y - gHeight / 2;
      // With the default 4000 rows the disc has radius 1000 and centre (2000, 2000).
      const bool disc = dx * dx + dy * dy < (gHeight / 4) * (gHeight / 4);
      int r = x * 200 / gWidth + 30, g = y * 180 / gHeight + 40,
          b = (x + y) * 120 / (gWidth + gHeight) + 60;
      if (disc) {
        r = 220 - r / 3;
        g = g / 2 + 20;
        b = 90;
      }
      // Clamps each channel to 0..255 after the noise is added.
      auto cl = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      p[x] = CreateRGB(cl(r + n), cl(g + n), cl(b - n));
    }
  }
}

// Writes gImage with default parameters through our PNM writer; the abort flag is not checked
// here.
void WritePPM() {
  TIOParams p;
  TFileStream fs(gPPM, fmCreate);
  bool abort = false;
  TProgressRec pr;
  // The writer is handed a flag it can set; SaveOurs reads that flag as a failed save.
  pr.Aborting = &abort;
  PXMWriteStream(fs, *gImage, p, pr);
}

using Writer = void (*)(TStream&, TIEBitmap&, TIOParams&, TProgressRec&);

// One writer row: name is the benchmark suffix and the map key, ext is used for both output files,
// and setup adjusts fresh parameters before each save.
struct Job {
  const char* name;
  const char* ext;
  const char* imArgs; // extra ImageMagick options
  void (*setup)(TIOParams&);
  void (*write)(TStream&, TIEBitmap&, TIOParams&, TProgressRec&);
};

// Times one save per iteration, including opening and closing the file, since the stream's scope
// ends before the clock is read; setting up the parameters is left out. Stores the mean over the
// runs.
void SaveOurs(benchmark::State& state, const Job& job) {
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    TIOParams p;
    job.setup(p);
    const double t0 = Now();
    {
      TFileStream fs(gDir + "/ours." + job.ext, fmCreate);
      bool abort = false;
      TProgressRec pr;
      pr.Aborting = &abort;
      job.write(fs, *gImage, p, pr);
      if (abort) state.SkipWithError("writer failed");
    }
    total += Now() - t0;
    ++runs;
  }
  gOurs[job.name] = total / runs;
}

// Times a whole convert run from the PPM, so reading the input and process start-up are counted,
// unlike on our side.
void SaveIM(benchmark::State& state, const Job& job) {
  const std::string cmd = std::string("/usr/bin/convert '") + gPPM + "' " + job.imArgs + " '" +
                          gDir + "/im." + job.ext + "' >/dev/null 2>&1";
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const double t0 = Now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ImageMagick failed");
    total += Now() - t0;
    ++runs;
  }
  gTheirs[job.name] = total / runs;
}

// BMP 8 differs from BMP 24 only by SamplesPerPixel = 1 in setup; the ImageMagick side is asked
// for a 256-colour palette without dithering to match. Both BMP rows write the same file names,
// one after the other.
const Job kJobs[] = {
    {"PNM", "ppm", "", [](TIOParams&) {},
     [](TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& r) { PXMWriteStream(s, b, p, r); }},
    {"BMP 24", "bmp", "", [](TIOParams&) {},
     [](TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& r) {
       BMPWriteStream(s, b, p, r, false);
     }},
    {"BMP 8", "bmp", "+dither -colors 256 -type Palette",
     [](TIOParams& p) { p.SamplesPerPixel = 1; },
     [](TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& r) {
       BMPWriteStream(s, b, p, r, false);
     }},
    {"PCX", "pcx", "", [](TIOParams&) {},
     [](TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& r) { WritePcxStream(s, b, p, r); }},
    {"TGA", "tga", "-compress RLE", [](TIOParams&) {},
     [](TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& r) {
       WriteTGAStream(s, b, p, nullptr, r);
     }},
    {"GIF", "gif", "+dither -colors 256", [](TIOParams&) {},
     [](TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& r) { WriteGIFStream(s, b, p, r); }},
};

// The quantizer alone: palette and the index of every pixel.
void Quantize(benchmark::State& state, int method) {
  // The algorithm is a process-wide setting, so it is saved here and restored after the loop,
  // letting later benchmarks see the value they had before.
  const int saved = IEGlobalSettings().ColorReductionAlgorithm;
  IEGlobalSettings().ColorReductionAlgorithm = method;
  // One row of indices, reused for every row of the image.
  std::vector<uint8_t> idx(static_cast<size_t>(gWidth));
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const double t0 = Now();
    std::vector<TRGB> pal(256);
    // Building the quantizer is inside the timed part, so making the palette counts along with
    // indexing each pixel.
    TIEQuantizer q(*gImage, pal.data(), 256, 256);
    for (int y = 0; y < gHeight; ++y)
      q.GetRGBIndexRow(reinterpret_cast<const TRGB*>(gImage->GetScanLine(y)), idx.data(), gWidth);
    // Keeps the index writes from being optimised away.
    benchmark::DoNotOptimize(idx.data());
    total += Now() - t0;
    ++runs;
  }
  IEGlobalSettings().ColorReductionAlgorithm = saved;
  const double pixels = double(gWidth) * gHeight;
  // For example, 0.24 s over 6000 x 4000 = 24,000,000 pixels is 10 ns per pixel.
  state.counters["ns_per_pixel"] = total / runs / pixels * 1e9;
  // Method 0 is stored as "NeuQuant" and any other value as "Box split".
  gOurs[method == 0 ? "NeuQuant" : "Box split"] = total / runs;
}

// Decodes into the null: output, so no file is written; with empty args the run times reading
// alone, which main takes off the "colors" time.
void QuantizeIM(benchmark::State& state, const char* key, const char* args) {
  const std::string cmd =
      std::string("/usr/bin/convert '") + gPPM + "' " + args + " null: >/dev/null 2>&1";
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const double t0 = Now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ImageMagick failed");
    total += Now() - t0;
    ++runs;
  }
  gTheirs[key] = total / runs;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  // The loop starts at 0 so argv[0] stays first in rest, where benchmark::Initialize expects the
  // program name.
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--width=", 8) == 0)
      gWidth = std::atoi(argv[i] + 8);
    else if (std::strncmp(argv[i], "--height=", 9) == 0)
      gHeight = std::atoi(argv[i] + 9);
    else
      rest.push_back(argv[i]);
  }
  int rc = int(rest.size());
  char tmpl[] = "/tmp/simplewbenchXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  gDir = tmpl;
  gPPM = gDir + "/in.ppm";
  MakeImage();
  WritePPM();

  for (const Job& job : kJobs) {
    // The lambdas keep a reference to an element of the static kJobs array, which lasts for the
    // whole program. Our writers get 3 iterations, each convert run one.
    benchmark::RegisterBenchmark((std::string("ours/") + job.name).c_str(),
                                 [&job](benchmark::State& s) { SaveOurs(s, job); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("imagemagick/") + job.name).c_str(),
                                 [&job](benchmark::State& s) { SaveIM(s, job); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("quantize/NeuQuant", [](benchmark::State& s) { Quantize(s, 0); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseRealTime();
  benchmark::RegisterBenchmark("quantize/Box split", [](benchmark::State& s) { Quantize(s, 1); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseRealTime();
  benchmark::RegisterBenchmark("imagemagick/read only",
                               [](benchmark::State& s) { QuantizeIM(s, "read", ""); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      "imagemagick/-colors 256 +dither",
      [](benchmark::State& s) { QuantizeIM(s, "colors", "+dither -colors 256"); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();

  // Called after every registration; it parses the remaining flags, such as a benchmark filter.
  benchmark::Initialize(&rc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf(
      "\n%d x %d ie24RGB, seconds per save (ours: writer only; ImageMagick: convert from PPM)\n",
      gWidth, gHeight);
  std::printf("%-10s %10s %12s %8s\n", "writer", "ours", "ImageMagick", "ratio");
  for (const Job& job : kJobs)
    if (gOurs.count(job.name) && gTheirs.count(job.name))
      std::printf("%-10s %10.3f %12.3f %8.2f\n", job.name, gOurs[job.name], gTheirs[job.name],
                  gOurs[job.name] / gTheirs[job.name]);
  if (gTheirs.count("colors")) {
    // Quantizing time alone, e.g. 2.0 s with -colors minus 0.8 s read-only gives 1.2 s.
    const double im = gTheirs["colors"], imq = gTheirs["colors"] - gTheirs["read"];
    const double px = double(gWidth) * gHeight;
    for (const char* k : {"NeuQuant", "Box split"})
      if (gOurs.count(k))
        std::printf("%-10s %7.1f ns/pixel; ImageMagick -colors 256 +dither %.3f s (%.3f s without "
                    "reading): ratio %.2f (%.2f)\n",
                    k, gOurs[k] / px * 1e9, im, imq, gOurs[k] / im, gOurs[k] / imq);
  }
  std::string rm = "rm -rf '" + gDir + "'";
  // The exit status reports whether the temporary folder could be removed.
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
