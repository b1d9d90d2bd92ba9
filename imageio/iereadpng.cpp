#include "imageio/iereadpng.h"

#include <png.h>

#include <cstring>
#include <memory>
#include <new>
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
  if (n != int64_t(length)) png_error(png, "Unexpected end of PNG data");
}
void Warn(png_structp, png_const_charp) {}
void Fail(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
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
  std::vector<uint8_t> pixels; // whole image as libpng delivers it
  std::vector<png_bytep> rows;
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colorType = 0, channels = 0;
  bool hasAlpha = false, keep16 = false;
  double dpiX = 0, dpiY = 0;
  std::vector<uint8_t> icc;
  int64_t available = -1; // bytes from the PNG signature to the end of the stream
};

bool Decode(TJob& j) {
  if (setjmp(png_jmpbuf(j.png))) return false;
  png_set_read_fn(j.png, j.stream, ReadData);
  png_set_user_limits(j.png, 1u << 20, 1u << 20);
  png_read_info(j.png, j.info);
  png_uint_32 w = 0, h = 0;
  int interlace = 0;
  png_get_IHDR(j.png, j.info, &w, &h, &j.bitDepth, &j.colorType, &interlace, nullptr, nullptr);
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
  // Deflate cannot shrink data much more than a thousand times: a header claiming more pixels
  // than the rest of the stream can hold is refused before anything is allocated.
  const double bytes = double(w) * h * (j.bitDepth == 16 ? 8 : 4);
  if (uint64_t(w) * h > (uint64_t(1) << 31) ||
      (j.available >= 0 && bytes > 1100.0 * double(j.available) + 4e6))
    png_error(j.png, "Image too large");
  j.keep16 = j.bitDepth == 16 && j.params->NativePixelFormat;
  if (j.colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(j.png);
  if (j.colorType == PNG_COLOR_TYPE_GRAY && j.bitDepth < 8 && !(j.bitDepth == 1 && !j.hasAlpha))
    png_set_expand_gray_1_2_4_to_8(j.png);
  if (png_get_valid(j.png, j.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(j.png);
  if (j.bitDepth == 16 && !j.keep16) png_set_strip_16(j.png);
  if (j.keep16) png_set_swap(j.png); // host order words
  if (!j.keep16 && (j.colorType & PNG_COLOR_MASK_COLOR)) png_set_bgr(j.png);
  png_set_interlace_handling(j.png);
  png_read_update_info(j.png, j.info);
  j.channels = png_get_channels(j.png, j.info);
  size_t rowBytes = png_get_rowbytes(j.png, j.info);
  bool allocated = true;
  try {
    j.pixels.resize(rowBytes * h);
    j.rows.resize(h);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!allocated) return false;
  for (png_uint_32 y = 0; y < h; ++y) j.rows[y] = j.pixels.data() + rowBytes * y;
  png_read_image(j.png, j.rows.data());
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
  try {
    j->available = Stream.Size() - Stream.Position();
  } catch (...) {
    j->available = -1;
  }
  j->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Warn);
  if (j->png) j->info = png_create_info_struct(j->png);
  bool ok = j->png && j->info && Decode(*j);
  png_destroy_read_struct(&j->png, &j->info, nullptr);
  if (!ok) {
    if (Progress.Aborting) *Progress.Aborting = true;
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
  if (Preview) return;

  const int w = int(j->width), h = int(j->height), ch = j->channels;
  TIEPixelFormat pf;
  if (j->keep16)
    pf = ch >= 3 ? ie48RGB : ie16g;
  else if (j->bitDepth == 1 && ch == 1 && !colour && j->colorType != PNG_COLOR_TYPE_PALETTE)
    pf = ie1g;
  else if (ch <= 2 && !colour && j->colorType != PNG_COLOR_TYPE_PALETTE)
    pf = ie8g;
  else
    pf = ie24RGB;
  if (!Bitmap.Allocate(w, h, pf)) {
    if (Progress.Aborting) *Progress.Aborting = true;
    return;
  }
  const bool alpha = ch == 2 || ch == 4;
  TIEBitmap* a = alpha ? Bitmap.AlphaChannel() : nullptr;
  Progress.per1 = h > 0 ? 100.0 / h : 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = j->rows[size_t(y)];
    uint8_t* d = Bitmap.GetScanLine(y);
    uint8_t* ad = a ? a->GetScanLine(y) : nullptr;
    if (pf == ie1g) {
      std::memcpy(d, s, size_t((w + 7) / 8));
    } else if ((pf == ie48RGB || pf == ie16g) && !alpha) {
      std::memcpy(d, s, size_t(w) * (pf == ie48RGB ? 6 : 2));
    } else if (pf == ie48RGB || pf == ie16g) {
      // 16-bit samples with 16-bit alpha (host order): colour kept, alpha to 8 bits.
      const uint16_t* s16 = reinterpret_cast<const uint16_t*>(s);
      uint16_t* d16 = reinterpret_cast<uint16_t*>(d);
      const int cc = ch - 1;
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < cc; ++c) d16[x * cc + c] = s16[x * ch + c];
        ad[x] = uint8_t(s16[x * ch + cc] >> 8);
      }
    } else if (pf == ie8g) {
      for (int x = 0; x < w; ++x) {
        d[x] = s[x * ch];
        if (ad) ad[x] = s[x * ch + 1];
      }
    } else if (ch >= 3) {
      for (int x = 0; x < w; ++x) {
        std::memcpy(d + x * 3, s + x * ch, 3);
        if (ad) ad[x] = s[x * ch + 3];
      }
    } else { // grey source shown as colour (not reached with the choices above)
      for (int x = 0; x < w; ++x) {
        d[x * 3] = d[x * 3 + 1] = d[x * 3 + 2] = s[x * ch];
        if (ad) ad[x] = s[x * ch + 1];
      }
    }
    if (!DoProgress(Progress, int(y * Progress.per1))) return;
  }
  DoProgress(Progress, 100);
}

bool IEPNGTryStream(TStream& Stream) {
  int64_t pos = Stream.Position();
  uint8_t b[8] = {};
  bool r = Stream.Read(b, 8) == 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0;
  Stream.SetPosition(pos);
  return r;
}
