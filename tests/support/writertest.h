// Helpers of the writer tests: image builders, writing into memory, little-endian readers, the
// independent readers our files are decoded with (libtiff, libpng, djpeg, opj_decompress,
// ImageMagick, netpbm), small structure walkers, and one round trip through the format table.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "component/imageio.h"
#include "engine/ieengine.h"
#include "engine/ielib.h"
#include "imageio/iebitmap.h"
#include "imageio/iefformat.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"
#include "raw/ierawread.h"
#include "tktest.h"

namespace wt {

// ---- Images and saving ----------------------------------------------------------------------

inline std::unique_ptr<TIEBitmap> Make24(int w, int h, const std::function<TRGB(int, int)>& f) {
  auto b = std::make_unique<TIEBitmap>();
  b->Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    TRGB* p = reinterpret_cast<TRGB*>(b->GetScanLine(y));
    for (int x = 0; x < w; ++x) p[x] = f(x, y);
  }
  return b;
}

// A photograph-like image: smooth gradients with a little deterministic noise.
inline std::unique_ptr<TIEBitmap> MakePhoto(int w, int h, uint32_t seed = 1) {
  uint32_t s = seed;
  return Make24(w, h, [&](int x, int y) {
    s = s * 1664525u + 1013904223u;
    const int n = int((s >> 24) & 15) - 8;
    auto cl = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    return CreateRGB(cl(x * 255 / std::max(w - 1, 1) + n), cl(y * 255 / std::max(h - 1, 1) - n),
                     cl(((x + y) * 128) / std::max(w + h - 2, 1) + 64 + n));
  });
}

// An image of exactly k distinct colours (k <= 4096), each pixel chosen by a hash of its position.
inline std::unique_ptr<TIEBitmap> MakeKColors(int w, int h, int k) {
  return Make24(w, h, [&](int x, int y) {
    const int i =
        int((uint32_t(x) * 7919u + uint32_t(y) * 104729u + uint32_t(x * y)) % uint32_t(k));
    return CreateRGB(uint8_t(i * 37), uint8_t(i * 91 + 13), uint8_t(i * 53 + (i >> 8) * 17));
  });
}

// Top-down R, G, B bytes of an image (any format, through GetPixels).
inline std::vector<uint8_t> RGBOf(TIEBitmap& b) {
  std::vector<uint8_t> v;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixels(x, y);
      v.insert(v.end(), {c.r, c.g, c.b});
    }
  return v;
}

// The images the palette writers' reader tests share: a photograph, 200, 16 and 2 colours, and a
// one-bit image (its width not a multiple of 8).
struct SampleImages {
  std::unique_ptr<TIEBitmap> Photo = MakePhoto(33, 17), C200 = MakeKColors(33, 17, 200),
                             C16 = MakeKColors(31, 9, 16), C2 = MakeKColors(13, 5, 2);
  TIEBitmap Bits{35, 7, ie1g};
  SampleImages() { Bits.CopyAndConvertFormat(*MakePhoto(35, 7)); }
};

struct Decoded {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Pixels; // R, G, B (and A with alpha) per pixel, top-down
};

inline bool HaveIM() {
  return tktest::HaveProgram("/usr/bin/convert") && tktest::HaveProgram("/usr/bin/identify");
}

// Decodes a file with ImageMagick into 8-bit RGB (or RGBA) bytes. Fmt names the file format
// prefix when the extension is not enough (e.g. "tga:").
inline bool DecodeIM(const std::string& path, Decoded& d, bool alpha = false,
                     const std::string& fmt = "") {
  std::string dims;
  if (tktest::RunCommand("/usr/bin/identify -format '%w %h\\n' '" + fmt + path + "' 2>/dev/null",
                         &dims) != 0)
    return false;
  std::istringstream is(dims);
  is >> d.Width >> d.Height;
  d.Pixels.clear();
  const std::string cmd = "/usr/bin/convert '" + fmt + path + "' -depth 8 " +
                          (alpha ? "rgba:-" : "rgb:-") + " 2>/dev/null";
  std::string out;
  if (tktest::RunCommand(cmd, &out) != 0) return false;
  d.Pixels.assign(out.begin(), out.end());
  return d.Pixels.size() == size_t(d.Width) * d.Height * (alpha ? 4 : 3);
}

