// The JPEG 2000 writer. The native path builds the whole image for OpenJPEG and encodes it in one
// go with the options text "rate=... prg=..."; the module path hands rows to the codec module's
// tile-based writer, splitting large images into tiles to bound its working memory.
#include "writers/iej2000.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openjpeg.h>

#include "codec/tkcodec_opj.h"
#include "engine/iecodecstream.h"
#include "engine/ieengine.h"
#include "engine/ielib.h"
#include "imageio/iewriteprep.h"

// to_chars in general format writes the shortest form. For example, J2000_Rate 0.5 with resolution
// scaling gives "rate=0.5 prg=rlcp"; every other ScalableBy value gives lrcp.
std::string IEJ2000OptionsText(const TIOParams& P) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), P.J2000_Rate, std::chars_format::general);
  std::string s = "rate=" + std::string(buf, r.ptr);
  s += P.J2000_ScalableBy == ioJ2000_Resolution ? " prg=rlcp" : " prg=lrcp";
  return s;
}

void IEJ2000TileSize(int Width, int Height, int Channels, int64_t T, int& TW, int& TH) {
  TW = Width;
  TH = Height;
  if (T < 1 || int64_t(Width) * Height * Channels * 4 <= T) return;
  for (int v = 2;; ++v) {
    TW = Width / v;
    TH = Height / v;
    if (int64_t(TW) * TH * Channels * 4 < T || TW <= 1 || TH <= 1) break;
  }
  if (TW & 1) ++TW;
  if (TH & 1) ++TH;
}

