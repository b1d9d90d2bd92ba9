// The legacy decoder over LibRaw (see tkcodec_dcraw.h).
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE first
#include <jpeglib.h>
#include <libraw/libraw.h>

#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/tkcodec_dcraw.h"
#include "codec/tkcodec_factories.h"

namespace {

// The jpeg_error_mgr must stay the first member, because JpegFail casts libjpeg's err pointer back
// to the whole struct to reach the jump buffer.
struct TJpegErr {
  jpeg_error_mgr pub;
  jmp_buf jb;
};

// Replaces libjpeg's error_exit, which must not return; the longjmp lands in DecodeJpeg's setjmp
// branch, which destroys the decompressor and reports false.
void JpegFail(j_common_ptr c) {
  longjmp(reinterpret_cast<TJpegErr*>(c->err)->jb, 1);
}

// Decodes a JPEG into RGB bytes; false on any error.
bool DecodeJpeg(const uint8_t* d, size_t n, std::vector<uint8_t>& rgb, int& w, int& h) {
  jpeg_decompress_struct c{};
  TJpegErr e{};
  c.err = jpeg_std_error(&e.pub);
  e.pub.error_exit = JpegFail;
  if (setjmp(e.jb)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, d, static_cast<unsigned long>(n));
  jpeg_read_header(&c, TRUE);
  // Asking for JCS_RGB gives three bytes per pixel whatever the stored colour space, so every row
  // below is w * 3 bytes.
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  w = int(c.output_width);
  h = int(c.output_height);
  rgb.assign(size_t(w) * size_t(h) * 3, 0);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = rgb.data() + size_t(c.output_scanline) * size_t(w) * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

// Adapts LibRaw to the TIELibDCRaw interface: AddParam collects dcraw-style arguments, Execute
// reads the stream and decodes it, and the getters then report sizes, names and rows of the
// decoded image.
class TDCRaw final : public TIELibDCRaw {
public:
  TDCRaw() : fRaw(std::make_unique<LibRaw>(0)) {}

  int32_t AddParam(const char* Text) override {
    if (!Text) return tkcFAIL;
    fArgs.emplace_back(Text);
    return tkcOK;
  }

  int32_t Execute(TIELibDCRawRead Read, TIELibDCRawSeek Seek, void* StreamData,
                  TIELibDCRawProgress Progress, void* ProgressData, int32_t* Result) override {
    // Execute returns tkcFAIL only for missing callbacks or a thrown exception; a LibRaw error is
    // reported through *Result with tkcOK.
    if (!Read || !Seek || !Result) return tkcFAIL;
    try {
      *Result = Run(Read, Seek, StreamData, Progress, ProgressData);
      return tkcOK;
    } catch (...) {
      return tkcFAIL;
    }
  }

  int32_t GetInt(int32_t What, int32_t* Out) override {
    if (!Out) return tkcFAIL;
    const auto& s = fRaw->imgdata.sizes;
    switch (What) {
    // Before an image is decoded, the width comes from identification alone, so a caller can learn
    // the output size after a "-i" run.
    case ievWIDTH:
      *Out = fHave ? fW : (fIdentified ? OutW() : 0);
      break;
    case ievHEIGHT:
      *Out = fHave ? fH : (fIdentified ? OutH() : 0);
      break;
    case ievORIGINAL_WIDTH:
      *Out = fIdentified ? s.raw_width : 0;
      break;
    case ievORIGINAL_HEIGHT:
      *Out = fIdentified ? s.raw_height : 0;
      break;
    case ievPIXELFORMAT:
      *Out = fBits16 ? ievRGB48 : ievRGB24;
      break;
    default:
      return tkcFAIL;
    }
    return tkcOK;
  }

  int32_t GetText(int32_t What, char* Buffer, int32_t BufferSize) override {
    if (!Buffer || BufferSize <= 0) return tkcFAIL;
    const char* s = "";
    // When nothing was identified, every What copies the empty string and returns tkcOK; the
    // default case fails only after identification.
    if (fIdentified) {
      switch (What) {
      case ievMAKE:
        s = fRaw->imgdata.idata.make;
        break;
      case ievMODEL:
        s = fRaw->imgdata.idata.model;
        break;
      case ievMODEL2:
        s = fRaw->imgdata.color.model2;
        break;
      default:
        return tkcFAIL;
      }
    }
    // Copies at most BufferSize - 1 bytes and always ends the buffer with a zero, so long names
    // are cut. For example, BufferSize 8 keeps 7 characters.
    std::strncpy(Buffer, s, size_t(BufferSize - 1));
    Buffer[BufferSize - 1] = 0;
    return tkcOK;
  }

  int32_t HasImage(int32_t* Out) override {
    if (!Out) return tkcFAIL;
    *Out = fHave ? tkcTRUE : tkcFALSE;
    return tkcOK;
  }

  int32_t CopyRow(int32_t Row, void* Dest) override {
    if (!fHave || !Dest || Row < 0 || Row >= fH) return tkcFAIL;
    const size_t n = size_t(fW) * 3;
    // 16-bit rows are copied as stored (R, G, B). 8-bit rows are written with the first and third
    // bytes of each pixel swapped, so Dest receives B, G, R.
    if (fBits16) {
      std::memcpy(Dest, fPix16.data() + size_t(Row) * n, n * 2);
    } else {
      const uint8_t* s = fPix8.data() + size_t(Row) * n;
      uint8_t* d = static_cast<uint8_t*>(Dest);
      for (int x = 0; x < fW; ++x, s += 3, d += 3) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
      }
    }
    return tkcOK;
  }

private:
  // Falls back to the full size when iwidth is zero and halves it, rounding up, for half_size:
  // 6001 becomes 3001. A flip with bit 4 set swaps the axes, so the width is taken from the
  // height.
  int OutW() const {
    const auto& s = fRaw->imgdata.sizes;
    int w = s.iwidth ? s.iwidth : s.width;
    if (fRaw->imgdata.params.half_size && !s.iwidth) w = (w + 1) / 2;
    return (s.flip & 4) ? (s.iheight ? s.iheight : s.height) : w;
  }
  int OutH() const {
    const auto& s = fRaw->imgdata.sizes;
    int h = s.iheight ? s.iheight : s.height;
    if (fRaw->imgdata.params.half_size && !s.iheight) h = (h + 1) / 2;
    return (s.flip & 4) ? (s.iwidth ? s.iwidth : s.width) : h;
  }

  struct TCb {
    TIELibDCRawProgress Fn;
    void* Data;
  };
  static int LibRawProgress(void* d, LibRaw_progress stage, int, int) {
    auto* cb = static_cast<TCb*>(d);
    // the stages are powers of two in processing order: map them onto 0..100
    int idx = 0;
    // idx is the base-2 logarithm of the stage: stage 32 gives idx 5, then 5 * 100 / 20 = 25
    // percent. From stage 2^20 on, the result is capped at 100.
    for (unsigned v = unsigned(stage); v > 1; v >>= 1) ++idx;
    int per = std::min(100, idx * 100 / 20);
    // A zero from the caller's progress function becomes 1, which LibRaw takes as a request to
    // stop processing.
    return cb->Fn(cb->Data, per) == 0 ? 1 : 0;
  }

  // Applies the argument list; false on a malformed one.
  bool ApplyArgs(bool& IdentifyOnly, bool& Thumb) {
    auto& P = fRaw->imgdata.params;
    size_t i = 0, n = fArgs.size();
    // Consumes the next argument as a number and moves i past it. The whole text must parse and be
    // finite, so "2x" or "inf" fails.
    auto num = [&](double& v) {
      if (i + 1 >= n) return false;
      const char* s = fArgs[++i].c_str();
      char* end = nullptr;
      v = std::strtod(s, &end);
      return end != s && *end == 0 && std::isfinite(v);
    };
    for (; i < n; ++i) {
      const std::string& a = fArgs[i];
      double x = 0, y = 0;
      // These two tokens are passed over; any other argument not matched below is ignored without
      // error.
      if (a == "par.000" || a == "par.111") continue;
      if (a == "-i")
        IdentifyOnly = true;
      else if (a == "-e")
        Thumb = true;
      else if (a == "-6")
        P.output_bps = 16;
      else if (a == "-h")
        P.half_size = 1;
      else if (a == "-q") {
        if (!num(x) || x < 0 || x > 12) return false;
        P.user_qual = int(x);
      } else if (a == "-a")
        P.use_auto_wb = 1;
      else if (a == "-w")
        P.use_camera_wb = 1;
      else if (a == "-f")
        P.four_color_rgb = 1;
      else if (a == "-b") {
        if (!num(x) || x <= 0) return false;
        P.bright = float(x);
      } else if (a == "-g") {
        // "-g 2.2 4.5" stores 1 / 2.2 (about 0.4545) as the power and 4.5 as the toe slope.
        if (!num(x) || !num(y) || x <= 0) return false;
        P.gamm[0] = 1.0 / x;
        P.gamm[1] = y;
      } else if (a == "-C") {
        if (!num(x) || !num(y) || x <= 0 || y <= 0) return false;
        P.aber[0] = 1.0 / x;
        P.aber[2] = 1.0 / y;
      } else if (a == "-o") {
        if (!num(x) || x < 0 || x > 5) return false;
        P.output_color = int(x);
      } else if (a == "-r") {
        // Needs exactly four following numbers; fewer makes the whole argument list malformed.
        for (int k = 0; k < 4; ++k) {
          if (!num(x)) return false;
          P.user_mul[k] = float(x);
        }
      } else if (a == "-t") {
        if (!num(x)) return false;
        P.user_flip = int(x);
      }
    }
    return true;
  }

  int Run(TIELibDCRawRead Read, TIELibDCRawSeek Seek, void* SD, TIELibDCRawProgress Progress,
          void* PD) {
    // Clears the state of a previous Execute, so the getters never describe an earlier file after
    // a failed run.
    fHave = fIdentified = false;
    bool identify = false, thumb = false;
    if (!ApplyArgs(identify, thumb)) return LIBRAW_UNSPECIFIED_ERROR;
    fBits16 = fRaw->imgdata.params.output_bps == 16;
    // the whole stream into memory
    int64_t size = Seek(SD, 0, 2);
    // Seek with origin 2 returns the stream's length. An empty or unseekable stream stops here,
    // before any allocation.
    if (size <= 0) return LIBRAW_IO_ERROR;
    Seek(SD, 0, 0);
    fData.resize(size_t(size));
    int64_t got = 0;
    while (got < size) {
      int64_t r = Read(SD, fData.data() + got, size - got);
      if (r <= 0) break;
      got += r;
    }
    // A short read trims the buffer to the bytes actually received, and LibRaw then sees only
    // those.
    fData.resize(size_t(got));
    TCb cb{Progress, PD};
    // The handler points at cb, a local of this call, so it is removed again once processing ends.
    if (Progress) fRaw->set_progress_handler(&LibRawProgress, &cb);
    int rc = fRaw->open_buffer(fData.data(), fData.size());
    if (rc != LIBRAW_SUCCESS) return rc;
    fIdentified = true;
    // "-i" stops after identification: the size and names can be read, but HasImage stays false.
    if (identify) return LIBRAW_SUCCESS;
    libraw_processed_image_t* img = nullptr;
    int err = 0;
    if (thumb) {
      if ((rc = fRaw->unpack_thumb()) != LIBRAW_SUCCESS) return rc;
      img = fRaw->dcraw_make_mem_thumb(&err);
    } else {
      if ((rc = fRaw->unpack()) != LIBRAW_SUCCESS) return rc;
      if ((rc = fRaw->dcraw_process()) != LIBRAW_SUCCESS) return rc;
      img = fRaw->dcraw_make_mem_image(&err);
    }
    fRaw->set_progress_handler(nullptr, nullptr);
    if (!img) return err ? err : LIBRAW_UNSPECIFIED_ERROR;
    // Frees LibRaw's processed image through dcraw_clear_mem when Take returns, since Take has
    // copied the pixels into fPix8 or fPix16.
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> hold(
        img, [](libraw_processed_image_t* p) { LibRaw::dcraw_clear_mem(p); });
    return Take(*img);
  }

  int Take(const libraw_processed_image_t& img) {
    // An embedded preview may come back as JPEG bytes; it is decoded to 8-bit RGB, so the output
    // depth is 8 bits even after "-6".
    if (img.type == LIBRAW_IMAGE_JPEG) {
      int w = 0, h = 0;
      if (!DecodeJpeg(img.data, img.data_size, fPix8, w, h)) return LIBRAW_UNSPECIFIED_ERROR;
      fW = w;
      fH = h;
      fBits16 = false;
      fHave = w > 0 && h > 0;
      return fHave ? LIBRAW_SUCCESS : LIBRAW_UNSPECIFIED_ERROR;
    }
    // Only bitmaps with one or three channels at 8 or 16 bits are accepted. A one-channel value
    // such as 120 is repeated into all three channels below.
    if (img.type != LIBRAW_IMAGE_BITMAP || img.width == 0 || img.height == 0 ||
        (img.colors != 1 && img.colors != 3) || (img.bits != 8 && img.bits != 16))
      return LIBRAW_UNSPECIFIED_ERROR;
    fW = img.width;
    fH = img.height;
    fBits16 = img.bits == 16;
    const size_t px = size_t(fW) * fH;
    if (fBits16) {
      fPix16.resize(px * 3);
      const uint16_t* s = reinterpret_cast<const uint16_t*>(img.data);
      for (size_t i = 0; i < px; ++i)
        for (int c = 0; c < 3; ++c)
          fPix16[i * 3 + size_t(c)] = s[i * img.colors + (img.colors == 3 ? size_t(c) : 0)];
    } else {
      fPix8.resize(px * 3);
      for (size_t i = 0; i < px; ++i)
        for (int c = 0; c < 3; ++c)
          fPix8[i * 3 + size_t(c)] = img.data[i * img.colors + (img.colors == 3 ? size_t(c) : 0)];
    }
    fHave = true;
    return LIBRAW_SUCCESS;
  }

  std::unique_ptr<LibRaw> fRaw;
  std::vector<std::string> fArgs;
  // The whole file stays in a member because LibRaw reads from the buffer given to open_buffer
  // during unpack.
  std::vector<uint8_t> fData;
  std::vector<uint8_t> fPix8;
  std::vector<uint16_t> fPix16;
  int fW = 0, fH = 0;
  bool fBits16 = false, fHave = false, fIdentified = false;
};

} // namespace

// Returns nullptr when construction throws, for example when LibRaw cannot be allocated. The
// caller owns the object.
TIELibDCRaw* tkcNewDCRaw() {
  try {
    return new TDCRaw();
  } catch (...) {
    return nullptr;
  }
}
