// Helpers of the JPEG, PNG and JPEG 2000 writer tests: engine switching (module present or
// absent), image builders, writing into memory, and decoding with independent readers (djpeg,
// libpng, opj_decompress) and a small chunk/marker walker.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ieengine.h"
#include "engine/ielib.h"
#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"
#include "raw/ierawread.h"
#include "tktest.h"

namespace jp {

// Selects the engine of the three writers. ieenDLL loads the module from the build's bin folder;
// ieenNative points the loader at an empty folder, so the module is absent.
class EngineScope {
public:
  // Sets the codec path before the library reset, and chooses engines only after the reset. The
  // camera raw engine is passed back unchanged, so only the three writer engines follow E.
  explicit EngineScope(TIEImagingEngine E, bool ModulePresent = true) {
    auto& gs = IEGlobalSettings();
    fOldPath = gs.CodecLibraryPath;
    gs.CodecLibraryPath = ModulePresent ? tktest::BinaryDir() + "/bin" : fEmpty.Path();
    IELibReset();
    SetImagingEngines(gs.CameraRawEngine, E, E, E);
  }
  // Restores the saved path and resets again. It then sets the writer engines to ieenAuto, not to
  // whatever they were before the scope.
  ~EngineScope() {
    IEGlobalSettings().CodecLibraryPath = fOldPath;
    IELibReset();
    SetImagingEngines(IEGlobalSettings().CameraRawEngine, ieenAuto, ieenAuto, ieenAuto);
  }

private:
  // The empty folder exists for the scope's whole life, even when the module is present. As a
  // member it is destroyed only after the destructor body has put the old path back.
  tktest::TempDir fEmpty;
  std::string fOldPath;
};

// Gives parameterised tests the suffix Module for ieenDLL and Native for any other engine.
inline std::string EngineName(const testing::TestParamInfo<TIEImagingEngine>& i) {
  return i.param == ieenDLL ? "Module" : "Native";
}

// Calls f once per pixel, row by row, and writes the result through the scan line viewed as TRGB.
// The caller owns the returned bitmap.
inline std::unique_ptr<TIEBitmap> Make24(int w, int h, const std::function<TRGB(int, int)>& f) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    TRGB* p = reinterpret_cast<TRGB*>(b->GetScanLine(y));
    for (int x = 0; x < w; ++x) p[x] = f(x, y);
  }
  return b;
}

// Smooth, photograph-like content with distinct red, green and blue ramps (a channel swap shows).
inline std::unique_ptr<TIEBitmap> MakePhoto(int w, int h) {
  // The max(…, 1) guards keep a width or height of one from dividing by zero. Red runs 40 to 240
  // across, green 30 to 210 down, and blue 220 to 60 along the diagonal. For example, with w=5,
  // x=4 gives 40+800/4 = 240.
  return Make24(w, h, [&](int x, int y) {
    return CreateRGB(uint8_t(40 + x * 200 / std::max(w - 1, 1)),
                     uint8_t(30 + y * 180 / std::max(h - 1, 1)),
                     uint8_t(220 - (x + y) * 160 / std::max(w + h - 2, 1)));
  });
}

// Holds the result of one write into memory. LastProgress stays -1 and ProgressCalls stays 0 when
// the writer never reports progress.
struct Saved {
  std::vector<uint8_t> Bytes;
  bool Aborted = false;
  int LastProgress = -1;
  int ProgressCalls = 0;
};

// The writer gets a fresh memory stream and a progress record whose Aborting points at a local
// flag. The bytes and the flag's final value are collected only after the writer returns.
inline Saved Save(const std::function<void(TStream&, TProgressRec&)>& Writer) {
  Saved r;
  TMemoryStream ms;
  bool abort = false;
  TProgressRec pr;
  pr.Aborting = &abort;
  pr.OnProgress = [&](void*, int per) {
    r.LastProgress = per;
    ++r.ProgressCalls;
  };
  Writer(ms, pr);
  r.Bytes = ms.Data();
  r.Aborted = abort;
  return r;
}

// ---- Pixels read back ---------------------------------------------------------------------------

struct Raster {
  // An empty raster (W of 0, no samples) is how the readers and decoders below report failure.
  int W = 0, H = 0, Channels = 0, MaxVal = 255;
  std::vector<uint32_t> S; // samples, row by row, channel by channel
  uint32_t At(int x, int y, int c) const { return S[(size_t(y) * W + x) * Channels + c]; }
};

