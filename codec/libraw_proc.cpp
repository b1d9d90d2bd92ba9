// TIELibRaw over LibRaw's processing API. Calls out of order are refused by LibRaw itself (its
// status travels in Result); this layer adds the checks LibRaw leaves out (a make step after a
// failed open or unpack) and keeps every exception inside the module.
#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "codec/libraw_datastream.h"
#include "codec/tkcodec_factories.h"
#include "codec/tkcodec_libraw.h"

namespace {

// Runs f and turns any exception into tkcFAIL, so no exception leaves the interface methods that
// wrap their bodies in it.
template <class F> int32_t Guard(F f) {
  try {
    return f();
  } catch (...) {
    return tkcFAIL;
  }
}

// Any value other than tkcFALSE counts as true.
bool B(int32_t v) {
  return v != tkcFALSE;
}

// Copies the whole source array, then forces a terminator at its last byte. The static_assert
// keeps the destination at least as large as the source.
template <size_t N, size_t M> void CopyText(char (&Dest)[N], const char (&Src)[M]) {
  static_assert(N >= M);
  std::memcpy(Dest, Src, M);
  Dest[M - 1] = 0;
}

// Reads at most SrcMax bytes, so a source without a terminator stops at its array end, and
// truncates to fit: model text ABCDEF with BufferSize 4 gives ABC. The result is terminated
// whenever tkcOK is returned.
int32_t PutText(const char* Src, size_t SrcMax, char* Buffer, int32_t BufferSize) {
  if (!Buffer || BufferSize <= 0) return tkcFAIL;
  size_t n = strnlen(Src, SrcMax);
  if (n > size_t(BufferSize) - 1) n = size_t(BufferSize) - 1;
  std::memcpy(Buffer, Src, n);
  Buffer[n] = 0;
  return tkcOK;
}

// Lets unique_ptr give a processed image back through LibRaw's own release function.
struct TMemImageDeleter {
  void operator()(libraw_processed_image_t* p) const { LibRaw::dcraw_clear_mem(p); }
};

// Owns one processed image from the make steps and frees it with this object. The getters report
// its fields, and CopyRow hands out rows in the caller's layout.
class TLibRawImage final : public TIELibRawProcessedImage {
public:
  explicit TLibRawImage(libraw_processed_image_t* img) : fImg(img) {}
  int32_t GetType(int32_t* Out) override {
    // Types other than JPEG and bitmap report 0.
    return Put(Out, fImg->type == LIBRAW_IMAGE_JPEG     ? tkcImageJPEG
                    : fImg->type == LIBRAW_IMAGE_BITMAP ? tkcImageBitmap
                                                        : 0);
  }
  int32_t GetWidth(int32_t* Out) override { return Put(Out, fImg->width); }
  int32_t GetHeight(int32_t* Out) override { return Put(Out, fImg->height); }
  int32_t GetColors(int32_t* Out) override { return Put(Out, fImg->colors); }
  int32_t GetBits(int32_t* Out) override { return Put(Out, fImg->bits); }
  int32_t GetDataSize(int64_t* Out) override {
    if (!Out) return tkcFAIL;
    *Out = int64_t(fImg->data_size);
    return tkcOK;
  }
  int32_t GetData(const uint8_t** Out) override {
    if (!Out) return tkcFAIL;
    *Out = fImg->data;
    return tkcOK;
  }
  // Accepts bitmaps only, with one or three colours at 8 or 16 bits. At 8 bits, RGB becomes BGR
  // bytes and grey rows are copied as they are. At 16 bits, RGB words are copied in order and grey
  // is widened to three equal words per pixel.
  int32_t CopyRow(int32_t Row, void* Dest) override {
    if (!Dest || fImg->type != LIBRAW_IMAGE_BITMAP || Row < 0 || Row >= fImg->height)
      return tkcFAIL;
    const int w = fImg->width, c = fImg->colors;
    if (c != 1 && c != 3) return tkcFAIL;
    if (fImg->bits == 8) {
      // Rows are packed: row 2 of a 100-pixel RGB image starts at byte 600.
      const uint8_t* s = fImg->data + size_t(Row) * w * c;
      uint8_t* d = static_cast<uint8_t*>(Dest);
      if (c == 1) {
        std::memcpy(d, s, size_t(w));
      } else {
        for (int x = 0; x < w; ++x, s += 3, d += 3) {
          d[0] = s[2];
          d[1] = s[1];
          d[2] = s[0];
        }
      }
      return tkcOK;
    }
    if (fImg->bits == 16) {
      const uint16_t* s = reinterpret_cast<const uint16_t*>(fImg->data) + size_t(Row) * w * c;
      uint16_t* d = static_cast<uint16_t*>(Dest);
      if (c == 3) {
        // Six bytes per pixel: three 16-bit words.
        std::memcpy(d, s, size_t(w) * 6);
      } else {
        for (int x = 0; x < w; ++x, d += 3) d[0] = d[1] = d[2] = s[x];
      }
      return tkcOK;
    }
    return tkcFAIL;
  }

private:
  static int32_t Put(int32_t* Out, int32_t v) {
    if (!Out) return tkcFAIL;
    *Out = v;
    return tkcOK;
  }
  std::unique_ptr<libraw_processed_image_t, TMemImageDeleter> fImg;
};

// LibRaw with a way to give back the unpacked sensor data before recycling.
// One row of the processed image through the tone curve: 8-bit values are the curve's high
// bytes, 16-bit values are stored byte-wise (the caller's rows need not be aligned). Colours is
// a constant for the common three-colour image (0: given at run time).
template <class T, int Colours>
void ConvertRow(const ushort (*Src)[4], uint8_t* Dst, int Width, bool Mirror, bool Bgr,
                const ushort* Curve, int RunColours = Colours) {
  // A non-zero template argument fixes the inner loop's count at compile time; 0 falls back to
  // RunColours.
  const int colours = Colours ? Colours : RunColours;
  const ptrdiff_t step = Mirror ? -1 : 1;
  // Mirroring starts at the row's last pixel and steps backwards.
  const ushort(*px)[4] = Mirror ? Src + Width - 1 : Src;
  auto out = [&](ushort v) {
    // For example, a curve value of 51200 becomes the byte 200 at 8 bits.
    const T t = sizeof(T) == 1 ? T(Curve[v] >> 8) : T(Curve[v]);
    std::memcpy(Dst, &t, sizeof t);
    Dst += sizeof t;
  };
  for (int x = 0; x < Width; ++x, px += step) {
    // Bgr writes the channels in reverse order, so RGB pixels leave as BGR.
    if (Bgr)
      for (int c = colours - 1; c >= 0; --c) out((*px)[c]);
    else
      for (int c = 0; c < colours; ++c) out((*px)[c]);
  }
}

// Derived from LibRaw so that member functions can reach its internal data and helper routines.
class TLibRawProc final : public LibRaw {
public:
  TLibRawProc() : LibRaw(LIBRAW_OPTIONS_NONE) {}
  void ReleaseRawData() {
    libraw_rawdata_t& rd = imgdata.rawdata;
    if (!rd.raw_alloc) return;
    free(rd.raw_alloc); // through LibRaw's own allocator, which tracks the block
    // the sensor views point into that block
    rd.raw_alloc = nullptr;
    rd.raw_image = nullptr;
    rd.color3_image = nullptr;
    rd.color4_image = nullptr;
  }