// Decodes the binary P6 (8-bit) output of a netpbm command.
inline bool DecodePPMCommand(const std::string& cmd, Decoded& d) {
  std::string out;
  if (tktest::RunCommand(cmd + " 2>/dev/null", &out) != 0) return false;
  std::istringstream is(out);
  std::string magic;
  int maxv = 0;
  is >> magic >> d.Width >> d.Height >> maxv;
  if (magic != "P6" || maxv != 255) return false;
  is.get();
  const size_t n = size_t(d.Width) * d.Height * 3;
  d.Pixels.resize(n);
  is.read(reinterpret_cast<char*>(d.Pixels.data()), std::streamsize(n));
  return size_t(is.gcount()) == n;
}

inline std::string WriteTemp(const tktest::TempDir& dir, const std::string& name,
                             const std::vector<uint8_t>& bytes) {
  const std::string p = dir.File(name);
  tktest::WriteFileBytes(p, bytes);
  return p;
}

struct Saved {
  std::vector<uint8_t> Bytes;
  bool Aborted = false;
  int LastProgress = -1;
  int ProgressCalls = 0;
};

// Runs a writer on a fresh memory stream with a progress record whose abort flag and progress
// calls are returned.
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

// Selects the engine of the three writers. ieenDLL loads the module from the build's bin folder;
// ieenNative points the loader at an empty folder, so the module is absent.
class EngineScope {
public:
  explicit EngineScope(TIEImagingEngine E, bool ModulePresent = true) {
    auto& gs = IEGlobalSettings();
    fOldPath = gs.CodecLibraryPath;
    gs.CodecLibraryPath = ModulePresent ? tktest::BinaryDir() + "/bin" : fEmpty.Path();
    IELibReset();
    SetImagingEngines(gs.CameraRawEngine, E, E, E);
  }
  ~EngineScope() {
    IEGlobalSettings().CodecLibraryPath = fOldPath;
    IELibReset();
    SetImagingEngines(IEGlobalSettings().CameraRawEngine, ieenAuto, ieenAuto, ieenAuto);
  }

private:
  tktest::TempDir fEmpty;
  std::string fOldPath;
};

inline std::string EngineName(const testing::TestParamInfo<TIEImagingEngine>& i) {
  return i.param == ieenDLL ? "Module" : "Native";
}

// Smooth, photograph-like content with distinct red, green and blue ramps (a channel swap shows).
inline std::unique_ptr<TIEBitmap> MakeSmoothPhoto(int w, int h) {
  return Make24(w, h, [&](int x, int y) {
    return CreateRGB(uint8_t(40 + x * 200 / std::max(w - 1, 1)),
                     uint8_t(30 + y * 180 / std::max(h - 1, 1)),
                     uint8_t(220 - (x + y) * 160 / std::max(w + h - 2, 1)));
  });
}

// ---- Pixels read back ---------------------------------------------------------------------------

struct Raster {
  int W = 0, H = 0, Channels = 0, MaxVal = 255;
  std::vector<uint32_t> S; // samples, row by row, channel by channel
  uint32_t At(int x, int y, int c) const { return S[(size_t(y) * W + x) * Channels + c]; }
};

inline Raster ReadPNM(const std::string& File) {
  Raster r;
  std::ifstream f(File, std::ios::binary);
  std::string magic;
  f >> magic;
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
  if (magic != "P5" && magic != "P6") return r;
  r.Channels = magic == "P6" ? 3 : 1;
  r.W = next();
  r.H = next();
  r.MaxVal = next();
  f.get();
  const size_t n = size_t(r.W) * r.H * r.Channels;
  r.S.resize(n);
  for (size_t i = 0; i < n; ++i) {
    int hi = f.get();
    r.S[i] = r.MaxVal > 255 ? (uint32_t(hi) << 8) | uint32_t(f.get()) : uint32_t(hi);
  }
  if (!f) r = Raster{};
  return r;
}

