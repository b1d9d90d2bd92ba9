#include "imageio/iereadjpeg.h"

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "imageio/iereadexif.h"

namespace {

struct TErr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void ErrorExit(j_common_ptr cinfo) {
  TErr* e = reinterpret_cast<TErr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  longjmp(e->jump, 1);
}
void OutputMessage(j_common_ptr) {}

// Source manager pulling from a TStream.
struct TSrc {
  jpeg_source_mgr pub;
  TStream* stream;
  JOCTET buf[16384];
  bool eof;
};

void InitSource(j_decompress_ptr) {}
boolean FillInput(j_decompress_ptr cinfo) {
  TSrc* s = reinterpret_cast<TSrc*>(cinfo->src);
  int64_t n = 0;
  try {
    n = s->stream->Read(s->buf, sizeof(s->buf));
  } catch (...) {
    n = 0;
  }
  if (n <= 0) {
    // Premature end: hand libjpeg an end marker so it finishes with a warning.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->buf[0] = 0xFF;
    s->buf[1] = JPEG_EOI;
    n = 2;
    s->eof = true;
  }
  s->pub.next_input_byte = s->buf;
  s->pub.bytes_in_buffer = size_t(n);
  return TRUE;
}
void SkipInput(j_decompress_ptr cinfo, long count) {
  TSrc* s = reinterpret_cast<TSrc*>(cinfo->src);
  while (count > 0) {
    if (long(s->pub.bytes_in_buffer) >= count) {
      s->pub.next_input_byte += count;
      s->pub.bytes_in_buffer -= size_t(count);
      return;
    }
    count -= long(s->pub.bytes_in_buffer);
    s->pub.bytes_in_buffer = 0;
    FillInput(cinfo);
    if (s->eof) return;
  }
}
void TermSource(j_decompress_ptr) {}

// Everything the decoding routine touches lives here, outside the frame that may be left by
// longjmp, so no destructor is skipped.
struct TJob {
  jpeg_decompress_struct cinfo;
  TErr err;
  TSrc src;
  TIEBitmap* bitmap = nullptr;
  TIOParams* params = nullptr;
  TProgressRec* progress = nullptr;
  bool preview = false;
  std::vector<uint8_t> exif;    // APP1 EXIF payload (TIFF block)
  std::vector<uint8_t> icc;     // the ICC profile put together from its APP2 chunks
  std::vector<uint8_t> cmykRow; // scratch row for CMYK input
  int denom = 1;
  int64_t available = -1; // bytes from the start of the JPEG to the end of the stream
  int srcWidth = 0, srcHeight = 0, components = 0;
  bool created = false;
  bool ok = false;
  bool reason = false; // err.message holds a reason of our own
};

int ChooseDenominator(const TIOParams& p, int w, int h) {
  switch (p.JPEG_Scale) {
  case ioJPEG_HALF:
    return 2;
  case ioJPEG_QUARTER:
    return 4;
  case ioJPEG_EIGHTH:
    return 8;
  case ioJPEG_AUTOCALC: {
    if (p.LoadToWidth <= 0 || p.LoadToHeight <= 0) return 1;
    for (int d : {8, 4, 2}) {
      int sw = (w + d - 1) / d, sh = (h + d - 1) / d;
      if (sw >= p.LoadToWidth && sh >= p.LoadToHeight) return d;
    }
    return 1;
  }
  default:
    return 1;
  }
}

// Returns false on a libjpeg error (message in job.err.message).
bool Decode(TJob& job) {
  j_decompress_ptr c = &job.cinfo;
  c->err = jpeg_std_error(&job.err.pub);
  job.err.pub.error_exit = ErrorExit;
  job.err.pub.output_message = OutputMessage;
  if (setjmp(job.err.jump)) return false;
  jpeg_create_decompress(c);
  job.created = true;
  c->src = &job.src.pub;
  job.src.pub.init_source = InitSource;
  job.src.pub.fill_input_buffer = FillInput;
  job.src.pub.skip_input_data = SkipInput;
  job.src.pub.resync_to_restart = jpeg_resync_to_restart;
  job.src.pub.term_source = TermSource;
  job.src.pub.bytes_in_buffer = 0;
  job.src.pub.next_input_byte = nullptr;
  jpeg_save_markers(c, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(c, JPEG_APP0 + 2, 0xFFFF); // ICC profile chunks
  jpeg_read_header(c, TRUE);
  {
    JOCTET* icc = nullptr;
    unsigned int iccLength = 0;
    // chunks that do not make a whole profile (missing, repeated, miscounted) give none
    if (jpeg_read_icc_profile(c, &icc, &iccLength) && icc) {
      job.icc.assign(icc, icc + iccLength);
      std::free(icc);
    }
  }
  for (jpeg_saved_marker_ptr m = c->marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 &&
        std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      job.exif.assign(m->data + 6, m->data + m->data_length);
      break;
    }
  }
  job.srcWidth = int(c->image_width);
  job.srcHeight = int(c->image_height);
  job.components = c->num_components;
  TIOParams& p = *job.params;
  if (c->saw_JFIF_marker && c->X_density > 0 && c->Y_density > 0) {
    double f = c->density_unit == 2 ? 2.54 : 1.0;
    if (c->density_unit == 1 || c->density_unit == 2) {
      p.SetDpiX(int(c->X_density * f));
      p.SetDpiY(int(c->Y_density * f));
    }
  }
  if (job.preview) {
    job.ok = true;
    return true;
  }
  job.denom = ChooseDenominator(p, job.srcWidth, job.srcHeight);
  c->scale_num = 1;
  c->scale_denom = unsigned(job.denom);
  c->dct_method = p.JPEG_DCTMethod == ioJPEG_IFAST   ? JDCT_IFAST
                  : p.JPEG_DCTMethod == ioJPEG_FLOAT ? JDCT_FLOAT
                                                     : JDCT_ISLOW;
  const bool grey = c->jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK;
  if (grey)
    c->out_color_space = JCS_GRAYSCALE;
  else if (cmyk)
    c->out_color_space = JCS_CMYK;
  else
    c->out_color_space = JCS_EXT_BGR;
  // A header claiming far more pixels than the data can hold is refused before anything is
  // allocated. Only the bytes from the first scan on count (padding segments before it hold no
  // pixels); a Huffman-coded block takes at least one bit per component and scan, so no real file
  // reaches 1024 pixels per byte. Arithmetic coding has no such floor and meets only the memory
  // policy.
  std::string why;
  if (job.available >= 0 && !c->arith_code) {
    int64_t scanData = -1;
    try {
      scanData = job.src.stream->Size() - job.src.stream->Position() +
                 int64_t(job.src.pub.bytes_in_buffer);
    } catch (...) {
    }
    if (job.src.eof) scanData = 0;
    why = IECheckDataSize(job.srcWidth, job.srcHeight, scanData, 1024);
  }
  jpeg_calc_output_dimensions(c);
  if (why.empty())
    why = IECheckImageSize(int64_t(c->output_width), int64_t(c->output_height), grey ? 8 : 24);
  if (!why.empty()) {
    std::snprintf(job.err.message, sizeof(job.err.message), "%s", why.c_str());
    job.reason = true;
    return false;
  }
  // libjpeg's own buffers (the whole coefficient array of a progressive image) obey the policy too
  c->mem->max_memory_to_use = long(std::min<int64_t>(IEImageMemoryLimit(), LONG_MAX));
  jpeg_start_decompress(c);
  const int w = int(c->output_width), h = int(c->output_height);
  if (!job.bitmap->Allocate(w, h, grey ? ie8g : ie24RGB)) {
    std::snprintf(job.err.message, sizeof(job.err.message), "out of memory for %s",
                  IESizeText(w, h).c_str());
    job.reason = true;
    return false;
  }
  if (cmyk) job.cmykRow.resize(size_t(w) * 4);
  TProgressRec& pr = *job.progress;
  pr.per1 = h > 0 ? 100.0 / h : 0;
  const bool adobeInverted = c->saw_Adobe_marker;
  while (c->output_scanline < c->output_height) {
    int y = int(c->output_scanline);
    uint8_t* row = job.bitmap->GetScanLine(y);
    JSAMPROW rp = cmyk ? job.cmykRow.data() : row;
    jpeg_read_scanlines(c, &rp, 1);
    if (cmyk) {
      const uint8_t* s = job.cmykRow.data();
      for (int x = 0; x < w; ++x, s += 4, row += 3) {
        int C = s[0], M = s[1], Y = s[2], K = s[3];
        if (!adobeInverted) {
          C = 255 - C;
          M = 255 - M;
          Y = 255 - Y;
          K = 255 - K;
        }
        row[0] = uint8_t(Y * K / 255);
        row[1] = uint8_t(M * K / 255);
        row[2] = uint8_t(C * K / 255);
      }
    }
    if (!DoProgress(pr, int(y * pr.per1))) {
      jpeg_abort_decompress(c);
      job.ok = true;
      return true; // the caller sees the abort flag
    }
  }
  jpeg_finish_decompress(c);
  job.ok = true;
  return true;
}

} // namespace

void IEReadJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                      TProgressRec& Progress, bool Preview) {
  if (Progress.Aborting) *Progress.Aborting = false;
  auto job = std::make_unique<TJob>();
  job->src.stream = &Stream;
  job->src.eof = false;
  job->bitmap = &Bitmap;
  job->params = &IOParams;
  job->progress = &Progress;
  job->preview = Preview;
  try {
    job->available = Stream.Size() - Stream.Position();
  } catch (...) {
    job->available = -1;
  }
  bool ok = Decode(*job);
  int warnings = int(job->err.pub.num_warnings);
  if (job->created) jpeg_destroy_decompress(&job->cinfo);
  if (!ok) {
    // a libjpeg error after the data ran out is the end of the data
    std::string why = job->reason    ? std::string(job->err.message)
                      : job->src.eof ? std::string()
                                     : "JPEG data: " + std::string(job->err.message);
    if (why.empty()) {
      try {
        why = "truncated at byte " + std::to_string(Stream.Size());
      } catch (...) {
        why = "JPEG data: " + std::string(job->err.message);
      }
    }
    IESetFailure(Progress, why);
    return;
  }
  IOParams.JPEG_WarningTot = warnings;
  IESetReadSize(IOParams, job->srcWidth, job->srcHeight);
  IOParams.OriginalWidth = job->srcWidth;
  IOParams.OriginalHeight = job->srcHeight;
  IOParams.BitsPerSample = 8;
  IOParams.SamplesPerPixel = job->components == 1 ? 1 : 3;
  IOParams.JPEG_Scale_Used = job->denom;
  IOParams.FreeColorMap();
  IOParams.InputICCProfile = std::move(job->icc);

  TIEExifBlockInfo info;
  if (!job->exif.empty() && IOParams.GetMetaData) {
    TIEMemoryViewStream ms(job->exif.data(), int64_t(job->exif.size()));
    if (IEReadExifBlock(ms, 0, int64_t(job->exif.size()), IOParams, info)) {
      if (IOParams.JPEG_GetExifThumbnail() && info.ThumbnailOffset >= 0) {
        TIEMemoryViewStream ts(job->exif.data() + info.ThumbnailOffset, info.ThumbnailLength);
        auto thumb = std::make_unique<TIEBitmap>();
        TIOParams tp;
        bool aborting = false;
        TProgressRec tpr;
        tpr.Aborting = &aborting;
        IEReadJpegStream(ts, *thumb, tp, tpr, false);
        if (!aborting && !thumb->IsEmpty()) IOParams.EXIF_Bitmap = std::move(thumb);
      }
    }
  }
  if (!Preview && IOParams.JPEG_EnableAdjustOrientation && info.Orientation > 1) {
    IEApplyExifOrientation(Bitmap, info.Orientation);
    if (info.Orientation >= 5) IESetReadSize(IOParams, job->srcHeight, job->srcWidth);
    IOParams.SetEXIF_Orientation(1);
  }
  if (!Preview) DoProgress(Progress, 100);
}

