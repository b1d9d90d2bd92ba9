// Helpers of the simple-writer tests: image builders, writing into memory, and decoding our files
// with independent readers (ImageMagick, netpbm, giflib).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"
#include "tktest.h"

namespace sw {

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

struct Saved {
  std::vector<uint8_t> Bytes;
  bool Aborted = false;
};

// Runs a writer on a fresh memory stream with a progress record whose abort flag is returned.
inline Saved Save(const std::function<void(TStream&, TProgressRec&)>& writer) {
  Saved r;
  TMemoryStream ms;
  bool abort = false;
  TProgressRec pr;
  pr.Aborting = &abort;
  writer(ms, pr);
  r.Bytes = ms.Data();
  r.Aborted = abort;
  return r;
}

inline uint32_t U16(const std::vector<uint8_t>& b, size_t o) {
  return uint32_t(b.at(o)) | uint32_t(b.at(o + 1)) << 8;
}
inline uint32_t U32(const std::vector<uint8_t>& b, size_t o) {
  return U16(b, o) | U16(b, o + 2) << 16;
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

} // namespace sw