// PSNR of an 8-bit RGB or grey raster against a 24-bit image (grey compares against the pixel's
// luminance).
inline double PSNR(const Raster& r, TIEBitmap& src) {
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
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

// Decodes a JPEG with djpeg.
inline Raster DjpegDecode(const std::vector<uint8_t>& Bytes) {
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
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return PngDecoded{};
  }
  png_set_read_fn(png, &src, [](png_structp p, png_bytep d, size_t n) {
    auto* s = static_cast<Src*>(png_get_io_ptr(p));
    if (s->Pos + n > s->B->size()) png_error(p, "short");
    std::memcpy(d, s->B->data() + s->Pos, n);
    s->Pos += n;
  });
  png_read_info(png, info);
  out.Depth = png_get_bit_depth(png, info);
  out.ColorType = png_get_color_type(png, info);
  out.Interlace = png_get_interlace_type(png, info);
  png_set_expand(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int w = int(png_get_image_width(png, info)), h = int(png_get_image_height(png, info));
  const int ch = png_get_channels(png, info), bd = png_get_bit_depth(png, info);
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
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w * ch; ++i)
      out.R.S[size_t(y) * w * ch + i] =
          bd == 16 ? (uint32_t(rows[size_t(y)][2 * i]) << 8) | rows[size_t(y)][2 * i + 1]
                   : rows[size_t(y)][i];
  return out;
}

// ---- Structure walkers --------------------------------------------------------------------------

struct Chunk {
  std::string Type;
  std::vector<uint8_t> Data;
};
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
inline uint32_t BE32(const std::vector<uint8_t>& d, size_t p) {
  return (uint32_t(d[p]) << 24) | (uint32_t(d[p + 1]) << 16) | (uint32_t(d[p + 2]) << 8) | d[p + 3];
}

// JPEG markers up to the first SOS: code and data (without the length field).
struct Marker {
  uint8_t Code;
  std::vector<uint8_t> Data;
};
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

inline bool StartsWith(const std::vector<uint8_t>& d, const std::string& s) {
  return d.size() >= s.size() && std::memcmp(d.data(), s.data(), s.size()) == 0;
}

// ---- TIFF ---------------------------------------------------------------------------------------

inline std::string& LastTiffError() {
  static std::string e;
  return e;
}
inline void TiffErrorHandler(const char* module, const char* fmt, va_list ap) {
  char buf[1024];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  LastTiffError() += std::string(module ? module : "") + ": " + buf + "\n";
}
inline void InstallHandlers() {
  TIFFSetErrorHandler(TiffErrorHandler);
  TIFFSetWarningHandler(nullptr);
}

struct TiffImage {
  bool ok = false;
  uint32_t w = 0, h = 0, rowsPerStrip = 0;
  uint16_t spp = 0, bps = 0, photometric = 0, compression = 0, fillorder = 1, predictor = 1,
           sampleformat = 1;
  uint32_t strips = 0;
  std::vector<uint32_t> stripBytes;
  int64_t scanline = 0;
  std::vector<uint8_t> data; // decoded rows, scanline bytes each
  std::vector<uint16_t> cmap[3];
  std::string error;
  const uint8_t* Row(uint32_t y) const { return data.data() + int64_t(y) * scanline; }
};