  // copy_mem_image's conversion (the same tone curve, channel order and orientation) that gives
  // the processed image's memory back while it writes: strips are converted from the end of the
  // image block, which shrinks behind them, so the image and the destination never coexist
  // whole. Orientations that transpose read across the block and take copy_mem_image instead.
  // Afterwards the processed image is gone. Returns LibRaw's status.
  int CopyAndReleaseImage(uint8_t* Scan0, int64_t Stride, bool Bgr) {
    // Needs processing to have reached at least the pre-interpolation stage and an image still in
    // memory; otherwise the call is reported as out of order.
    if ((imgdata.progress_flags & LIBRAW_PROGRESS_THUMB_MASK) < LIBRAW_PROGRESS_PRE_INTERPOLATE ||
        !imgdata.image)
      return LIBRAW_OUT_OF_ORDER_CALL;
    libraw_image_sizes_t& S = imgdata.sizes;
    const libraw_output_params_t& O = imgdata.params;
    // Stride is narrowed to int here; CopyImage has already checked that every row offset fits.
    if (S.flip & 4) return copy_mem_image(Scan0, int(Stride), Bgr ? 1 : 0);
    // With a histogram present, the white level for the tone curve is found first. perc is the
    // pixel count allowed above white: 4000 x 3000 pixels with a threshold of 0.01 give 120000,
    // halved when fuji_width is set.
    if (auto* hist = libraw_internal_data.output_data.histogram) {
      int t_white = 0x2000;
      int perc = int(S.width * S.height * O.auto_bright_thr);
      if (libraw_internal_data.internal_output_params.fuji_width) perc /= 2;
      // This runs only when highlight is 0 or 2 and auto brightness is on; otherwise t_white stays
      // 0x2000. Each colour scans its histogram from the top down until more than perc pixels lie
      // above, and the highest such level over all colours wins.
      if (!((O.highlight & ~2) || O.no_auto_bright))
        for (int c = t_white = 0; c < imgdata.idata.colors; c++) {
          int val = 0x2000;
          for (int total = 0; --val > 32;)
            if ((total += hist[c][val]) > perc) break;
          if (t_white < val) t_white = val;
        }
      // The curve's white is t_white times 8 divided by bright: t_white 0x1000 with bright 1 gives
      // 32768.
      gamma_curve(O.gamm[0], O.gamm[1], 2, int((t_white << 3) / O.bright));
    }
    const int w = S.width, h = S.height, colors = imgdata.idata.colors;
    // Flip value 2 mirrors rows and value 1 mirrors columns; value 4 was handed off above.
    const bool mirrorRows = S.flip & 2, mirrorCols = S.flip & 1, eight = O.output_bps == 8;
    const ushort* curve = imgdata.color.curve;
    auto convertRow = [&](int y) {
      // Destination row y reads source row h - 1 - y when rows are mirrored.
      const ushort(*src)[4] = imgdata.image + size_t(mirrorRows ? h - 1 - y : y) * size_t(w);
      // Stride is 64-bit, so the offset is computed without int overflow and may be negative.
      uint8_t* dst = Scan0 + y * Stride;
      if (colors == 3 && eight)
        ConvertRow<uint8_t, 3>(src, dst, w, mirrorCols, Bgr, curve);
      else if (colors == 3)
        ConvertRow<ushort, 3>(src, dst, w, mirrorCols, Bgr, curve);
      else if (eight)
        ConvertRow<uint8_t, 0>(src, dst, w, mirrorCols, Bgr, curve, colors);
      else
        ConvertRow<ushort, 0>(src, dst, w, mirrorCols, Bgr, curve, colors);
    };
    // source rows from the last to the first, a strip at a time
    const int strip = std::max(16, h / 32);
    // Strips are at least 16 rows: a 3000-row image uses 93-row strips.
    for (int end = h; end > 0; end -= strip) {
      const int begin = std::max(0, end - strip);
      // Each strip reads only source rows begin to end - 1, passing the destination row that maps
      // back to source row r. Once the strip is done, the rows from begin upward are no longer
      // needed.
      for (int r = end - 1; r >= begin; --r) convertRow(mirrorRows ? h - 1 - r : r);
      // Shrinks the image block to its first begin rows. With 3000 rows, the first strip converts
      // rows 2907 to 2999 and keeps 2907. The last strip, at begin 0, isn't reallocated:
      // free_image below releases it.
      if (begin > 0)
        imgdata.image = static_cast<ushort(*)[4]>(
            realloc(imgdata.image, size_t(begin) * size_t(w) * sizeof(*imgdata.image)));
    }
    free_image();
    return LIBRAW_SUCCESS;
  }

