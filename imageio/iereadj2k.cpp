/*
 * Decodes JPEG 2000, either the container or a bare code stream, through OpenJPEG, fed from a
 * TStream by callbacks over a TSource that fixes where the data starts and how long it is. Read
 * sets up the decoder and reads the header into TIOParams, stopping there for a preview. Otherwise
 * it decodes and converts the components row by row into a grey, 1-bit or RGB bitmap at 8 or 16
 * bits, with an optional alpha plane. Failures go through IEReadFail with why(), which prefers a
 * truncation message when the decoder ran off the data and otherwise gives the decoder's first
 * error.
 */
#include "imageio/iereadj2k.h"

#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imageio/iecommon.h"
#include "imageio/iereadutil.h"

namespace {

// start is the stream position when reading began, and size is the number of bytes from there to
// the end; the decoder's offsets are relative to start.
struct TSource {
  TStream* s;
  int64_t start, size;
  bool atEnd = false; // the decoder asked for bytes past the end of the data
};

// Returns (OPJ_SIZE_T)-1, OpenJPEG's end-of-data value, when nothing was read or the stream threw,
// and marks atEnd so that the failure is reported as truncation.
OPJ_SIZE_T ReadFn(void* buf, OPJ_SIZE_T n, void* user) {
  auto* c = static_cast<TSource*>(user);
  try {
    const int64_t got = c->s->Read(buf, int64_t(n));
    if (got <= 0) c->atEnd = true;
    return got > 0 ? OPJ_SIZE_T(got) : OPJ_SIZE_T(-1);
  } catch (...) {
    c->atEnd = true;
    return OPJ_SIZE_T(-1);
  }
}
// Moves by n but clamps the target to the data and returns the distance actually moved. Example:
// start 100, size 50, position 140 and n = 20 give target 150, so it returns 10.
OPJ_OFF_T SkipFn(OPJ_OFF_T n, void* user) {
  auto* c = static_cast<TSource*>(user);
  try {
    const int64_t pos = c->s->Position();
    const int64_t to = std::clamp<int64_t>(pos + n, c->start, c->start + c->size);
    c->s->SetPosition(to);
    return to - pos;
  } catch (...) {
    return -1;
  }
}
// pos is relative to start, and a target beyond the end of the data is refused.
OPJ_BOOL SeekFn(OPJ_OFF_T pos, void* user) {
  auto* c = static_cast<TSource*>(user);
  if (pos < 0 || pos > c->size) return OPJ_FALSE;
  try {
    c->s->SetPosition(c->start + pos);
    return OPJ_TRUE;
  } catch (...) {
    return OPJ_FALSE;
  }
}
void Quiet(const char*, void*) {}
// Keeps the decoder's first error message (without its line end) in the string at User.
void KeepFirstError(const char* Message, void* User) {
  auto* first = static_cast<std::string*>(User);
  // Later messages are dropped so that the report names the first cause; trailing newlines and
  // spaces are trimmed.
  if (!first->empty() || !Message) return;
  *first = Message;
  while (!first->empty() && (first->back() == '\n' || first->back() == ' ')) first->pop_back();
}

struct TStreamFree {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct TCodecFree {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct TImageFree {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};

void Read(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
          bool Preview, OPJ_CODEC_FORMAT Format) {
  if (Progress.Aborting) *Progress.Aborting = false;
  TSource src{&Stream, 0, 0};
  try {
    src.start = Stream.Position();
    src.size = Stream.Size() - src.start;
  } catch (...) {
    return IEReadFail(Progress, "cannot read the stream");
  }
  std::string error; // the decoder's first error
  // Why the decoder stopped: the data ended, or what it reported.
  auto why = [&](const char* Otherwise) {
    if (src.atEnd) return "truncated at byte " + std::to_string(src.start + src.size);
    return error.empty() ? std::string(Otherwise) : error;
  };
  // A 64 KiB input stream; the read, skip and seek callbacks all work on src, and the declared
  // length tells the decoder where the data ends.
  std::unique_ptr<opj_stream_t, TStreamFree> st(opj_stream_create(1 << 16, OPJ_TRUE));
  std::unique_ptr<opj_codec_t, TCodecFree> codec(opj_create_decompress(Format));
  if (!st || !codec) return IEReadFail(Progress, "out of memory");
  opj_stream_set_user_data(st.get(), &src, nullptr);
  opj_stream_set_user_data_length(st.get(), OPJ_UINT64(src.size));
  opj_stream_set_read_function(st.get(), ReadFn);
  opj_stream_set_skip_function(st.get(), SkipFn);
  opj_stream_set_seek_function(st.get(), SeekFn);
  opj_set_error_handler(codec.get(), KeepFirstError, &error);
  opj_set_warning_handler(codec.get(), Quiet, nullptr);
  opj_set_info_handler(codec.get(), Quiet, nullptr);
  opj_dparameters_t dp;
  opj_set_default_decoder_parameters(&dp);
  if (!opj_setup_decoder(codec.get(), &dp))
    return IEReadFail(Progress, why("decoder set-up failed"));
  if (opj_has_thread_support()) opj_codec_set_threads(codec.get(), IEProcessorCount());
  opj_image_t* raw = nullptr;
  if (!opj_read_header(st.get(), codec.get(), &raw)) {
    // The header image is released here because the unique_ptr takes it only after a successful
    // header read.
    opj_image_destroy(raw);
    return IEReadFail(Progress, why("damaged JPEG 2000 header"));
  }
  std::unique_ptr<opj_image_t, TImageFree> image(raw);
  if (!image || image->numcomps == 0) return IEReadFail(Progress, "no image components");
  if (image->x1 <= image->x0 || image->y1 <= image->y0)
    return IEReadFail(Progress, "invalid image area");
  // The width and height are computed in 64 bits so that the difference of two unsigned corners
  // cannot wrap.
  const int64_t w64 = int64_t(image->x1) - image->x0, h64 = int64_t(image->y1) - image->y0;
  const int nc = int(image->numcomps);
  const opj_image_comp_t& c0 = image->comps[0];
  const int prec = int(c0.prec);
  // Component 0 sets the output depth; keeping the precision at 16 or below keeps the 1u << prec
  // shifts below and the 16-bit output in range.
  if (prec < 1 || prec > 16)
    return IEReadFail(Progress, "unsupported " + std::to_string(prec) + "-bit samples");
  const bool colour = nc >= 3;
  bool ycc = image->color_space == OPJ_CLRSPC_SYCC;
  // With an unknown colour space, a subsampled second component makes the image be treated as
  // YCbCr.
  if (colour && image->color_space == OPJ_CLRSPC_UNKNOWN &&
      (image->comps[1].dx > 1 || image->comps[1].dy > 1))
    ycc = true;
  int alphaComp = -1;
  // The last component flagged as alpha wins; without a flag, the last of 2 or 4 components is
  // taken as alpha.
  for (int i = 0; i < nc; ++i)
    if (image->comps[i].alpha) alphaComp = i;
  if (alphaComp < 0 && (nc == 2 || nc == 4)) alphaComp = nc - 1;

  // The dimensions are capped at INT32_MAX for the record, while the size check below sees the
  // full 64-bit values.
  const int w = int(std::min<int64_t>(w64, INT32_MAX)), h = int(std::min<int64_t>(h64, INT32_MAX));
  IESetReadSize(IOParams, w, h);
  IOParams.OriginalWidth = w;
  IOParams.OriginalHeight = h;
  IOParams.SetImageCount(1);
  IOParams.BitsPerSample = prec;
  IOParams.SamplesPerPixel = nc;
  IOParams.J2000_ColorSpace = !colour ? ioJ2000_GRAYLEV : ycc ? ioJ2000_YCbCr : ioJ2000_RGB;
  IOParams.J2000_SubSamplingH = colour ? int32_t(std::max<OPJ_UINT32>(1, image->comps[1].dx)) : 1;
  IOParams.J2000_SubSamplingV = colour ? int32_t(std::max<OPJ_UINT32>(1, image->comps[1].dy)) : 1;
  IOParams.FreeColorMap();
  // OpenJPEG keeps every component as 32-bit integers; lossy streams rarely go below 0.005 bits
  // per pixel.
  const std::string size = IEReadSizeProblem(w64, h64, 4.0 * std::min(nc, 4) + 6, src.size, 8000);
  if (!size.empty()) return IEReadFail(Progress, size);
  // A preview ends with the header's parameters, and nothing is decoded.
  if (Preview) return;
  // Zero subsampling would divide by zero in sampleRow, and a precision outside 1..16 would break
  // its shifts; only the up to four components that are used get checked.
  for (int i = 0; i < std::min(nc, 4); ++i)
    if (image->comps[i].dx == 0 || image->comps[i].dy == 0 || image->comps[i].prec < 1 ||
        image->comps[i].prec > 16)
      return IEReadFail(Progress, "unsupported component " + std::to_string(i));

  if (!opj_decode(codec.get(), st.get(), image.get()) || !opj_end_decompress(codec.get(), st.get()))
    return IEReadFail(Progress, why("damaged JPEG 2000 data"));
  for (int i = 0; i < std::min(nc, 4); ++i)
    if (!image->comps[i].data) return IEReadFail(Progress, why("damaged JPEG 2000 data"));

  // Samples of more than 8 bits are kept only when NativePixelFormat asks for it; otherwise every
  // sample is scaled to 8 bits.
  const bool keep16 = prec > 8 && IOParams.NativePixelFormat;
  const TIEPixelFormat pf = colour ? (keep16 ? ie48RGB : ie24RGB)
                                   : (prec == 1 ? ie1g
                                      : keep16  ? ie16g
                                                : ie8g);
  if (!Bitmap.Allocate(w, h, pf)) return IEReadFail(Progress, "out of memory");
  // An alpha plane is used only when the alpha component is not the first and, in colour, lies
  // after the three colour components; grey with alpha at index 1 qualifies.
  TIEBitmap* alpha = alphaComp >= 0 && alphaComp != 0 && (colour ? alphaComp >= 3 : true)
                         ? Bitmap.AlphaChannel()
                         : nullptr;

  // Sample of component i at image position (x, y), unsigned, at its own precision.
  auto sampleRow = [&](int i, int y, std::vector<int32_t>& out) {
    const opj_image_comp_t& c = image->comps[i];
    // Maps image row y onto the component's own grid as (y + y0) / dy - c.y0, clamped into 0..h-1.
    // Example: with dy = 2 and zero origins, row 5 reads component row 2.
    const int64_t cy = std::min<int64_t>(int64_t(c.h) - 1, (y + int64_t(image->y0)) / c.dy - c.y0);
    const int32_t* row = c.data + std::max<int64_t>(0, cy) * c.w;
    // Signed samples are shifted up by half the range, so that 8-bit values -128..127 become
    // 0..255, and are then clamped to the precision's maximum.
    const int32_t off = c.sgnd ? (1 << (c.prec - 1)) : 0;
    const int32_t maxv = int32_t((1u << c.prec) - 1);
    // A direct copy is used when the component is neither subsampled nor offset and is at least as
    // wide as the image.
    if (c.dx == 1 && c.x0 == image->x0 && c.w >= OPJ_UINT32(w)) {
      for (int x = 0; x < w; ++x) out[size_t(x)] = std::clamp(row[x] + off, 0, maxv);
    } else {
      for (int x = 0; x < w; ++x) {
        const int64_t cx =
            std::clamp<int64_t>((x + int64_t(image->x0)) / c.dx - c.x0, 0, int64_t(c.w) - 1);
        out[size_t(x)] = std::clamp(row[cx] + off, 0, maxv);
      }
    }
  };
  auto scaleTo = [](int32_t v, int from, int32_t toMax) {
    const int32_t fromMax = int32_t((1u << from) - 1);
    // A rounded rescale between two maximums. Example: 12-bit 2048 at 8 bits gives (2048 * 255 +
    // 2047) / 4095 = 128.
    return fromMax == toMax ? v : int32_t((int64_t(v) * toMax + fromMax / 2) / fromMax);
  };
  std::vector<int32_t> s0(static_cast<size_t>(w)), s1(static_cast<size_t>(w)),
      s2(static_cast<size_t>(w)), sa(static_cast<size_t>(w));
  const int outMax = keep16 ? 65535 : 255;
  Progress.per1 = 100.0 / h;
  for (int y = 0; y < h; ++y) {
    uint8_t* d = Bitmap.GetScanLine(y);
    sampleRow(0, y, s0);
    if (colour) {
      sampleRow(1, y, s1);
      sampleRow(2, y, s2);
      const int p1 = int(image->comps[1].prec), p2 = int(image->comps[2].prec);
      if (ycc) {
        // Chroma is centred on half of component 0's range, and the results stay at that
        // precision, which is why q1 and q2 use prec below.
        const double half = double(1 << (prec - 1));
        const int32_t maxv = int32_t((1u << prec) - 1);
        for (int x = 0; x < w; ++x) {
          const double Y = s0[size_t(x)], cb = s1[size_t(x)] - half, cr = s2[size_t(x)] - half;
          s0[size_t(x)] = std::clamp(int32_t(std::lround(Y + 1.402 * cr)), 0, maxv);
          s1[size_t(x)] =
              std::clamp(int32_t(std::lround(Y - 0.344136 * cb - 0.714136 * cr)), 0, maxv);
          s2[size_t(x)] = std::clamp(int32_t(std::lround(Y + 1.772 * cb)), 0, maxv);
        }
      }
      const int q1 = ycc ? prec : p1, q2 = ycc ? prec : p2;
      if (keep16) {
        TRGB48* o = reinterpret_cast<TRGB48*>(d);
        for (int x = 0; x < w; ++x)
          o[x] = TRGB48{uint16_t(scaleTo(s0[size_t(x)], prec, outMax)),
                        uint16_t(scaleTo(s1[size_t(x)], q1, outMax)),
                        uint16_t(scaleTo(s2[size_t(x)], q2, outMax))};
      } else {
        // Within each 3-byte pixel the bytes are written blue, green, red.
        for (int x = 0; x < w; ++x, d += 3) {
          d[2] = uint8_t(scaleTo(s0[size_t(x)], prec, outMax));
          d[1] = uint8_t(scaleTo(s1[size_t(x)], q1, outMax));
          d[0] = uint8_t(scaleTo(s2[size_t(x)], q2, outMax));
        }
      }
    } else if (pf == ie1g) {
      // The row is cleared first; bits run from the most significant bit of each byte, and any
      // non-zero sample sets its bit.
      std::memset(d, 0, size_t((w + 7) / 8));
      for (int x = 0; x < w; ++x)
        if (s0[size_t(x)]) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    } else if (keep16) {
      uint16_t* o = reinterpret_cast<uint16_t*>(d);
      for (int x = 0; x < w; ++x) o[x] = uint16_t(scaleTo(s0[size_t(x)], prec, outMax));
    } else {
      for (int x = 0; x < w; ++x) d[x] = uint8_t(scaleTo(s0[size_t(x)], prec, outMax));
    }
    if (alpha) {
      sampleRow(alphaComp, y, sa);
      uint8_t* a = alpha->GetScanLine(y);
      const int pa = int(image->comps[alphaComp].prec);
      // Alpha is always scaled to 8 bits, whatever keep16 is.
      for (int x = 0; x < w; ++x) a[x] = uint8_t(scaleTo(sa[size_t(x)], pa, 255));
    }
    // An abort keeps the rows written so far and skips the final 100.
    if (!DoProgress(Progress, int(y * Progress.per1))) return;
  }
  DoProgress(Progress, 100);
}

// Compares the first Len bytes, at most 16, with Sig and restores the position afterwards.
bool StartsWith(TStream& Stream, const char* Sig, int Len) {
  const int64_t pos = Stream.Position();
  uint8_t b[16] = {};
  const bool r = Stream.Read(b, Len) == Len && std::memcmp(b, Sig, size_t(Len)) == 0;
  Stream.SetPosition(pos);
  return r;
}

} // namespace

void IEReadJP2Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview) {
  // A code stream named .jp2 is read as what it is.
  Read(Stream, Bitmap, IOParams, Progress, Preview,
       IEJ2KTryStream(Stream) ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
}

void IEReadJ2KStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview) {
  // A stream that passes IEJP2TryStream is read as a container even when the caller asked for a
  // code stream.
  Read(Stream, Bitmap, IOParams, Progress, Preview,
       IEJP2TryStream(Stream) ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
}

bool IEJP2TryStream(TStream& Stream) {
  return StartsWith(Stream, "\x00\x00\x00\x0cjP  \r\n\x87\n", 12);
}

bool IEJ2KTryStream(TStream& Stream) {
  return StartsWith(Stream, "\xff\x4f\xff\x51", 4);
}