// Opens the file with libtiff, goes to directory Dir and decodes every strip.
inline TiffImage ReadTiff(const std::string& File, int Dir = 0) {
  InstallHandlers();
  LastTiffError().clear();
  TiffImage r;
  TIFF* t = TIFFOpen(File.c_str(), "r");
  if (!t) {
    r.error = "open failed: " + LastTiffError();
    return r;
  }
  if (Dir > 0 && !TIFFSetDirectory(t, tdir_t(Dir))) {
    r.error = "no directory";
    TIFFClose(t);
    return r;
  }
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &r.w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &r.h);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &r.spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &r.bps);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &r.photometric);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &r.compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &r.fillorder);
  if (r.compression == COMPRESSION_LZW || r.compression == COMPRESSION_ADOBE_DEFLATE ||
      r.compression == COMPRESSION_DEFLATE)
    TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &r.predictor);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &r.sampleformat);
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &r.rowsPerStrip);
  r.strips = TIFFNumberOfStrips(t);
  if (r.photometric == PHOTOMETRIC_PALETTE) {
    uint16_t *cr, *cg, *cb;
    if (TIFFGetField(t, TIFFTAG_COLORMAP, &cr, &cg, &cb)) {
      size_t n = size_t(1) << r.bps;
      r.cmap[0].assign(cr, cr + n);
      r.cmap[1].assign(cg, cg + n);
      r.cmap[2].assign(cb, cb + n);
    }
  }
  r.scanline = TIFFScanlineSize(t);
  r.data.assign(size_t(r.scanline) * r.h, 0);
  uint64_t* sbc = nullptr;
  TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &sbc);
  bool ok = true;
  uint8_t* p = r.data.data();
  for (uint32_t s = 0; s < r.strips; ++s) {
    if (sbc) r.stripBytes.push_back(uint32_t(sbc[s]));
    uint32_t rows = std::min(r.rowsPerStrip, r.h - s * r.rowsPerStrip);
    tmsize_t want = tmsize_t(rows) * r.scanline;
    tmsize_t got = TIFFReadEncodedStrip(t, s, p, want);
    if (got != want) ok = false;
    p += want;
  }
  TIFFClose(t);
  r.ok = ok && LastTiffError().empty();
  if (!r.ok) r.error = LastTiffError();
  return r;
}

// The raw directory as written: tag -> entry.
struct RawEntry {
  uint16_t type = 0;
  uint32_t count = 0, value = 0;
};
inline uint32_t LE16(const std::vector<uint8_t>& b, size_t p) {
  return uint32_t(b.at(p)) | uint32_t(b.at(p + 1)) << 8;
}
inline uint32_t LE32(const std::vector<uint8_t>& b, size_t p) {
  return uint32_t(b.at(p)) | uint32_t(b.at(p + 1)) << 8 | uint32_t(b.at(p + 2)) << 16 |
         uint32_t(b.at(p + 3)) << 24;
}
inline std::map<uint16_t, RawEntry> ParseIFD(const std::vector<uint8_t>& b, uint32_t Pos) {
  std::map<uint16_t, RawEntry> m;
  const uint32_t n = LE16(b, Pos);
  for (uint32_t i = 0; i < n; ++i) {
    size_t p = Pos + 2 + size_t(i) * 12;
    m[uint16_t(LE16(b, p))] = RawEntry{uint16_t(LE16(b, p + 2)), LE32(b, p + 4), LE32(b, p + 8)};
  }
  return m;
}
inline std::vector<uint32_t> LongValues(const std::vector<uint8_t>& b, const RawEntry& e) {
  std::vector<uint32_t> v;
  if (e.count == 1) return {e.value};
  for (uint32_t i = 0; i < e.count; ++i) v.push_back(LE32(b, e.value + i * 4));
  return v;
}
inline std::vector<uint16_t> ShortValues(const std::vector<uint8_t>& b, const RawEntry& e) {
  std::vector<uint16_t> v;
  if (e.count <= 2) {
    v.push_back(uint16_t(e.value));
    if (e.count == 2) v.push_back(uint16_t(e.value >> 16));
    return v;
  }
  for (uint32_t i = 0; i < e.count; ++i) v.push_back(uint16_t(LE16(b, e.value + i * 2)));
  return v;
}