  // The byte count of the sensor data as the file states it (strip or tile byte counts); some
  // decoders allocate it before reading.
  int64_t StatedDataSize() const { return int64_t(libraw_internal_data.unpacker_data.data_size); }
};

// Holds the LibRaw processor and tracks how far a decode has got, and each step checks the flag of
// the step before it. Most methods answer tkcFAIL for bad arguments or a caught exception and
// report LibRaw's own outcome through Result or ErrorStatus. The copy steps also answer tkcFAIL
// when processing hasn't succeeded.
class TIELibRawImpl final : public TIELibRaw {
public:
  TIELibRawImpl() : fRaw(std::make_unique<TLibRawProc>()) {
    // this is the handler data; Trampoline and DataError cast it back.
    fRaw->set_progress_handler(&TIELibRawImpl::Trampoline, this);
    // LibRaw's own handler prints on the standard error stream
    fRaw->set_dataerror_handler(&TIELibRawImpl::DataError, this);
  }

  int32_t OpenBuffer(const void* Buffer, int64_t Size, int32_t* Result) override {
    return Guard([&] {
      if (!Buffer || !Result || Size <= 0) return tkcFAIL;
      // Every flag is cleared before opening, so a failed open leaves no step enabled from an
      // earlier file.
      fOpened = fUnpacked = fThumbUnpacked = fProcessed = false;
      // The file size bounds the stated data size that Unpack will accept.
      fBufferSize = Size;
      *Result = fRaw->open_buffer(const_cast<void*>(Buffer), size_t(Size));
      fOpened = *Result == LIBRAW_SUCCESS;
      // Refreshed even when the open fails, so the records show whatever LibRaw holds after the
      // attempt.
      FillRecords();
      return tkcOK;
    });
  }
  int32_t OpenStream(TIELibStreamProvider* Stream, int32_t* Result) override {
    return Guard([&] {
      if (!Stream || !Result) return tkcFAIL;
      fOpened = fUnpacked = fThumbUnpacked = fProcessed = false;
      auto input = std::make_unique<TIELibRawStreamInput>(*Stream);
      // A provider whose size couldn't be read makes valid() false. The open is then skipped and
      // reported as LIBRAW_IO_ERROR, with fBufferSize 0.
      fBufferSize = input->valid() ? int64_t(input->size()) : 0;
      if (input->valid()) {
        *Result = fRaw->open_datastream(input.get());
      } else {
        fRaw->recycle();
        *Result = LIBRAW_IO_ERROR;
      }
      // LibRaw has let go of the previous input (if any): recycling forgets it
      fInput = std::move(input);
      fOpened = *Result == LIBRAW_SUCCESS;
      FillRecords();
      return tkcOK;
    });
  }
  int32_t Unpack(int32_t Thumbnail, int32_t* Result) override {
    return Guard([&] {
      if (!Result) return tkcFAIL;
      // Without a successful open, LibRaw isn't called at all.
      if (!fOpened) {
        *Result = LIBRAW_OUT_OF_ORDER_CALL;
        return tkcOK;
      }
      // Thumbnail and main image unpack independently and set separate flags. The main unpack runs
      // only when the stated data size fits the file and the memory limit; otherwise
      // LIBRAW_DATA_ERROR is reported without unpacking.
      if (B(Thumbnail)) {
        *Result = fRaw->unpack_thumb();
        fThumbUnpacked = *Result == LIBRAW_SUCCESS;
      } else if (!DataSizeFits()) {
        *Result = LIBRAW_DATA_ERROR;
      } else {
        *Result = fRaw->unpack();
        fUnpacked = *Result == LIBRAW_SUCCESS;
      }
      return tkcOK;
    });
  }
  int32_t Process(int32_t* Result) override {
    return Guard([&] {
      if (!Result) return tkcFAIL;
      if (!fUnpacked) {
        *Result = LIBRAW_OUT_OF_ORDER_CALL;
        return tkcOK;
      }
      *Result = fRaw->dcraw_process();
      fProcessed = *Result == LIBRAW_SUCCESS;
      // Records are refreshed after processing as well as after opening.
      FillRecords();
      return tkcOK;
    });
  }
  // The outcome goes to fErrorStatus, not the return value: with tkcOK and *Out null, ErrorStatus
  // tells why. fProcessed stays set, so this layer doesn't block making the image again; CopyImage
  // clears it.
  int32_t MakeImage(TIELibRawProcessedImage** Out) override {
    return Guard([&] {
      if (!Out) return tkcFAIL;
      *Out = nullptr;
      if (!fProcessed) {
        fErrorStatus = LIBRAW_OUT_OF_ORDER_CALL;
        return tkcOK;
      }
      int err = 0;
      libraw_processed_image_t* img = fRaw->dcraw_make_mem_image(&err);
      return Hand(img, err, Out);
    });
  }
  // Same contract as MakeImage, gated on a successful thumbnail unpack.
  int32_t MakeThumbnail(TIELibRawProcessedImage** Out) override {
    return Guard([&] {
      if (!Out) return tkcFAIL;
      *Out = nullptr;
      if (!fThumbUnpacked) {
        fErrorStatus = LIBRAW_OUT_OF_ORDER_CALL;
        return tkcOK;
      }
      int err = 0;
      libraw_processed_image_t* img = fRaw->dcraw_make_mem_thumb(&err);
      return Hand(img, err, Out);
    });
  }
  // Reports the output format and frees the sensor data. Since fUnpacked is cleared, a further
  // Process needs a new Unpack, while fProcessed stays set for CopyImage. Unlike the make steps,
  // it answers tkcFAIL when processing hasn't succeeded.
  int32_t BeginImageCopy(int32_t* Width, int32_t* Height, int32_t* Colors, int32_t* Bits) override {
    return Guard([&] {
      if (!Width || !Height || !Colors || !Bits || !fProcessed) return tkcFAIL;
      int w = 0, h = 0, c = 0, b = 0;
      fRaw->get_mem_image_format(&w, &h, &c, &b);
      // Processing has turned the sensor data into the full-size image: give its memory back
      // before the caller allocates the destination.
      fRaw->ReleaseRawData();
      fUnpacked = false;
      *Width = w;
      *Height = h;
      *Colors = c;
      *Bits = b;
      return tkcOK;
    });
  }
  int32_t CopyImage(void* Scan0, int64_t Stride, int32_t* Result) override {
    return Guard([&] {
      // Bgr is requested only at 8 bits, which gives the byte order stated below.
      if (!Scan0 || !Result || !fProcessed) return tkcFAIL;
      int w = 0, h = 0, c = 0, b = 0;
      fRaw->get_mem_image_format(&w, &h, &c, &b);
      // LibRaw's own copy finds row y at y * Stride computed in int: every offset must fit.
      // 16-bit grey is widened by CopyRow, not here.
      const int64_t reach = (Stride < 0 ? -Stride : Stride) * int64_t(h > 0 ? h - 1 : 0);
      if (Stride < INT32_MIN || Stride > INT32_MAX || reach > INT32_MAX || (b == 16 && c != 3))
        return tkcFAIL;
      // 8 bits: blue, green, red bytes; 16 bits: red, green, blue words. The processed image
      // is released as it is copied: a later make or copy step is refused.
      fProcessed = false;
      *Result = fRaw->CopyAndReleaseImage(static_cast<uint8_t*>(Scan0), Stride, b == 8);
      return tkcOK;
    });
  }
  // Holds the status of the last make step; it is 0 until one has run.
  int32_t ErrorStatus(int32_t* Out) override { return Put(Out, fErrorStatus); }
  // Bytes are rounded down to whole megabytes, at least 1: 300 MB stays 300, and 100 KB becomes 1.
  // The byte value itself is what DataSizeFits compares against.
  int32_t SetMemoryLimit(int64_t Bytes) override {
    if (Bytes <= 0) return tkcFAIL;
    // the policy can only tighten the decoder's own ceiling
    const int64_t mb = std::max<int64_t>(1, Bytes >> 20);
    P().max_raw_memory_mb = unsigned(std::min<int64_t>(mb, LIBRAW_MAX_ALLOC_MB_DEFAULT));
    fMemoryLimit = Bytes;
    return tkcOK;
  }
  int32_t SetProgressHandler(TIELibRawProgressCallback Callback, void* Data) override {
    fCallback = Callback;
    fCallbackData = Data;
    return tkcOK;
  }

