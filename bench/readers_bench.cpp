// Decodes files of every readable raster format with our readers and with ImageMagick in the same
// run, and prints the time ratios. The files are written by ImageMagick from one generated
// photograph-like picture. ImageMagick runs as a process, so its start-up (measured on a 1 x 1
// file of the same format) is taken off its time; both sides are measured in processor time
// (ours: this process, threads included; theirs: the child's user + system time) and in wall
// time.
//
//   readers_bench [--width=W --height=H --runs=N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "component/imageio.h"

namespace {

// Defaults, replaced by --width, --height and --runs in main; main keeps gRuns at 1 or more, so
// each timing loop runs at least once and the 1e30 starting values are always replaced.
int gWidth = 3000, gHeight = 2000, gRuns = 3;
// Folder made by mkdtemp in main; every generated and converted file goes under it, and it is
// removed at the end.
std::string gDir;

// Monotonic clock in seconds; only differences are used, so its epoch does not matter.
double Wall() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// Processor time of the whole process, summed over all its threads, so a decoder using several
// threads can show more processor time than wall time.
double Cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec * 1e-9;
}
// User plus system time of waited-for children, summed since the start; std::system waits for its
// child, so the difference taken around one call is that convert run's time.
double ChildCpu() {
  rusage r{};
  getrusage(RUSAGE_CHILDREN, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         (r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

// Writes a binary P6 PPM with maxval 255: red, green and blue ramps, a disc of radius H / 4
// centred at (W / 3, H / 2), and noise from a fixed-seed generator, so every run writes the same
// bytes. For the 1 x 1 file H / 4 is 0, so the disc test is never true and the pixel is (30, 40,
// 60) plus noise.
void WriteSource(const std::string& File, int W, int H) {
  std::string head = "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
  std::vector<uint8_t> d(head.begin(), head.end());
  d.reserve(d.size() + size_t(W) * H * 3);
  uint32_t s = 12345;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // Linear congruential step; unsigned arithmetic wraps modulo 2^32. Bits 26 to 28 give 0..7,
      // so n lies in -4..3.
      s = s * 1664525u + 1013904223u;
      const int n = int((s >> 26) & 7) - 4;
      const int dx = x - W / 3, dy = y - H / 2;
      const bool disc = dx * dx + dy * dy < (H / 4) * (H / 4);
      // With W = 3000, the pixel at x = 1500 gets r = 1500 * 200 / 3000 + 30 = 130.
      int r = x * 200 / W + 30, g = y * 180 / H + 40, b = (x + y) * 120 / (W + H) + 60;
      // Inside the disc that r = 130 becomes 220 - 43 = 177.
      if (disc) r = 220 - r / 3, g = g / 2 + 20, b = 90;
      auto cl = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
      // Noise is added to red and green and taken from blue, then each channel is clamped to
      // 0..255.
      d.insert(d.end(), {cl(r + n), cl(g + n), cl(b - n)});
    }
  FILE* f = std::fopen(File.c_str(), "wb");
  if (!f) std::exit(1);
  std::fwrite(d.data(), 1, d.size(), f);
  std::fclose(f);
}

struct TTimes {
  double wall = 1e30, cpu = 1e30;
};

// Decodes the file gRuns times, each with a new TImageIO, and keeps the smallest wall and
// processor times; a failed load ends the program with status 1.
TTimes Ours(const std::string& File) {
  TTimes t;
  for (int i = 0; i < gRuns; ++i) {
    TImageIO io;
    const double w0 = Wall(), c0 = Cpu();
    if (!io.LoadFromFile(File, true)) {
      std::fprintf(stderr, "cannot load %s\n", File.c_str());
      std::exit(1);
    }
    t.wall = std::min(t.wall, Wall() - w0);
    t.cpu = std::min(t.cpu, Cpu() - c0);
  }
  return t;
}

// Decodes through convert into the null: output, so no file is written. The time includes process
// start-up, which main removes by timing the 1 x 1 file of the same format.
TTimes Theirs(const std::string& File) {
  const std::string cmd = "/usr/bin/convert '" + File + "' null: >/dev/null 2>&1";
  TTimes t;
  for (int i = 0; i < gRuns; ++i) {
    const double w0 = Wall(), c0 = ChildCpu();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "ImageMagick cannot read %s\n", File.c_str());
      std::exit(1);
    }
    t.wall = std::min(t.wall, Wall() - w0);
    t.cpu = std::min(t.cpu, ChildCpu() - c0);
  }
  return t;
}