namespace {

// ---- Native path --------------------------------------------------------------------------------

struct TOptions {
  double Rate = 1;
  OPJ_PROG_ORDER Order = OPJ_LRCP;
};

// Reads "rate=<number>" and "prg=<order>" from an options text; other words are ignored.
TOptions ParseOptions(const std::string& Text) {
  // Defaults stand for any missing or unusable word: rate 1 and LRCP order.
  TOptions o;
  size_t pos = 0;
  // Words are split at single spaces, and pos = end + 1 steps past the space. An empty word from a
  // doubled space matches nothing.
  while (pos < Text.size()) {
    size_t end = Text.find(' ', pos);
    if (end == std::string::npos) end = Text.size();
    const std::string w = Text.substr(pos, end - pos);
    if (w.rfind("rate=", 0) == 0) {
      double v = 0;
      auto r = std::from_chars(w.data() + 5, w.data() + w.size(), v);
      // A rate that does not parse, or is not positive, leaves the default.
      if (r.ec == std::errc() && v > 0) o.Rate = v;
    } else if (w == "prg=rlcp") {
      o.Order = OPJ_RLCP;
    } else if (w == "prg=lrcp") {
      o.Order = OPJ_LRCP;
    }
    pos = end + 1;
  }
  return o;
}

// OpenJPEG takes (OPJ_SIZE_T)-1 as a write error. Exceptions from the stream become that value so
// they do not pass through the C library.
OPJ_SIZE_T NativeWrite(void* Buffer, OPJ_SIZE_T Count, void* User) {
  auto* s = static_cast<TStream*>(User);
  int64_t w = 0;
  try {
    w = s->Write(Buffer, int64_t(Count));
  } catch (...) {
    w = 0;
  }
  return w == int64_t(Count) ? Count : OPJ_SIZE_T(-1);
}
// Skips with an absolute seek from the current position and reports the count only when the stream
// lands there.
OPJ_OFF_T NativeSkip(OPJ_OFF_T Count, void* User) {
  auto* s = static_cast<TStream*>(User);
  try {
    const int64_t cur = s->Position();
    return s->Seek(cur + Count, soBeginning) == cur + Count ? Count : -1;
  } catch (...) {
    return -1;
  }
}
OPJ_BOOL NativeSeek(OPJ_OFF_T Pos, void* User) {
  auto* s = static_cast<TStream*>(User);
  try {
    return s->Seek(Pos, soBeginning) == Pos ? OPJ_TRUE : OPJ_FALSE;
  } catch (...) {
    return OPJ_FALSE;
  }
}
// Discards OpenJPEG's messages; success is judged by return values alone.
void Quiet(const char*, void*) {}

// These deleters let unique_ptr release each OpenJPEG object on every exit path.
struct TImageDeleter {
  void operator()(opj_image_t* p) const { opj_image_destroy(p); }
};
struct TCodecDeleter {
  void operator()(opj_codec_t* p) const { opj_destroy_codec(p); }
};
struct TStreamDeleter {
  void operator()(opj_stream_t* p) const { opj_stream_destroy(p); }
};

// Fills an OpenJPEG image row by row from the prepared bitmap, then encodes it in one go into
// Stream through a buffered stream. Empty images and failed steps set the abort flag.
void NativeWriteStream(TStream& Stream, const TIEBitmap& Source, TIOParams& P, int Format,
                       TProgressRec& Progress) {
  const int width = Source.Width(), height = Source.Height();
  bool localAbort = false;
  bool* aborting = Progress.Aborting ? Progress.Aborting : &localAbort;
  if (width <= 0 || height <= 0) {
    *aborting = true;
    return;
  }
  // The alpha plane is merged on white (24-bit pixels; dropped in other formats), on a copy.
  std::unique_ptr<TIEBitmap> flat;
  const TIEBitmap* prepared =
      IEPrepareForWriter(Source, TIEWriterInput{{}, ie24RGB, false}, flat, Progress);
  if (!prepared) return;
  const TIEBitmap& Bitmap = *prepared;
  // Grey buffers set the grey colour space and their depth in the record, which the later steps
  // read.
  switch (Bitmap.PixelFormat()) {
  case ie1g:
    P.BitsPerSample = 1, P.J2000_ColorSpace = ioJ2000_GRAYLEV;
    break;
  case ie8g:
    P.BitsPerSample = 8, P.J2000_ColorSpace = ioJ2000_GRAYLEV;
    break;
  case ie16g:
    P.BitsPerSample = 16, P.J2000_ColorSpace = ioJ2000_GRAYLEV;
    break;
  default:
    break;
  }
  // per1 maps rows to percent; for example, 200 rows give 0.5 per row.
  Progress.per1 = 100.0 / height;
  Progress.val = 0;

  // Formats without a row rule of their own are written from a 24-bit copy.
  const TIEBitmap* W = &Bitmap;
  std::unique_ptr<TIEBitmap> copy;
  const TIEPixelFormat pf0 = Bitmap.PixelFormat();
  // Only these five formats have row code of their own below.
  if (pf0 != ie1g && pf0 != ie8g && pf0 != ie16g && pf0 != ie24RGB && pf0 != ie48RGB) {
    copy = std::make_unique<TIEBitmap>();
    if (!copy->Allocate(width, height, ie24RGB)) {
      *aborting = true;
      return;
    }
    copy->CopyAndConvertFormat(Bitmap);
    W = copy.get();
  }
  const TIEPixelFormat pf = W->PixelFormat();
  // Deep buffers are written with 16-bit samples.
  int prec = pf == ie48RGB ? 16 : P.BitsPerSample;
  if (prec < 1 || prec > 16) prec = 8;
  const uint32_t maxval = (1u << prec) - 1;
  const bool grey = P.J2000_ColorSpace == ioJ2000_GRAYLEV;
  const int ncomp = grey ? 1 : 3;

  opj_image_cmptparm_t cp[3];
  std::memset(cp, 0, sizeof(cp));
  // Components are full size and unsigned, so each holds width x height values, row-major, at y *
  // width + x.
  for (int i = 0; i < ncomp; ++i) {
    cp[i].dx = cp[i].dy = 1;
    cp[i].w = OPJ_UINT32(width);
    cp[i].h = OPJ_UINT32(height);
    cp[i].prec = OPJ_UINT32(prec);
    cp[i].sgnd = 0;
  }
  std::unique_ptr<opj_image_t, TImageDeleter> image(
      opj_image_create(OPJ_UINT32(ncomp), cp, grey ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
  if (!image) {
    *aborting = true;
    return;
  }
  // The image area starts at the origin and matches the bitmap size.
  image->x0 = 0;
  image->y0 = 0;
  image->x1 = OPJ_UINT32(width);
  image->y1 = OPJ_UINT32(height);

  const TIEGlobalSettings& gs = IEGlobalSettings();
  const double f = double(maxval) / 255.0;
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = W->GetScanLine(y);
    OPJ_INT32* c0 = image->comps[0].data + size_t(y) * size_t(width);
    if (grey) {
      switch (pf) {
      case ie24RGB:
        for (int x = 0; x < width; ++x, src += 3) {
          // The grey weights are percentages, so the sum is divided by 100 and then scaled from
          // 0..255 to 0..maxval. For example, a grey of 128 at 12 bits becomes 2055.
          const int g = (src[2] * gs.RedToGrayCoef + src[1] * gs.GreenToGrayCoef +
                         src[0] * gs.BlueToGrayCoef) /
                        100;
          c0[x] = OPJ_INT32(std::trunc(g / 255.0 * maxval));
        }
        break;
      case ie48RGB: {
        const TRGB48* p = reinterpret_cast<const TRGB48*>(src);
        for (int x = 0; x < width; ++x)
          c0[x] =
              OPJ_INT32((int64_t(p[x].r) * gs.RedToGrayCoef + int64_t(p[x].g) * gs.GreenToGrayCoef +
                         int64_t(p[x].b) * gs.BlueToGrayCoef) /
                        100);
        break;
      }
      case ie8g:
        for (int x = 0; x < width; ++x) c0[x] = src[x];
        break;
      case ie16g: {
        const uint16_t* p = reinterpret_cast<const uint16_t*>(src);
        for (int x = 0; x < width; ++x) c0[x] = p[x];
        break;
      }
      default: // ie1g
        for (int x = 0; x < width; ++x) c0[x] = (src[x >> 3] >> (7 - (x & 7))) & 1;
        break;
      }
    } else {
      OPJ_INT32* c1 = image->comps[1].data + size_t(y) * size_t(width);
      OPJ_INT32* c2 = image->comps[2].data + size_t(y) * size_t(width);
      if (pf == ie48RGB) {
        const TRGB48* p = reinterpret_cast<const TRGB48*>(src);
        for (int x = 0; x < width; ++x) {
          c0[x] = p[x].r;
          c1[x] = p[x].g;
          c2[x] = p[x].b;
        }
      } else if (pf == ie24RGB) {
        // ie24RGB pixels are stored blue, green, red, hence src[2] feeds the red component.
        for (int x = 0; x < width; ++x, src += 3) {
          c0[x] = OPJ_INT32(std::trunc(f * src[2]));
          c1[x] = OPJ_INT32(std::trunc(f * src[1]));
          c2[x] = OPJ_INT32(std::trunc(f * src[0]));
        }
      } else {
        // Grey buffers asked for as colour: the grey value in all three components.
        for (int x = 0; x < width; ++x) {
          // 16-bit grey keeps its high byte, and a 1-bit pixel becomes 0 or 255 before scaling.
          int v = pf == ie8g    ? src[x]
                  : pf == ie16g ? (reinterpret_cast<const uint16_t*>(src)[x] >> 8)
                                : ((src[x >> 3] >> (7 - (x & 7))) & 1) * 255;
          c0[x] = c1[x] = c2[x] = OPJ_INT32(std::trunc(f * v));
        }
      }
    }
    // A refused progress report stops filling rows.
    if (!DoProgress(Progress, int(std::trunc((y + 1) * Progress.per1)))) break;
  }

  const TOptions o = ParseOptions(IEJ2000OptionsText(P));
  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  p.tcp_numlayers = 1;
  p.cp_disto_alloc = 1;
  // tcp_rates is a compression ratio, so rate 0.25 gives 4. A rate of 1 or more gives 0, which
  // sets no ratio target for the single layer.
  p.tcp_rates[0] = o.Rate < 1 ? float(1.0 / o.Rate) : 0.0f;
  p.prog_order = o.Order;
  // The multi-component transform is used only with three components.
  p.tcp_mct = grey ? 0 : 1;
  // Levels grow while 2^nres fits the shorter side, capped at 6. For example, a shorter side of 20
  // gives 5, so 2^(nres-1) never exceeds that side.
  int nres = 1;
  while (nres < 6 && (1 << nres) <= std::min(width, height)) ++nres;
  p.numresolution = nres;

  std::unique_ptr<opj_codec_t, TCodecDeleter> codec(
      opj_create_compress(Format == ieJ2KFormatJ2K ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
  if (!codec) {
    *aborting = true;
    return;
  }
  // All three message channels go to Quiet.
  opj_set_info_handler(codec.get(), Quiet, nullptr);
  opj_set_warning_handler(codec.get(), Quiet, nullptr);
  opj_set_error_handler(codec.get(), Quiet, nullptr);
  bool ok = opj_setup_encoder(codec.get(), &p, image.get());
  {
    // The OpenJPEG stream points at buffered, so os is destroyed first and only then are the
    // buffered bytes flushed. A failed flush also fails the save.
    TIEBufferedWriteStream buffered(Stream, 8192);
    std::unique_ptr<opj_stream_t, TStreamDeleter> os(
        opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE));
    if (ok && os) {
      // No free function is given: buffered lives in this scope.
      opj_stream_set_user_data(os.get(), &buffered, nullptr);
      opj_stream_set_write_function(os.get(), NativeWrite);
      opj_stream_set_skip_function(os.get(), NativeSkip);
      opj_stream_set_seek_function(os.get(), NativeSeek);
      ok = opj_start_compress(codec.get(), image.get(), os.get()) &&
           opj_encode(codec.get(), os.get()) && opj_end_compress(codec.get(), os.get());
    } else {
      ok = false;
    }
    os.reset();
    if (!buffered.Flush()) ok = false;
  }
  // A failed encoding (a stream that refused bytes) is reported through the abort flag.
  if (!ok) *aborting = true;
}

// ---- Module path --------------------------------------------------------------------------------

void Check(int32_t Status, const char* What) {
  // Any status other than tkcOK throws, naming the call. The module path wraps every module call
  // in this check.
  if (Status != tkcOK)
    throw EIEJPEG2000Exception(std::string("Codec library call failed: ") + What);
}

} // namespace

void OPJWriteStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& P, int Format,
                    TProgressRec& Progress) {
  bool localAbort = false;
  bool* aborting = Progress.Aborting ? Progress.Aborting : &localAbort;
  bool success = false;
  // TFinal sets the abort flag on every exit that leaves success false, including early returns
  // and the unwinding after a Check throws.
  struct TFinal {
    bool& Success;
    bool* Aborting;
    ~TFinal() {
      if (!Success) *Aborting = true;
    }
  } final{success, aborting};

  const int width = Bitmap.Width(), height = Bitmap.Height();
  if (width <= 0 || height <= 0) return;
  // A bare code stream is written as RGB when YCbCr is asked for.
  if (Format == ieJ2KFormatJ2K && P.J2000_ColorSpace == ioJ2000_YCbCr)
    P.J2000_ColorSpace = ioJ2000_RGB;

  const TIEBitmap* W = &Bitmap;
  std::unique_ptr<TIEBitmap> copy;
  // Converts the caller's bitmap into an owned copy of format To and points W at it. Returns false
  // when the copy cannot be allocated.
  auto convert = [&](TIEPixelFormat To) {
    copy = std::make_unique<TIEBitmap>();
    if (!copy->Allocate(width, height, To)) return false;
    copy->CopyAndConvertFormat(Bitmap);
    W = copy.get();
    return true;
  };
  int colorCode, bits;
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  switch (P.J2000_ColorSpace) {
  case ioJ2000_GRAYLEV:
    // Other buffers become ie1g for 1 bit, ie8g up to 8 and ie16g up to 16, so bits is 1, 8 or 16.
    // Deeper requests abort.
    if (pf != ie1g && pf != ie8g && pf != ie16g) {
      if (P.BitsPerSample > 16) return;
      if (!convert(P.BitsPerSample == 1 ? ie1g : P.BitsPerSample <= 8 ? ie8g : ie16g)) return;
    }
    colorCode = 2;
    bits = W->BitCount();
    break;
  case ioJ2000_YCbCr:
    if (pf != ie24RGB && !convert(ie24RGB)) return;
    colorCode = 3;
    bits = 8;
    break;
  default:
    if (pf != ie24RGB && pf != ie48RGB) {
      if (P.BitsPerSample > 16) return;
      if (!convert(P.BitsPerSample <= 8 ? ie24RGB : ie48RGB)) return;
    }
    colorCode = 1;
    // Bits per component: 24 gives 8, and 48 gives 16.
    bits = W->BitCount() / 3;
    break;
  }
  // The alpha plane goes along with the rows (the copy's own, else the caller's).
  const TIEBitmap* alpha = W->AlphaPlane();
  // A converted copy without its own alpha plane uses the caller's, whose rows match because the
  // sizes are equal.
  if (!alpha && W != &Bitmap) alpha = Bitmap.AlphaPlane();

  int tw, th;
  // The tile size uses the channel count of the buffer actually written.
  IEJ2000TileSize(width, height, W->ChannelCount(), IEGlobalSettings().JPEG2000SliceMemoryThreshold,
                  tw, th);

  // A missing module is reported as an exception rather than through the abort flag.
  TIELib* lib = IELib(false);
  if (!lib) throw EIEJPEG2000Exception(IELibMissingMessage());
  struct TWDel {
    void operator()(TIELibOPJWriter* p) const { delete p; }
  };
  struct TIDel {
    void operator()(TIELibOPJImage* p) const { delete p; }
  };
  TIELibOPJWriter* wraw = nullptr;
  // Each module object is checked and then owned by a unique_ptr that deletes it on every exit.
  Check(lib->createOPJWriter(&wraw), "createOPJWriter");
  std::unique_ptr<TIELibOPJWriter, TWDel> writer(wraw);
  if (!writer) return;
  TIELibOPJImage* iraw = nullptr;
  // Each subsampling flag is on only for a factor of 2 in its direction.
  Check(writer->NewOPJImage(width, height, colorCode, bits, alpha ? tkcTRUE : tkcFALSE,
                            P.J2000_SubSamplingH == 2 ? tkcTRUE : tkcFALSE,
                            P.J2000_SubSamplingV == 2 ? tkcTRUE : tkcFALSE, tw, th, &iraw),
        "NewOPJImage");
  std::unique_ptr<TIELibOPJImage, TIDel> image(iraw);
  if (!image) return;
  int32_t ready = tkcFALSE;
  Check(image->ImageReady(&ready), "ImageReady");
  if (!ready) return;

  // Layer 0 gets the quality when it is not 100, and a rate of 100 - J2000_Rate * 100, so rate 1
  // gives 0 and rate 0.25 gives 75. Rate allocation is turned on for lossy settings.
  if (P.J2000_Quality != 100) Check(writer->SetLayerQuality(0, P.J2000_Quality), "SetLayerQuality");
  Check(writer->SetLayerRate(0, 100 - P.J2000_Rate * 100), "SetLayerRate");
  if (P.J2000_Rate < 1 || P.J2000_Quality < 100)
    Check(writer->SetRateAllocation(tkcTRUE), "SetRateAllocation");
  Check(writer->SetProgression(P.J2000_ScalableBy == ioJ2000_Resolution ? 1 : 0), "SetProgression");
  Check(writer->AttachImage(image.get()), "AttachImage");

  // provider adapts Stream for the module, which writes through it from BeginCompress to
  // EndCompress.
  TIEVCLStreamProvider provider(Stream);
  Check(writer->AttachStream(&provider), "AttachStream");
  int32_t begun = 0;
  Check(writer->BeginCompress(Format == ieJ2KFormatJ2K ? ievOPJ_J2K : ievOPJ_JP2, &begun),
        "BeginCompress");

  int32_t n = 0;
  Check(writer->TileCount(&n), "TileCount");
  // Progress spans all tiles as n times th rows. For example, 4 tiles of 2500 rows give 0.01 per
  // row.
  Progress.per1 = n > 0 ? 100.0 / (double(n) * th) : 0;
  bool tileOk = true;
  for (int32_t t = 0; t < n && tileOk; ++t) {
    int32_t x0, y0, w, h, reserved;
    // Each tile's rows are handed over one at a time with the tile's bounds, the alpha row
    // alongside when there is one. The tile is then encoded, and a failed tile ends the loop.
    Check(writer->TileBounds(t, &x0, &y0, &w, &h, &reserved), "TileBounds");
    for (int32_t i = 0; i < h; ++i) {
      Check(image->PutTileRow(i, W->GetScanLine(y0 + i),
                              alpha ? alpha->GetScanLine(y0 + i) : nullptr, x0, y0, w, h),
            "PutTileRow");
      if (!DoProgress(Progress, int(std::trunc((double(t) * th + i) * Progress.per1)))) break;
    }
    int32_t enc = 0;
    Check(writer->EncodeTile(t, &enc), "EncodeTile");
    tileOk = enc != 0;
  }
  int32_t endResult = 0;
  // EndCompress runs even after a failed tile. Success needs both a good EndCompress and every
  // tile encoded.
  Check(writer->EndCompress(&endResult), "EndCompress");
  success = endResult != 0 && tileOk;
}

void J2KWriteStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& P, int Format,
                    TProgressRec& Progress) {
  // The module engine needs the codec module; without it, the exception leaves before anything is
  // written.
  if (ActiveJPEG2000Engine() == ieenDLL) {
    if (!IELibAvailable(false)) throw EIEJPEG2000Exception(IELibMissingMessage());
    OPJWriteStream(Stream, Bitmap, P, Format, Progress);
    return;
  }
  NativeWriteStream(Stream, Bitmap, P, Format, Progress);
}