  // Both go through OutputSize, which asks LibRaw after processing and predicts the size before
  // it.
  int32_t Width(int32_t* Out) override { return OutputSize(Out, nullptr); }
  int32_t Height(int32_t* Out) override { return OutputSize(nullptr, Out); }
  int32_t RawWidth(int32_t* Out) override { return Put(Out, fRaw->imgdata.sizes.raw_width); }
  int32_t RawHeight(int32_t* Out) override { return Put(Out, fRaw->imgdata.sizes.raw_height); }
  int32_t Flip(int32_t* Out) override { return Put(Out, fRaw->imgdata.sizes.flip); }
  int32_t ThumbWidth(int32_t* Out) override { return Put(Out, fRaw->imgdata.thumbnail.twidth); }
  int32_t ThumbHeight(int32_t* Out) override { return Put(Out, fRaw->imgdata.thumbnail.theight); }
  int32_t Make(char* Buffer, int32_t BufferSize) override {
    return PutText(fRaw->imgdata.idata.make, sizeof(fRaw->imgdata.idata.make), Buffer, BufferSize);
  }
  int32_t Model(char* Buffer, int32_t BufferSize) override {
    return PutText(fRaw->imgdata.idata.model, sizeof(fRaw->imgdata.idata.model), Buffer,
                   BufferSize);
  }
  int32_t Model2(char* Buffer, int32_t BufferSize) override {
    return PutText(fRaw->imgdata.color.model2, sizeof(fRaw->imgdata.color.model2), Buffer,
                   BufferSize);
  }
  int32_t RawCount(int32_t* Out) override {
    return Put(Out, int32_t(fRaw->imgdata.idata.raw_count));
  }
  // The pointers lead into this object's own records. They stay valid for its life, and their
  // contents change at each open or process.
  int32_t IParams(const TIELibRaw_iparams** Out) override { return PutPtr(Out, &fIParams); }
  int32_t LensInfo(const TIELibRaw_lensinfo** Out) override { return PutPtr(Out, &fLens); }
  int32_t ShootingInfo(const TIELibRaw_shootinginfo** Out) override {
    return PutPtr(Out, &fShooting);
  }
  int32_t ImgOther(const TIELibRaw_imgother** Out) override { return PutPtr(Out, &fOther); }