// Packs one raw strip into a TIFF with libtiff, then decodes it with libtiff.
inline TiffImage DecodeRawStrip(const std::string& File, const std::vector<uint8_t>& Strip,
                                uint32_t W, uint32_t H, uint16_t Compression, uint16_t Bps,
                                uint16_t Spp, uint16_t Photometric, uint16_t FillOrder = 1,
                                uint32_t Group3Options = 0, uint16_t Predictor = 1) {
  InstallHandlers();
  TIFF* t = TIFFOpen(File.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, W);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, H);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, Bps);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, Spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, Photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, Compression);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, H);
  TIFFSetField(t, TIFFTAG_FILLORDER, FillOrder);
  if (Compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, Group3Options);
  if (Predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, Predictor);
  TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(Strip.data()), tmsize_t(Strip.size()));
  TIFFWriteDirectory(t);
  TIFFClose(t);
  return ReadTiff(File);
}

// ---- Round trip through the format table -----------------------------------------------------

struct RoundTripResult {
  bool Saved = false, Read = false;
  int Width = 0, Height = 0;
  // The largest difference of a red, green or blue sample from the image's own colours; -1 when
  // the file could not be saved, read, or has another size.
  int MaxDiff = -1;
  std::string Error;
};

// Saves Image as Format through the format table (Setup adjusts the parameters), reads the file
// back with an independent reader (djpeg, libpng, opj_decompress, else ImageMagick) and compares
// its pixels, as 8-bit R, G, B, with the image's own colours. A grey file compares its level with
// each sample.
inline RoundTripResult RoundTrip(int32_t Format, TIEBitmap& Image,
                                 const std::function<void(TIOParams&)>& Setup = {}) {
  RoundTripResult r;
  TImageIO io;
  io.IEBitmap()->Assign(&Image);
  if (Setup) Setup(io.Params());
  TMemoryStream ms;
  r.Saved = io.SaveToStream(ms, Format);
  if (!r.Saved) {
    r.Error = "save failed: " + io.LastError();
    return r;
  }
  const std::vector<uint8_t> bytes = ms.Data();
  std::vector<uint8_t> rgb; // R, G, B per pixel, top-down
  auto fromRaster = [&](const Raster& R) {
    r.Width = R.W;
    r.Height = R.H;
    if (R.Channels != 1 && R.Channels < 3) return;
    const int shift = R.MaxVal > 255 ? 8 : 0;
    for (int y = 0; y < R.H; ++y)
      for (int x = 0; x < R.W; ++x)
        for (int c = 0; c < 3; ++c)
          rgb.push_back(uint8_t(R.At(x, y, R.Channels == 1 ? 0 : c) >> shift));
  };
  if (Format == ioJPEG) {
    fromRaster(DjpegDecode(bytes));
  } else if (Format == ioPNG) {
    fromRaster(PngDecode(bytes).R);
  } else if (Format == ioJP2 || Format == ioJ2K) {
    fromRaster(OpjDecode(bytes, Format == ioJ2K, false));
  } else {
    tktest::TempDir dir;
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(Format);
    const std::string ext = info ? info->GetSuitableExtension() : "bin";
    const std::string path = WriteTemp(dir, "out." + ext, bytes);
    // Formats ImageMagick does not know by their extension alone.
    const std::string prefix = Format == ioTGA ? "tga:" : Format == ioDCX ? "dcx:" : "";
    Decoded d;
    if (DecodeIM(path, d, false, prefix)) {
      r.Width = d.Width;
      r.Height = d.Height;
      rgb = d.Pixels;
    }
  }
  r.Read = !rgb.empty();
  if (!r.Read) {
    r.Error = "the independent reader failed";
    return r;
  }
  const std::vector<uint8_t> want = RGBOf(Image);
  if (r.Width != Image.Width() || r.Height != Image.Height() || rgb.size() != want.size()) {
    r.Error = "read back " + std::to_string(r.Width) + "x" + std::to_string(r.Height);
    return r;
  }
  r.MaxDiff = 0;
  for (size_t i = 0; i < rgb.size(); ++i)
    r.MaxDiff = std::max(r.MaxDiff, std::abs(rgb[i] - want[i]));
  return r;
}

} // namespace wt