inline Raster ReadPNM(const std::string& File) {
  Raster r;
  std::ifstream f(File, std::ios::binary);
  std::string magic;
  f >> magic;
  // Skips whitespace and whole '#' comment lines before each header number.
  auto next = [&f]() {
    int v;
    while (true) {
      f >> std::ws;
      if (f.peek() == '#') {
        std::string line;
        std::getline(f, line);
        continue;
      }
      f >> v;
      return v;
    }
  };
  // Only binary grey (P5) and binary colour (P6) are read; any other magic gives the empty raster.
  if (magic != "P5" && magic != "P6") return r;
  r.Channels = magic == "P6" ? 3 : 1;
  r.W = next();
  r.H = next();
  r.MaxVal = next();
  // Consumes the single whitespace byte after the maximum value, which would otherwise be read as
  // the first sample.
  f.get();
  const size_t n = size_t(r.W) * r.H * r.Channels;
  r.S.resize(n);
  for (size_t i = 0; i < n; ++i) {
    int hi = f.get();
    // A maximum above 255 means two bytes per sample, high byte first: bytes 0x12 0x34 give
    // 0x1234.
    r.S[i] = r.MaxVal > 255 ? (uint32_t(hi) << 8) | uint32_t(f.get()) : uint32_t(hi);
  }
  // A short file or unreadable data throws away everything read so far.
  if (!f) r = Raster{};
  return r;
}

// PSNR of an 8-bit RGB or grey raster against a 24-bit image (grey compares against the pixel's
// luminance).
inline double PSNR(const Raster& r, TIEBitmap& src) {
  // A size mismatch scores 0.
  if (r.W != src.Width() || r.H != src.Height()) return 0;
  double se = 0;
  size_t n = 0;
  for (int y = 0; y < r.H; ++y) {
    const TRGB* p = reinterpret_cast<const TRGB*>(src.GetScanLine(y));
    for (int x = 0; x < r.W; ++x) {
      if (r.Channels == 3) {
        const double d[3] = {double(r.At(x, y, 0)) - p[x].r, double(r.At(x, y, 1)) - p[x].g,
                             double(r.At(x, y, 2)) - p[x].b};
        for (double v : d) se += v * v, ++n;
      } else {
        const double l = 0.299 * p[x].r + 0.587 * p[x].g + 0.114 * p[x].b;
        const double d = double(r.At(x, y, 0)) - l;
        se += d * d, ++n;
      }
    }
  }
  // Zero error returns 99 instead of dividing by zero below.
  if (se == 0) return 99;
  // The error is averaged per sample. For example, a mean squared error of 6.5 gives
  // 10·log10(65025/6.5) ≈ 40 dB. MaxVal is not consulted, so samples are taken as 8-bit.
  return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

// Decodes a JPEG with djpeg.
inline Raster DjpegDecode(const std::vector<uint8_t>& Bytes) {
  // The temporary folder and its files live only for this call, and the PNM is parsed before the
  // folder goes away.
  tktest::TempDir d;
  tktest::WriteFileBytes(d.File("a.jpg"), Bytes);
  if (tktest::RunCommand("djpeg -pnm -outfile " + d.File("a.pnm") + " " + d.File("a.jpg") +
                         " 2>/dev/null") != 0)
    return {};
  return ReadPNM(d.File("a.pnm"));
}

// Decodes a JP2 or J2K file with opj_decompress (to PNM; alpha is not part of the output).
inline Raster OpjDecode(const std::vector<uint8_t>& Bytes, bool J2K, bool Grey) {
  tktest::TempDir d;
  // The file names carry the choices: .j2k or .jp2 for the input, .pgm or .ppm for the output.
  const std::string in = d.File(J2K ? "a.j2k" : "a.jp2");
  const std::string out = d.File(Grey ? "a.pgm" : "a.ppm");
  tktest::WriteFileBytes(in, Bytes);
  if (tktest::RunCommand("opj_decompress -quiet -i " + in + " -o " + out + " >/dev/null 2>&1") != 0)
    return {};
  return ReadPNM(out);
}

// Decodes a PNG with libpng, expanding palettes, low depths and tRNS; samples keep 8 or 16 bits.
struct PngDecoded {
  Raster R;
  int Depth = 0, ColorType = -1, Interlace = -1;
};
inline PngDecoded PngDecode(const std::vector<uint8_t>& Bytes) {
  PngDecoded out;
  struct Src {
    const std::vector<uint8_t>* B;
    size_t Pos;
  } src{&Bytes, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Any libpng error, including the "short" one raised by the reader below, jumps back here. The
  // structures are then freed and an empty result is returned.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return PngDecoded{};
  }
  // Serves bytes from the vector in order. A request past its end raises a libpng error instead of
  // copying.
  png_set_read_fn(png, &src, [](png_structp p, png_bytep d, size_t n) {
    auto* s = static_cast<Src*>(png_get_io_ptr(p));
    if (s->Pos + n > s->B->size()) png_error(p, "short");
    std::memcpy(d, s->B->data() + s->Pos, n);
    s->Pos += n;
  });
  png_read_info(png, info);
  // Depth, colour type and interlace are read before any transform, so they describe the file
  // rather than the expanded samples.
  out.Depth = png_get_bit_depth(png, info);
  out.ColorType = png_get_color_type(png, info);
  out.Interlace = png_get_interlace_type(png, info);
  // Expansion turns a palette into RGB, grey below 8 bits into 8 bits, and a tRNS chunk into an
  // alpha channel. Interlace handling makes png_read_image return whole rows after all passes.
  png_set_expand(png);
  png_set_interlace_handling(png);
  // Must come after the transform calls, so that the channels, depth and row bytes read next
  // describe the transformed rows.
  png_read_update_info(png, info);
  const int w = int(png_get_image_width(png, info)), h = int(png_get_image_height(png, info));
  const int ch = png_get_channels(png, info), bd = png_get_bit_depth(png, info);
  // A single buffer holds every row, and rows points into it.
  std::vector<uint8_t> img(png_get_rowbytes(png, info) * size_t(h));
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  for (int y = 0; y < h; ++y)
    rows[size_t(y)] = img.data() + png_get_rowbytes(png, info) * size_t(y);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  out.R.W = w;
  out.R.H = h;
  out.R.Channels = ch;
  out.R.MaxVal = bd == 16 ? 65535 : 255;
  out.R.S.resize(size_t(w) * h * ch);
  // 16-bit samples are stored big-endian, so each pair of bytes is joined high byte first.
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w * ch; ++i)
      out.R.S[size_t(y) * w * ch + i] =
          bd == 16 ? (uint32_t(rows[size_t(y)][2 * i]) << 8) | rows[size_t(y)][2 * i + 1]
                   : rows[size_t(y)][i];
  return out;
}