  int32_t SetOutputBPS(int32_t Bits) override {
    if (Bits != 8 && Bits != 16) return tkcFAIL;
    P().output_bps = Bits;
    return tkcOK;
  }
  // Each flag setter stores 1 or 0, whatever non-false value it gets.
  int32_t SetHalfSize(int32_t v) override { return Set(P().half_size, B(v) ? 1 : 0); }
  int32_t SetFourColorRGB(int32_t v) override { return Set(P().four_color_rgb, B(v) ? 1 : 0); }
  int32_t SetUseAutoWB(int32_t v) override { return Set(P().use_auto_wb, B(v) ? 1 : 0); }
  int32_t SetUseCameraWB(int32_t v) override { return Set(P().use_camera_wb, B(v) ? 1 : 0); }
  int32_t SetNoAutoBright(int32_t v) override { return Set(P().no_auto_bright, B(v) ? 1 : 0); }
  int32_t SetQuality(int32_t v) override {
    if (v < 0 || v > 4) return tkcFAIL;
    return Set(P().user_qual, v);
  }
  int32_t SetBright(double v) override {
    if (!std::isfinite(v) || v <= 0) return tkcFAIL;
    P().bright = float(v);
    return tkcOK;
  }
  int32_t SetGamma(double Power, double ToeSlope) override {
    // LibRaw keeps the reciprocal of the power.
    if (!std::isfinite(Power) || !std::isfinite(ToeSlope) || Power <= 0 || ToeSlope < 0)
      return tkcFAIL;
    // A power of 2.2 is stored as about 0.4545.
    P().gamm[0] = 1.0 / Power;
    P().gamm[1] = ToeSlope;
    return tkcOK;
  }
  // LibRaw divides by the aberration factors: a channel multiplier is stored as its reciprocal.
  int32_t SetRedScale(double v) override { return SetAber(0, v); }
  // Index 2 is the blue channel's factor. SetAber stores the reciprocal, so a scale of 1.25
  // becomes 0.8.
  int32_t SetBlueScale(double v) override { return SetAber(2, v); }
  int32_t SetOutputColor(int32_t v) override {
    if (v < 0 || v > 5) return tkcFAIL;
    return Set(P().output_color, v);
  }
  // No range check here: a negative value makes OutputSize fall back to the file's own flip.
  int32_t SetUserFlip(int32_t v) override { return Set(P().user_flip, v); }
  int32_t SetHighlight(int32_t v) override {
    if (v < 0 || v > 9) return tkcFAIL;
    return Set(P().highlight, v);
  }
  int32_t SetShotSelect(int32_t v) override {
    if (v < 0) return tkcFAIL;
    P().shot_select = unsigned(v);
    return tkcOK;
  }
  int32_t SetUserMul(double M0, double M1, double M2, double M3) override {
    const double m[4] = {M0, M1, M2, M3};
    // All four are checked before any is stored, so a rejected call leaves the multipliers
    // unchanged.
    for (int i = 0; i < 4; ++i) {
      if (!std::isfinite(m[i]) || m[i] < 0) return tkcFAIL;
    }
    for (int i = 0; i < 4; ++i) P().user_mul[i] = float(m[i]);
    return tkcOK;
  }

private:
  libraw_output_params_t& P() { return fRaw->imgdata.params; }
  // A stated data size larger than the whole file (or the memory limit) is forged: refused
  // instead of allocated. fBufferSize is the size of the opened file.
  bool DataSizeFits() const {
    // Example: a 20 MB file stating 50 MB of data is refused. A memory limit of 0 means only the
    // file size counts.
    const int64_t stated = fRaw->StatedDataSize();
    return stated <= fBufferSize && (fMemoryLimit <= 0 || stated <= fMemoryLimit);
  }
  // Starts at 0, and is 0 after a stream whose size couldn't be read.
  int64_t fBufferSize = 0;
  // In bytes; 0 means no limit was set.
  int64_t fMemoryLimit = 0;
  template <class T> static int32_t Set(T& field, int v) {
    field = v;
    return tkcOK;
  }
  int32_t SetAber(int i, double v) {
    if (!std::isfinite(v) || v <= 0) return tkcFAIL;
    P().aber[i] = 1.0 / v;
    return tkcOK;
  }
  static int32_t Put(int32_t* Out, int32_t v) {
    if (!Out) return tkcFAIL;
    *Out = v;
    return tkcOK;
  }
  template <class T> static int32_t PutPtr(const T** Out, const T* p) {
    if (!Out) return tkcFAIL;
    *Out = p;
    return tkcOK;
  }
  int32_t Hand(libraw_processed_image_t* img, int err, TIELibRawProcessedImage** Out) {
    // Frees the image on every path where it isn't handed on.
    std::unique_ptr<libraw_processed_image_t, TMemImageDeleter> guard(img);
    fErrorStatus = err;
    if (!img && err == LIBRAW_SUCCESS) fErrorStatus = LIBRAW_UNSPECIFIED_ERROR;
    if (fErrorStatus != LIBRAW_SUCCESS) return tkcOK;
    *Out = std::make_unique<TLibRawImage>(guard.release()).release();
    return tkcOK;
  }
  // Output size after half size and orientation.
  int32_t OutputSize(int32_t* W, int32_t* H) {
    if (!W && !H) return tkcFAIL;
    int w = 0, h = 0;
    if (fProcessed) {
      int c = 0, b = 0;
      fRaw->get_mem_image_format(&w, &h, &c, &b);
    } else {
      const auto& s = fRaw->imgdata.sizes;
      w = s.width;
      h = s.height;
      // Half size rounds up: 4001 becomes 2001.
      if (P().half_size) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
      }
      // A user flip of 0 or more replaces the file's flip; any flip with value 4 set swaps width
      // and height.
      int flip = P().user_flip >= 0 ? P().user_flip : s.flip;
      if (flip & 4) std::swap(w, h);
    }
    if (W) *W = w;
    if (H) *H = h;
    return tkcOK;
  }
  // Copies LibRaw's metadata into the module's own records. Each record is reset to zeros first,
  // so fields that aren't copied read as 0. Text goes through CopyText, so every string is
  // terminated.
  void FillRecords() {
    const auto& d = fRaw->imgdata;
    fIParams = {};
    CopyText(fIParams.make, d.idata.make);
    CopyText(fIParams.model, d.idata.model);
    CopyText(fIParams.software, d.idata.software);
    CopyText(fIParams.normalized_make, d.idata.normalized_make);
    CopyText(fIParams.normalized_model, d.idata.normalized_model);
    fIParams.raw_count = d.idata.raw_count;
    fIParams.dng_version = d.idata.dng_version;
    fIParams.is_foveon = d.idata.is_foveon;
    fIParams.colors = d.idata.colors;
    fIParams.filters = d.idata.filters;
    CopyText(fIParams.cdesc, d.idata.cdesc);

    fLens = {};
    fLens.MinFocal = d.lens.MinFocal;
    fLens.MaxFocal = d.lens.MaxFocal;
    fLens.MaxAp4MinFocal = d.lens.MaxAp4MinFocal;
    fLens.MaxAp4MaxFocal = d.lens.MaxAp4MaxFocal;
    fLens.EXIF_MaxAp = d.lens.EXIF_MaxAp;
    CopyText(fLens.LensMake, d.lens.LensMake);
    CopyText(fLens.Lens, d.lens.Lens);
    CopyText(fLens.LensSerial, d.lens.LensSerial);
    CopyText(fLens.InternalLensSerial, d.lens.InternalLensSerial);
    fLens.FocalLengthIn35mmFormat = d.lens.FocalLengthIn35mmFormat;

    fShooting = {};
    fShooting.DriveMode = d.shootinginfo.DriveMode;
    fShooting.FocusMode = d.shootinginfo.FocusMode;
    fShooting.MeteringMode = d.shootinginfo.MeteringMode;
    fShooting.AFPoint = d.shootinginfo.AFPoint;
    fShooting.ExposureMode = d.shootinginfo.ExposureMode;
    fShooting.ExposureProgram = d.shootinginfo.ExposureProgram;
    fShooting.ImageStabilization = d.shootinginfo.ImageStabilization;
    CopyText(fShooting.BodySerial, d.shootinginfo.BodySerial);
    CopyText(fShooting.InternalBodySerial, d.shootinginfo.InternalBodySerial);

    fOther = {};
    fOther.iso_speed = d.other.iso_speed;
    fOther.shutter = d.other.shutter;
    fOther.aperture = d.other.aperture;
    fOther.focal_len = d.other.focal_len;
    fOther.timestamp = int64_t(d.other.timestamp);
    fOther.shot_order = d.other.shot_order;
    std::memcpy(fOther.gpsdata, d.other.gpsdata, sizeof(fOther.gpsdata));
    const auto& g = d.other.parsed_gps;
    for (int i = 0; i < 3; ++i) {
      fOther.parsed_gps.latitude[i] = g.latitude[i];
      fOther.parsed_gps.longitude[i] = g.longitude[i];
      fOther.parsed_gps.gpstimestamp[i] = g.gpstimestamp[i];
    }
    fOther.parsed_gps.altitude = g.altitude;
    fOther.parsed_gps.altref = g.altref;
    fOther.parsed_gps.latref = g.latref;
    fOther.parsed_gps.longref = g.longref;
    fOther.parsed_gps.gpsstatus = g.gpsstatus;
    fOther.parsed_gps.gpsparsed = g.gpsparsed;
    CopyText(fOther.desc, d.other.desc);
    CopyText(fOther.artist, d.other.artist);
    for (int i = 0; i < 4; ++i) fOther.analogbalance[i] = d.other.analogbalance[i];
  }
  // A negative Offset is reported as an unexpected end of file, and any other as corruption at
  // that offset. The text goes to tkcReportMessage with the caller's callback data.
  static void DataError(void* Data, const char* File, const int Offset) {
    auto* self = static_cast<TIELibRawImpl*>(Data);
    char text[512];
    if (Offset < 0)
      std::snprintf(text, sizeof text, "%s: Unexpected end of file", File ? File : "unknown file");
    else
      std::snprintf(text, sizeof text, "%s: data corrupted at %d", File ? File : "unknown file",
                    Offset);
    tkcReportMessage(self->fCallbackData, text);
  }
  static int Trampoline(void* Data, enum LibRaw_progress Stage, int Iteration, int Expected) {
    auto* self = static_cast<TIELibRawImpl*>(Data);
    // Without a callback, processing always continues.
    if (!self->fCallback) return 0;
    // LibRaw cancels on any non-zero answer.
    return self->fCallback(self->fCallbackData, int32_t(Stage), Iteration, Expected) != 0 ? 1 : 0;
  }

  // declared before the processor, which reads from it until it is destroyed
  std::unique_ptr<TIELibRawStreamInput> fInput;
  std::unique_ptr<TLibRawProc> fRaw;
  // Each flag is set only by a successful step: Unpack needs fOpened, Process needs fUnpacked,
  // MakeImage and the copy steps need fProcessed, and MakeThumbnail needs fThumbUnpacked.
  bool fOpened = false, fUnpacked = false, fThumbUnpacked = false, fProcessed = false;
  int32_t fErrorStatus = 0;
  TIELibRawProgressCallback fCallback = nullptr;
  void* fCallbackData = nullptr;
  TIELibRaw_iparams fIParams{};
  TIELibRaw_lensinfo fLens{};
  TIELibRaw_shootinginfo fShooting{};
  TIELibRaw_imgother fOther{};
};

} // namespace

// The caller owns the returned object; a failed construction gives null.
TIELibRaw* tkcNewLibRaw() {
  try {
    return std::make_unique<TIELibRawImpl>().release();
  } catch (...) {
    return nullptr;
  }
}
