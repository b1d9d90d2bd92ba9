#include "imageio/iereadpng.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imageio/iereadexif.h"

namespace {

void ReadData(png_structp png, png_bytep data, size_t length) {
  auto* s = static_cast<TStream*>(png_get_io_ptr(png));
  int64_t n = 0;
  try {
    n = s->Read(data, int64_t(length));
  } catch (...) {
    n = 0;
  }
  if (n == int64_t(length)) return;
  if (auto* reason = static_cast<std::string*>(png_get_error_ptr(png)); reason && reason->empty()) {
    int64_t end = -1;
    try {
      end = s->Size();
    } catch (...) {
    }
    *reason = end >= 0 ? "truncated at byte " + std::to_string(end) : "unexpected end of PNG data";
  }
  png_error(png, "Unexpected end of PNG data"); // no object with a destructor is alive here
}
void Warn(png_structp, png_const_charp) {}
void Fail(png_structp png, png_const_charp msg) {
  auto* reason = static_cast<std::string*>(png_get_error_ptr(png));
  if (reason && reason->empty() && msg) *reason = msg;
  png_longjmp(png, 1);
}

// Bytes of image data (IDAT chunks) in the PNG starting at Start, found by walking the chunk
// headers: one seek per chunk, so linear in the file. -1 when the stream cannot tell.
int64_t ImageDataBytes(TStream& Stream, int64_t Start) {
  int64_t total = 0;
  try {
    const int64_t size = Stream.Size();
    int64_t pos = Start + 8;
    while (pos + 8 <= size) {
      uint8_t h[8];
      Stream.SetPosition(pos);
      if (Stream.Read(h, 8) != 8) break;
      const int64_t len = (int64_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
      if (std::memcmp(h + 4, "IEND", 4) == 0) break;
      if (std::memcmp(h + 4, "IDAT", 4) == 0) total += std::min(len, size - pos - 8);
      pos += 12 + len;
    }
    Stream.SetPosition(Start);
  } catch (...) {
    return -1;
  }
  return total;
}

// Everything the decoding touches lives here, so leaving Decode by longjmp skips no destructor.
struct TJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  TStream* stream = nullptr;
  TIEBitmap* bitmap = nullptr;
  TIOParams* params = nullptr;
  TProgressRec* progress = nullptr;
  bool preview = false;
  std::vector<uint8_t> row;    // one row as libpng delivers it
  std::vector<uint8_t> pixels; // whole image, only for interlaced images with alpha
  std::vector<png_bytep> rows;
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colorType = 0, channels = 0, interlace = 0;
  bool hasAlpha = false, keep16 = false;
  TIEPixelFormat pf = ie24RGB;
  double dpiX = 0, dpiY = 0;
  std::vector<uint8_t> icc;
  int64_t imageData = -1; // bytes of IDAT chunks
  std::string reason;     // why Decode failed, when it says
  bool aborted = false;   // stopped by the progress handler
};

// One row from libpng's layout into the bitmap's row y (pixels and alpha).
void StoreRow(TJob& j, const uint8_t* s, int y) {
  const int w = int(j.width), ch = j.channels;
  TIEBitmap& Bitmap = *j.bitmap;
  const bool alpha = ch == 2 || ch == 4;
  uint8_t* d = Bitmap.GetScanLine(y);
  uint8_t* ad = alpha ? Bitmap.AlphaChannel()->GetScanLine(y) : nullptr;
  if (j.pf == ie1g) {
    std::memcpy(d, s, size_t((w + 7) / 8));
  } else if ((j.pf == ie48RGB || j.pf == ie16g) && !alpha) {
    std::memcpy(d, s, size_t(w) * (j.pf == ie48RGB ? 6 : 2));
  } else if (j.pf == ie48RGB || j.pf == ie16g) {
    // 16-bit samples with 16-bit alpha (host order): colour kept, alpha to 8 bits.
    const uint16_t* s16 = reinterpret_cast<const uint16_t*>(s);
    uint16_t* d16 = reinterpret_cast<uint16_t*>(d);
    const int cc = ch - 1;
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < cc; ++c) d16[x * cc + c] = s16[x * ch + c];
      ad[x] = uint8_t(s16[x * ch + cc] >> 8);
    }
  } else if (j.pf == ie8g) {
    for (int x = 0; x < w; ++x) {
      d[x] = s[x * ch];
      if (ad) ad[x] = s[x * ch + 1];
    }
  } else if (ch >= 3) {
    for (int x = 0; x < w; ++x) {
      std::memcpy(d + x * 3, s + x * ch, 3);
      if (ad) ad[x] = s[x * ch + 3];
    }
  } else { // grey source shown as colour (not reached with the choices of Decode)
    for (int x = 0; x < w; ++x) {
      d[x * 3] = d[x * 3 + 1] = d[x * 3 + 2] = s[x * ch];
      if (ad) ad[x] = s[x * ch + 1];
    }
  }
}