// ---- Structure walkers --------------------------------------------------------------------------

struct Chunk {
  // Type holds the four type characters; Data excludes the length and the CRC.
  std::string Type;
  std::vector<uint8_t> Data;
};
// Starts after the 8-byte signature, which is not checked. Each chunk takes 12 bytes plus its data
// (length, type, CRC), so an IHDR with 13 data bytes moves p by 25. Walking stops at the first
// chunk whose declared length runs past the end, and CRCs are not checked.
inline std::vector<Chunk> PngChunks(const std::vector<uint8_t>& B) {
  std::vector<Chunk> out;
  size_t p = 8;
  while (p + 12 <= B.size()) {
    const uint32_t len =
        (uint32_t(B[p]) << 24) | (uint32_t(B[p + 1]) << 16) | (uint32_t(B[p + 2]) << 8) | B[p + 3];
    if (p + 12 + len > B.size()) break;
    out.push_back({std::string(B.begin() + long(p + 4), B.begin() + long(p + 8)),
                   std::vector<uint8_t>(B.begin() + long(p + 8), B.begin() + long(p + 8 + len))});
    p += 12 + len;
  }
  return out;
}
// The caller must make sure p+4 does not exceed the size.
inline uint32_t BE32(const std::vector<uint8_t>& d, size_t p) {
  return (uint32_t(d[p]) << 24) | (uint32_t(d[p + 1]) << 16) | (uint32_t(d[p + 2]) << 8) | d[p + 3];
}

// JPEG markers up to the first SOS: code and data (without the length field).
struct Marker {
  uint8_t Code;
  std::vector<uint8_t> Data;
};
// Starts after the 2-byte SOI. The length field counts itself, so an APP0 of length 16 gives 14
// data bytes and moves p by 18. Walking stops at a byte other than 0xFF, or at a length below 2 or
// past the end. The SOS segment is kept, then walking ends.
inline std::vector<Marker> JpegMarkers(const std::vector<uint8_t>& B) {
  std::vector<Marker> out;
  size_t p = 2;
  while (p + 4 <= B.size() && B[p] == 0xFF) {
    const uint8_t code = B[p + 1];
    const size_t len = (size_t(B[p + 2]) << 8) | B[p + 3];
    if (p + 2 + len > B.size() || len < 2) break;
    out.push_back(
        {code, std::vector<uint8_t>(B.begin() + long(p + 4), B.begin() + long(p + 2 + len))});
    if (code == 0xDA) break;
    p += 2 + len;
  }
  return out;
}

// Compares the bytes of s with the start of d; a d shorter than s gives false.
inline bool StartsWith(const std::vector<uint8_t>& d, const std::string& s) {
  return d.size() >= s.size() && std::memcmp(d.data(), s.data(), s.size()) == 0;
}

} // namespace jp