struct TJob {
  const char* Name;
  const char* Ext;
  const char* Args; // ImageMagick options when writing the file
};

// Args is pasted right before the quoted output name, so rows that set options end with a space,
// while a bare prefix such as "bmp3:" joins the name as one shell word. Both BMP rows share an
// extension; the index n in main keeps their files apart.
const TJob kJobs[] = {
    {"BMP 24", "bmp", "bmp3:"},
    {"BMP 8 RLE", "bmp", "-colors 256 -type palette -compress RLE bmp3:"},
    {"PPM", "ppm", ""},
    {"PGM plain", "pgm", "-colorspace gray -compress none "},
    {"Targa RLE", "tga", "-compress RLE "},
    {"PCX 24", "pcx", ""},
    {"GIF", "gif", "+dither -colors 256 "},
    {"JP2 lossless", "jp2", ""},
    {"J2K lossy 1:20", "j2k", "-define jp2:rate=0.05 "},
};

} // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // atoi gives 0 for text that is not a number; arguments matching no prefix are ignored.
    if (std::strncmp(argv[i], "--width=", 8) == 0) gWidth = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--height=", 9) == 0) gHeight = std::atoi(argv[i] + 9);
    if (std::strncmp(argv[i], "--runs=", 7) == 0) gRuns = std::max(1, std::atoi(argv[i] + 7));
  }
  char tmpl[] = "/tmp/readersbenchXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  gDir = tmpl;
  const std::string src = gDir + "/src.ppm", tiny = gDir + "/tiny.ppm";
  WriteSource(src, gWidth, gHeight);
  WriteSource(tiny, 1, 1);
  std::printf("%d x %d, best of %d runs; ratio = ours / ImageMagick (below 1: we are faster)\n",
              gWidth, gHeight, gRuns);
  std::printf("%-16s %10s %10s %10s %8s %10s %10s %8s\n", "format", "ours ms", "IM ms", "IM-start",
              "wall", "ours cpu", "IM cpu", "cpu");
  int n = 0;
  for (const TJob& j : kJobs) {
    const std::string file = gDir + "/f" + std::to_string(n) + "." + j.Ext;
    const std::string one = gDir + "/t" + std::to_string(n++) + "." + j.Ext;
    // The source and the 1 x 1 file are written with the same options, so the start-up baseline
    // reads the same format.
    for (const auto& [in, out] : {std::pair{src, file}, std::pair{tiny, one}}) {
      const std::string cmd = "/usr/bin/convert '" + in + "' " + j.Args + "'" + out + "'";
      if (std::system(cmd.c_str()) != 0) return 1;
    }
    const TTimes o = Ours(file), t = Theirs(file), start = Theirs(one);
    // Start-up is taken off and the result kept at 1 microsecond or more, so the divisor is never
    // zero or negative. Example: t.wall 0.250 s and start.wall 0.040 s give tw = 0.210 s; ours at
    // 0.105 s prints a wall ratio of 0.50.
    const double tw = std::max(1e-6, t.wall - start.wall), tc = std::max(1e-6, t.cpu - start.cpu);
    std::printf("%-16s %10.1f %10.1f %10.1f %8.2f %10.1f %10.1f %8.2f\n", j.Name, o.wall * 1e3,
                t.wall * 1e3, tw * 1e3, o.wall / tw, o.cpu * 1e3, tc * 1e3, o.cpu / tc);
  }
  // The exit status of the removal is ignored.
  std::system(("rm -rf '" + gDir + "'").c_str());
  return 0;
}