int SourceChannels(int ColorType) {
  switch (ColorType) {
  case PNG_COLOR_TYPE_RGB:
    return 3;
  case PNG_COLOR_TYPE_GRAY_ALPHA:
    return 2;
  case PNG_COLOR_TYPE_RGB_ALPHA:
    return 4;
  default:
    return 1;
  }
}

bool Decode(TJob& j) {
  if (setjmp(png_jmpbuf(j.png))) return false;
  png_set_read_fn(j.png, j.stream, ReadData);
  png_set_user_limits(j.png, 1u << 20, 1u << 20);
  png_read_info(j.png, j.info);
  png_uint_32 w = 0, h = 0;
  png_get_IHDR(j.png, j.info, &w, &h, &j.bitDepth, &j.colorType, &j.interlace, nullptr, nullptr);
  j.width = w;
  j.height = h;
  png_uint_32 rx = 0, ry = 0;
  int unit = 0;
  if (png_get_pHYs(j.png, j.info, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER) {
    j.dpiX = rx * 0.0254;
    j.dpiY = ry * 0.0254;
  }
  j.hasAlpha = (j.colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(j.png, j.info, PNG_INFO_tRNS);
  png_charp iccName = nullptr;
  png_bytep iccData = nullptr;
  png_uint_32 iccLen = 0;
  int iccComp = 0;
  if (j.params->GetMetaData && png_get_iCCP(j.png, j.info, &iccName, &iccComp, &iccData, &iccLen) &&
      iccData && iccLen)
    j.icc.assign(iccData, iccData + iccLen);
  if (j.preview) return true;
  const bool colour = j.colorType & PNG_COLOR_MASK_COLOR;
  j.keep16 = j.bitDepth == 16 && j.params->NativePixelFormat;
  if (j.keep16)
    j.pf = colour ? ie48RGB : ie16g;
  else if (j.bitDepth == 1 && !j.hasAlpha && j.colorType == PNG_COLOR_TYPE_GRAY)
    j.pf = ie1g;
  else if (!colour && j.colorType != PNG_COLOR_TYPE_PALETTE)
    j.pf = ie8g;
  else
    j.pf = ie24RGB;
  // Deflate shrinks data at most 1032 times: a header claiming more pixels than the image data
  // can hold is refused before anything is allocated, as is an image beyond the memory policy.
  const int srcBits = j.bitDepth * SourceChannels(j.colorType);
  const int bits = IEPixelFormatBits(j.pf) + (j.hasAlpha ? 8 : 0);
  j.reason = IECheckImageSize(w, h, bits, j.imageData, 1032.0 * 8 / srcBits);
  if (!j.reason.empty()) return false;
  if (j.colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(j.png);
  if (j.colorType == PNG_COLOR_TYPE_GRAY && j.bitDepth < 8 && j.pf != ie1g)
    png_set_expand_gray_1_2_4_to_8(j.png);
  if (png_get_valid(j.png, j.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(j.png);
  if (j.bitDepth == 16 && !j.keep16) png_set_strip_16(j.png);
  if (j.keep16) png_set_swap(j.png); // host order words
  if (!j.keep16 && colour) png_set_bgr(j.png);
  const int passes = png_set_interlace_handling(j.png);
  png_read_update_info(j.png, j.info);
  j.channels = png_get_channels(j.png, j.info);
  const size_t rowBytes = png_get_rowbytes(j.png, j.info);
  if (!j.bitmap->Allocate(int(w), int(h), j.pf)) {
    j.reason = "out of memory for " + IESizeText(w, h);
    return false;
  }
  TProgressRec& pr = *j.progress;
  pr.per1 = h > 0 ? 100.0 / h : 0;
  const bool alpha = j.channels == 2 || j.channels == 4;
  if (passes <= 1) {
    // row by row straight into the bitmap
    j.row.resize(rowBytes);
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(j.png, j.row.data(), nullptr);
      StoreRow(j, j.row.data(), int(y));
      if (!DoProgress(pr, int(y * pr.per1))) {
        j.aborted = true;
        return true;
      }
    }
  } else if (!alpha) {
    // the passes fill the bitmap's own rows, whose layout is libpng's
    j.rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) j.rows[y] = j.bitmap->GetScanLine(int(y));
    png_read_image(j.png, j.rows.data());
  } else {
    // interlaced with alpha: the passes need whole rows of both planes together
    j.pixels.resize(rowBytes * h);
    j.rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) j.rows[y] = j.pixels.data() + rowBytes * y;
    png_read_image(j.png, j.rows.data());
    for (png_uint_32 y = 0; y < h; ++y) StoreRow(j, j.rows[y], int(y));
  }
  png_read_end(j.png, nullptr);
  return true;
}

} // namespace

void IEReadPNGStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview) {
  if (Progress.Aborting) *Progress.Aborting = false;
  auto j = std::make_unique<TJob>();
  j->stream = &Stream;
  j->bitmap = &Bitmap;
  j->params = &IOParams;
  j->progress = &Progress;
  j->preview = Preview;
  if (!Preview) {
    int64_t start = 0;
    try {
      start = Stream.Position();
    } catch (...) {
      start = -1;
    }
    if (start >= 0) j->imageData = ImageDataBytes(Stream, start);
  }
  j->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Warn);
  if (j->png) {
    png_set_error_fn(j->png, &j->reason, Fail, Warn);
    j->info = png_create_info_struct(j->png);
  }
  bool ok = false;
  try {
    ok = j->png && j->info && Decode(*j);
  } catch (const std::bad_alloc&) {
    j->reason = "out of memory for " + IESizeText(j->width, j->height);
  }
  png_destroy_read_struct(&j->png, &j->info, nullptr);
  if (!ok) {
    if (!Preview && !j->reason.empty() && j->reason.find("beyond") == std::string::npos &&
        j->reason.find("too large") == std::string::npos &&
        j->reason.find("memory") == std::string::npos && j->reason.rfind("truncated", 0) != 0)
      j->reason = "PNG data: " + j->reason;
    IESetFailure(Progress, j->reason.empty() ? "damaged PNG data" : j->reason);
    if (!Preview) Bitmap.FreeImage(true);
    return;
  }
  const bool colour = j->colorType & PNG_COLOR_MASK_COLOR;
  IESetReadSize(IOParams, int32_t(j->width), int32_t(j->height));
  IOParams.OriginalWidth = int32_t(j->width);
  IOParams.OriginalHeight = int32_t(j->height);
  IOParams.SetImageCount(1);
  IOParams.InputICCProfile = j->icc;
  // The record describes the samples of the buffer: palette images are delivered in their colours
  // (three 8-bit samples), so a writer that follows the record keeps the colours instead of
  // reducing a one-bit palette image to black and white. Grey images below 8 bits become 8-bit
  // grey except one-bit grey without transparency, which stays one bit.
  IOParams.BitsPerSample = j->bitDepth;
  IOParams.SamplesPerPixel = (colour ? 3 : 1) + ((j->colorType & PNG_COLOR_MASK_ALPHA) ? 1 : 0);
  if (j->colorType == PNG_COLOR_TYPE_PALETTE) {
    IOParams.BitsPerSample = 8;
    IOParams.SamplesPerPixel = j->hasAlpha ? 4 : 3;
  } else if (j->bitDepth < 8 && !(j->bitDepth == 1 && !j->hasAlpha)) {
    IOParams.BitsPerSample = 8;
  }
  if (j->dpiX > 0) IOParams.SetDpiX(int32_t(j->dpiX + 0.5));
  if (j->dpiY > 0) IOParams.SetDpiY(int32_t(j->dpiY + 0.5));
  IOParams.PNG_Interlaced = false;
  if (Preview || j->aborted) return;
  DoProgress(Progress, 100);
}

bool IEPNGTryStream(TStream& Stream) {
  int64_t pos = Stream.Position();
  uint8_t b[8] = {};
  bool r = Stream.Read(b, 8) == 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0;
  Stream.SetPosition(pos);
  return r;
}