bool IEJpegTryStream(TStream& Stream) {
  int64_t pos = Stream.Position();
  uint8_t b[3] = {};
  bool r = Stream.Read(b, 3) == 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
  Stream.SetPosition(pos);
  return r;
}

bool IEJpegFindFrame(const TIEJpegReadAt& ReadAt, int64_t Size, TIEJpegFrame& Frame) {
  uint8_t b[5];
  if (Size < 4 || !ReadAt(0, b, 2) || b[0] != 0xFF || b[1] != 0xD8) return false;
  int64_t p = 2;
  for (int guard = 0; guard < 4096 && p + 4 <= Size; ++guard) {
    if (!ReadAt(p, b, 4) || b[0] != 0xFF) return false;
    const uint8_t m = b[1];
    if (m == 0xFF) { // fill byte
      ++p;
      continue;
    }
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) { // markers without a length
      p += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return false; // no frame header before the scan
    const int64_t len = int64_t(b[2]) << 8 | b[3];
    if (len < 2) return false;
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (p + 9 > Size || !ReadAt(p + 4, b, 5)) return false;
      Frame.Marker = m;
      Frame.Height = int32_t(b[1] << 8 | b[2]);
      Frame.Width = int32_t(b[3] << 8 | b[4]);
      return Frame.Width > 0 && Frame.Height > 0;
    }
    p += 2 + len;
  }
  return false;
}
