/*
 * Decodes TIFF through libtiff, whose functions are bound lazily through TTiffApi.
 * IEReadTIFFStream opens the stream with client callbacks that measure every position from where
 * the TIFF starts (TClient.base). libtiff's errors and warnings are silenced, and single
 * allocations are capped. The chosen directory's tags go into the record, along with ICC and EXIF
 * data when metadata is requested. Sizes the data cannot plausibly hold are then refused. Decoding
 * takes one of four paths: native 16-bit through Read16, 1- or 8-bit grey scanlines, 8-bit
 * contiguous RGB scanlines, or libtiff's RGBA interface in bands of rows. IETIFFTryStream checks
 * only the four-byte signature.
 */
#include "imageio/iereadtiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imageio/ielazylib.h"
#include "imageio/iereadexif.h"

namespace {

// libtiff's functions, bound at the first TIFF read.
struct TTiffApi : TIELazyLibrary {
  TTiffApi() : TIELazyLibrary(TK_SONAME_TIFF) {}
  TK_LAZY_FUNCTION(ClientOpenExt, TIFFClientOpenExt);
  TK_LAZY_FUNCTION(Close, TIFFClose);
  TK_LAZY_FUNCTION(GetField, TIFFGetField);
  TK_LAZY_FUNCTION(GetFieldDefaulted, TIFFGetFieldDefaulted);
  TK_LAZY_FUNCTION(IsTiled, TIFFIsTiled);
  TK_LAZY_FUNCTION(NumberOfDirectories, TIFFNumberOfDirectories);
  TK_LAZY_FUNCTION(OpenOptionsAlloc, TIFFOpenOptionsAlloc);
  TK_LAZY_FUNCTION(OpenOptionsFree, TIFFOpenOptionsFree);
  TK_LAZY_FUNCTION(OpenOptionsSetErrorHandlerExtR, TIFFOpenOptionsSetErrorHandlerExtR);
  TK_LAZY_FUNCTION(OpenOptionsSetMaxSingleMemAlloc, TIFFOpenOptionsSetMaxSingleMemAlloc);
  TK_LAZY_FUNCTION(OpenOptionsSetWarningHandlerExtR, TIFFOpenOptionsSetWarningHandlerExtR);
  TK_LAZY_FUNCTION(RGBAImageBegin, TIFFRGBAImageBegin);
  TK_LAZY_FUNCTION(RGBAImageEnd, TIFFRGBAImageEnd);
  TK_LAZY_FUNCTION(RGBAImageGet, TIFFRGBAImageGet);
  TK_LAZY_FUNCTION(RGBAImageOK, TIFFRGBAImageOK);
  TK_LAZY_FUNCTION(ReadScanline, TIFFReadScanline);
  TK_LAZY_FUNCTION(ReadTile, TIFFReadTile);
  TK_LAZY_FUNCTION(ScanlineSize, TIFFScanlineSize);
  TK_LAZY_FUNCTION(SetDirectory, TIFFSetDirectory);
  TK_LAZY_FUNCTION(StripSize64, TIFFStripSize64);
  TK_LAZY_FUNCTION(TileSize, TIFFTileSize);
  TK_LAZY_FUNCTION(TileSize64, TIFFTileSize64);
};

// The shared instance. Its Error() is checked before a read uses any bound function.
const TTiffApi& Tiff() {
  return IELazyApi<TTiffApi>();
}

// Passed to libtiff as the handle. base is the stream position at open, so libtiff's offsets count
// from the TIFF's first byte.
struct TClient {
  TStream* s;
  int64_t base;
  bool cameShort = false; // a read found fewer bytes than it asked for: the data ran out
};

// A short read or an exception sets cameShort, which lets damaged() report truncation instead of
// corrupt data. An exception reads as 0 bytes.
tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n) {
  auto* c = static_cast<TClient*>(h);
  try {
    const int64_t got = c->s->Read(buf, int64_t(n));
    if (got < int64_t(n)) c->cameShort = true;
    return tmsize_t(got);
  } catch (...) {
    c->cameShort = true;
    return 0;
  }
}
// The file is opened for reading, so writes do nothing.
tmsize_t WriteProc(thandle_t, void*, tmsize_t) {
  return 0;
}
// Adds base to absolute offsets and subtracts it from every result. With base 100, a seek to 8
// moves the stream to 108 and returns 8. Exceptions return -1.
toff_t SeekProc(thandle_t h, toff_t off, int whence) {
  auto* c = static_cast<TClient*>(h);
  try {
    int64_t o = int64_t(off);
    switch (whence) {
    case SEEK_SET:
      return toff_t(c->s->Seek(c->base + o, soBeginning) - c->base);
    case SEEK_CUR:
      return toff_t(c->s->Seek(o, soCurrent) - c->base);
    default:
      return toff_t(c->s->Seek(o, soEnd) - c->base);
    }
  } catch (...) {
    return toff_t(-1);
  }
}
// The stream belongs to the caller, so closing does nothing.
int CloseProc(thandle_t) {
  return 0;
}
// Size as seen from base. An exception reports 0.
toff_t SizeProc(thandle_t h) {
  auto* c = static_cast<TClient*>(h);
  try {
    return toff_t(c->s->Size() - c->base);
  } catch (...) {
    return 0;
  }
}
// Returning 0 declines memory mapping, so all data comes through ReadProc.
int MapProc(thandle_t, void**, toff_t*) {
  return 0;
}
void UnmapProc(thandle_t, void*, toff_t) {}
// Drops every libtiff error and warning message. Failures are reported through return values
// instead.
int Quiet(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// Deleters for the unique_ptrs, so the TIFF and its options are released on every return.
struct TTiffCloser {
  void operator()(TIFF* t) const { Tiff().Close(t); }
};
struct TOptsFree {
  void operator()(TIFFOpenOptions* o) const { Tiff().OpenOptionsFree(o); }
};

// Compression schemes not listed here map to ioTIFF_UNKNOWN.
TIOTIFFCompression MapCompression(uint16_t c) {
  switch (c) {
  case COMPRESSION_NONE:
    return ioTIFF_UNCOMPRESSED;
  case COMPRESSION_CCITTRLE:
    return ioTIFF_CCITT1D;
  case COMPRESSION_CCITTFAX3:
    return ioTIFF_G3FAX1D;
  case COMPRESSION_CCITTFAX4:
    return ioTIFF_G4FAX;
  case COMPRESSION_LZW:
    return ioTIFF_LZW;
  case COMPRESSION_OJPEG:
    return ioTIFF_OLDJPEG;
  case COMPRESSION_JPEG:
    return ioTIFF_JPEG;
  case COMPRESSION_PACKBITS:
    return ioTIFF_PACKBITS;
  case COMPRESSION_ADOBE_DEFLATE:
    return ioTIFF_ZIP;
  case COMPRESSION_DEFLATE:
    return ioTIFF_DEFLATE;
  default:
    return ioTIFF_UNKNOWN;
  }
}

// Empty when the tag is absent or its value is null.
std::string Field(TIFF* t, ttag_t tag) {
  char* v = nullptr;
  return Tiff().GetField(t, tag, &v) && v ? std::string(v) : std::string();
}

void Fail(TProgressRec& p, const std::string& Reason = "damaged TIFF data") {
  IESetFailure(p, Reason);
}

// 16-bit grey or RGB samples, one optional extra sample as alpha, strips or tiles, into ie16g /
// ie48RGB with an 8-bit alpha plane.
bool Read16(TIFF* t, uint32_t w, uint32_t h, int spp, int colour, bool invert, TIEBitmap& Bitmap,
            TProgressRec& Progress) {
  // One colour sample gives ie16g, otherwise ie48RGB. A sample beyond the colour ones becomes
  // alpha.
  if (!Bitmap.Allocate(int(w), int(h), colour == 1 ? ie16g : ie48RGB)) return false;
  TIEBitmap* alpha = spp > colour ? Bitmap.AlphaChannel() : nullptr;
  // Copies n pixels of spp interleaved samples into row y from column x0. Colour samples keep file
  // order. Only the extra sample's high byte goes to alpha. invert flips white-is-zero data, so 0
  // becomes 65535.
  auto put = [&](uint32_t y, uint32_t x0, const uint16_t* s, uint32_t n) {
    uint16_t* d = reinterpret_cast<uint16_t*>(Bitmap.GetScanLine(int(y))) + size_t(x0) * colour;
    uint8_t* a = alpha ? alpha->GetScanLine(int(y)) + x0 : nullptr;
    for (uint32_t x = 0; x < n; ++x, s += spp, d += colour) {
      for (int c = 0; c < colour; ++c) d[c] = invert ? uint16_t(~s[c]) : s[c];
      if (a) a[x] = uint8_t(s[colour] >> 8);
    }
  };
  if (Tiff().IsTiled(t)) {
    uint32_t tw = 0, th = 0;
    Tiff().GetField(t, TIFFTAG_TILEWIDTH, &tw);
    Tiff().GetField(t, TIFFTAG_TILELENGTH, &th);
    const tmsize_t size = Tiff().TileSize(t);
    // The tile buffer must hold tw*th*spp 16-bit samples: a 256x256 RGB tile needs 393216 bytes.
    if (tw == 0 || th == 0 || size < tmsize_t(tw) * th * spp * 2) return false;
    std::vector<uint16_t> tile(static_cast<size_t>(size / 2 + 1));
    for (uint32_t ty = 0; ty < h; ty += th) {
      for (uint32_t tx = 0; tx < w; tx += tw) {
        if (Tiff().ReadTile(t, tile.data(), tx, ty, 0, 0) < 0) return false;
        // Edge tiles are clipped to h rows and w-tx columns. Tile rows keep the full tw*spp
        // stride.
        for (uint32_t y = ty; y < std::min(h, ty + th); ++y)
          put(y, tx, tile.data() + size_t(y - ty) * tw * spp, std::min(tw, w - tx));
      }
      // An abort returns true, so the caller reports no damage.
      if (!DoProgress(Progress, int(ty * Progress.per1))) return true;
    }
    return true;
  }
  const tmsize_t size = Tiff().ScanlineSize(t);
  // A scanline must hold w*spp 16-bit samples.
  if (size < tmsize_t(w) * spp * 2) return false;
  std::vector<uint16_t> row(static_cast<size_t>(size / 2 + 1));
  for (uint32_t y = 0; y < h; ++y) {
    if (Tiff().ReadScanline(t, row.data(), y, 0) < 0) return false;
    put(y, 0, row.data(), w);
    if (!DoProgress(Progress, int(y * Progress.per1))) return true;
  }
  return true;
}

} // namespace

void IEReadTIFFStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                      TProgressRec& Progress, bool Preview) {
  // Clears any abort flag left by an earlier read.
  if (Progress.Aborting) *Progress.Aborting = false;
  // Reports why libtiff could not be loaded or bound.
  if (!Tiff().Error().empty()) return Fail(Progress, Tiff().Error());
  TClient client{&Stream, Stream.Position()};
  std::unique_ptr<TIFFOpenOptions, TOptsFree> opts(Tiff().OpenOptionsAlloc());
  Tiff().OpenOptionsSetErrorHandlerExtR(opts.get(), Quiet, nullptr);
  Tiff().OpenOptionsSetWarningHandlerExtR(opts.get(), Quiet, nullptr);
  // A single libtiff allocation is capped at 1 GiB, or at the image memory limit when that is
  // lower.
  Tiff().OpenOptionsSetMaxSingleMemAlloc(
      opts.get(), tmsize_t(std::min<int64_t>(int64_t(1) << 30, IEImageMemoryLimit())));
  // In mode "rm", 'm' turns off memory mapping, which MapProc declines anyway.
  std::unique_ptr<TIFF, TTiffCloser> tif(
      Tiff().ClientOpenExt("stream", "rm", &client, ReadProc, WriteProc, SeekProc, CloseProc,
                           SizeProc, MapProc, UnmapProc, opts.get()));
  // Why a read failed: the data ended (a short read), or what the caller says.
  auto damaged = [&](const std::string& Otherwise) {
    // Blames truncation only when some read came back short. Otherwise the caller's reason is
    // used.
    if (!client.cameShort) return Otherwise;
    try {
      return "truncated at byte " + std::to_string(Stream.Size());
    } catch (...) {
      return Otherwise;
    }
  };
  if (!tif) return Fail(Progress, damaged("damaged TIFF header or directory"));
  TIFF* t = tif.get();
  // The directory count goes into both the TIFF field and the record's image count.
  const int count = Tiff().NumberOfDirectories(t);
  IOParams.TIFF_ImageCount = count;
  IOParams.SetImageCount(count);
  // Opening selects the first directory, so only a later index needs SetDirectory.
  if (IOParams.TIFF_ImageIndex > 0 && !Tiff().SetDirectory(t, tdir_t(IOParams.TIFF_ImageIndex)))
    return Fail(Progress, "no image " + std::to_string(IOParams.TIFF_ImageIndex) + " in the file");
  uint32_t w = 0, h = 0;
  // These defaults hold for tags that are absent. Photometric stays MINISBLACK when its tag is
  // missing.
  uint16_t bps = 1, spp = 1, photo = PHOTOMETRIC_MINISBLACK, comp = COMPRESSION_NONE, planar = 1,
           unit = RESUNIT_INCH, orient = ORIENTATION_TOPLEFT;
  float xres = 0, yres = 0;
  if (!Tiff().GetField(t, TIFFTAG_IMAGEWIDTH, &w) || !Tiff().GetField(t, TIFFTAG_IMAGELENGTH, &h) ||
      w == 0 || h == 0)
    return Fail(Progress, "no image size in the TIFF directory");
  Tiff().GetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  Tiff().GetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  Tiff().GetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  Tiff().GetFieldDefaulted(t, TIFFTAG_COMPRESSION, &comp);
  Tiff().GetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
  Tiff().GetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orient);
  Tiff().GetField(t, TIFFTAG_PHOTOMETRIC, &photo);
  IESetReadSize(IOParams, int32_t(w), int32_t(h));
  IOParams.OriginalWidth = int32_t(w);
  IOParams.OriginalHeight = int32_t(h);
  IOParams.BitsPerSample = bps;
  IOParams.SamplesPerPixel = spp;
  IOParams.TIFF_Compression = MapCompression(comp);
  IOParams.TIFF_PlanarConf = planar;
  switch (photo) {
  case PHOTOMETRIC_MINISWHITE:
    IOParams.TIFF_PhotometInterpret = ioTIFF_WHITEISZERO;
    break;
  case PHOTOMETRIC_MINISBLACK:
    IOParams.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
    break;
  case PHOTOMETRIC_PALETTE:
    IOParams.TIFF_PhotometInterpret = ioTIFF_RGBPALETTE;
    break;
  case PHOTOMETRIC_MASK:
    IOParams.TIFF_PhotometInterpret = ioTIFF_TRANSPMASK;
    break;
  case PHOTOMETRIC_SEPARATED:
    IOParams.TIFF_PhotometInterpret = ioTIFF_CMYK;
    break;
  case PHOTOMETRIC_YCBCR:
    IOParams.TIFF_PhotometInterpret = ioTIFF_YCBCR;
    break;
  case PHOTOMETRIC_CIELAB:
    IOParams.TIFF_PhotometInterpret = ioTIFF_CIELAB;
    break;
  default:
    IOParams.TIFF_PhotometInterpret = ioTIFF_RGB;
    break;
  }
  // Centimetre resolutions are multiplied by 2.54, so 118.11 per cm gives 300 dpi. Any other unit
  // is taken as inches. Values are capped at one million.
  if (Tiff().GetField(t, TIFFTAG_XRESOLUTION, &xres) && xres > 0)
    IOParams.SetDpiX(
        int32_t(std::min(1.0e6, unit == RESUNIT_CENTIMETER ? xres * 2.54 : double(xres))));
  if (Tiff().GetField(t, TIFFTAG_YRESOLUTION, &yres) && yres > 0)
    IOParams.SetDpiY(
        int32_t(std::min(1.0e6, unit == RESUNIT_CENTIMETER ? yres * 2.54 : double(yres))));
  IOParams.TIFF_DocumentName = Field(t, TIFFTAG_DOCUMENTNAME);
  IOParams.TIFF_ImageDescription = Field(t, TIFFTAG_IMAGEDESCRIPTION);
  IOParams.TIFF_PageName = Field(t, TIFFTAG_PAGENAME);
  uint16_t pn = 0, pc = 0;
  // PAGENUMBER carries two values: the page index and the page count.
  if (Tiff().GetField(t, TIFFTAG_PAGENUMBER, &pn, &pc)) {
    IOParams.TIFF_PageNumber = pn;
    IOParams.TIFF_PageCount = pc;
  }
  IOParams.SetTIFF_Orientation(orient);
  IOParams.FreeColorMap();
  uint32_t iccLen = 0;
  void* iccData = nullptr;
  IOParams.InputICCProfile.clear();
  // The profile bytes are copied into the record rather than referenced.
  if (IOParams.GetMetaData && Tiff().GetField(t, TIFFTAG_ICCPROFILE, &iccLen, &iccData) &&
      iccData && iccLen)
    IOParams.InputICCProfile.assign(static_cast<uint8_t*>(iccData),
                                    static_cast<uint8_t*>(iccData) + iccLen);

  if (IOParams.GetMetaData) {
    // The EXIF read moves the stream directly, so the position is saved here and restored after
    // it.
    int64_t pos = Stream.Position();
    TIEExifBlockInfo info;
    int64_t size = Stream.Size() - client.base;
    try {
      IEReadExifBlock(Stream, client.base, size, IOParams, info);
    } catch (...) {
    }
    // Set again so the record ends with the orientation from the TIFF directory.
    IOParams.SetTIFF_Orientation(orient);
    Stream.SetPosition(pos);
  }
  if (Preview) return;

  // Refuse sizes that the file cannot hold (compression ratios above two thousand do not occur in
  // practice) before allocating: the image, and the one strip or tile that libtiff decodes at a
  // time, which a forged directory can make far larger than the image.
  if (bps == 0 || bps > 64)
    return Fail(Progress, "unsupported bits per sample " + std::to_string(bps));
  const uint64_t pixels = uint64_t(w) * h;
  const double available = double(Stream.Size() - client.base);
  const double decodedBytes = double(pixels) * double(int64_t(bps) * spp) / 8.0;
  // For example, a 10000x10000 8-bit RGB image decodes to 300e6 bytes. With 100000 bytes of data
  // the limit is 2048*100000+8e6 = 212.8e6, so it is refused.
  if (decodedBytes > 2048.0 * available + 8e6)
    return Fail(Progress, "image size " + IESizeText(w, h) + " beyond the data (" +
                              std::to_string(int64_t(available)) + " bytes)");
  const bool tiled = Tiff().IsTiled(t);
  uint32_t tileW = 0, tileH = 0;
  if (tiled) {
    Tiff().GetField(t, TIFFTAG_TILEWIDTH, &tileW);
    Tiff().GetField(t, TIFFTAG_TILELENGTH, &tileH);
  }
  // The strip or tile that libtiff decodes at once gets the same ratio check, and must also fit
  // the memory limit.
  const double blockBytes = double(tiled ? Tiff().TileSize64(t) : Tiff().StripSize64(t));
  if (blockBytes > 2048.0 * available + 8e6 || blockBytes > double(IEImageMemoryLimit()))
    return Fail(Progress, tiled ? "tile of " + IESizeText(tileW, tileH) + " beyond the data"
                                : "strip beyond the data");
  // Bits per pixel passed here is bps times at most four samples, and never below 24. Sixteen-bit
  // RGBA gives 64.
  std::string why = IECheckImageSize(w, h, std::max(24, int(bps) * std::min<int>(spp, 4)));
  if (!why.empty()) return Fail(Progress, why);
  uint16_t extra = 0;
  uint16_t* extraTypes = nullptr;
  // Extra samples are counted only to decide whether the RGBA path keeps an alpha plane.
  Tiff().GetField(t, TIFFTAG_EXTRASAMPLES, &extra, &extraTypes);
  // Single-sample grey strips of 1 or 8 bits can be copied row by row.
  const bool plainRows = planar == PLANARCONFIG_CONTIG && !tiled && spp == 1 &&
                         (photo == PHOTOMETRIC_MINISBLACK || photo == PHOTOMETRIC_MINISWHITE) &&
                         (bps == 1 || bps == 8);
  const bool grey16 = photo == PHOTOMETRIC_MINISBLACK || photo == PHOTOMETRIC_MINISWHITE;
  const int colourSamples = grey16 ? 1 : 3;
  // Kept at 16 bits only for contiguous grey or RGB with at most one extra sample. Sixteen-bit
  // RGBA with spp 4 qualifies; planar data goes to the RGBA path.
  const bool native16 = IOParams.NativePixelFormat && bps == 16 && planar == PLANARCONFIG_CONTIG &&
                        (grey16 || (photo == PHOTOMETRIC_RGB && spp >= 3)) &&
                        spp >= colourSamples && spp <= colourSamples + 1;
  // 8-bit RGB rows that libtiff decodes row by row
  const bool rgbRows = planar == PLANARCONFIG_CONTIG && !tiled && photo == PHOTOMETRIC_RGB &&
                       bps == 8 && spp == 3 && comp != COMPRESSION_JPEG &&
                       comp != COMPRESSION_OJPEG;
  Progress.per1 = 100.0 / h;
  if (native16) {
    if (!Read16(t, w, h, spp, colourSamples, photo == PHOTOMETRIC_MINISWHITE, Bitmap, Progress))
      return Fail(Progress, damaged("damaged TIFF data"));
  } else if (plainRows) {
    const TIEPixelFormat pf = bps == 1 ? ie1g : ie8g;
    if (!Bitmap.Allocate(int(w), int(h), pf)) return Fail(Progress, "out of memory");
    std::vector<uint8_t> row(size_t(Tiff().ScanlineSize(t)) + 8);
    // Bytes to copy per row: 1-bit rows are packed 8 pixels per byte.
    const size_t n = bps == 1 ? (w + 7) / 8 : w;
    if (row.size() < n) return Fail(Progress);
    for (uint32_t y = 0; y < h; ++y) {
      if (Tiff().ReadScanline(t, row.data(), y, 0) < 0)
        return Fail(Progress, damaged("damaged TIFF data at row " + std::to_string(y)));
      uint8_t* d = Bitmap.GetScanLine(int(y));
      std::memcpy(d, row.data(), n);
      // White-is-zero data is inverted so that 0 is black in the bitmap.
      if (photo == PHOTOMETRIC_MINISWHITE)
        for (size_t i = 0; i < n; ++i) d[i] = uint8_t(~d[i]);
      if (!DoProgress(Progress, int(y * Progress.per1))) return;
    }
  } else if (rgbRows) {
    if (!Bitmap.Allocate(int(w), int(h), ie24RGB)) return Fail(Progress, "out of memory");
    std::vector<uint8_t> row(size_t(Tiff().ScanlineSize(t)) + 8);
    if (row.size() < size_t(w) * 3) return Fail(Progress);
    for (uint32_t y = 0; y < h; ++y) {
      if (Tiff().ReadScanline(t, row.data(), y, 0) < 0)
        return Fail(Progress, damaged("damaged TIFF data at row " + std::to_string(y)));
      const uint8_t* s = row.data();
      uint8_t* d = Bitmap.GetScanLine(int(y));
      for (uint32_t x = 0; x < w; ++x, d += 3, s += 3) {
        // Stored blue, green, red, swapping the file's RGB order.
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
      }
      if (!DoProgress(Progress, int(y * Progress.per1))) return;
    }
  } else {
    // Everything else through libtiff's RGBA conversion, one band of strips or tiles at a time
    char emsg[1024] = "";
    TIFFRGBAImage img;
    // emsg receives libtiff's reason when the image cannot be converted.
    if (!Tiff().RGBAImageOK(t, emsg) || !Tiff().RGBAImageBegin(&img, t, 0, emsg))
      return Fail(Progress, std::string("unsupported TIFF image: ") + emsg);
    // Makes sure RGBAImageEnd runs on every return once Begin has succeeded.
    struct TEnd {
      TIFFRGBAImage* I;
      ~TEnd() { Tiff().RGBAImageEnd(I); }
    } end{&img};
    // Requests top-down rows, so band row k is image row y0+k.
    img.req_orientation = ORIENTATION_TOPLEFT;
    // A band is one tile height or one strip, clamped to 1 to h. Smaller bands are grown to a
    // multiple of at least 64 rows: 8 becomes 72, 1 becomes 65, and 64 stays 64.
    uint32_t band = tiled ? tileH : 0;
    if (!tiled) Tiff().GetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &band);
    band = std::clamp<uint32_t>(band, 1, h);
    if (band < 64) band = std::min<uint32_t>(h, (64 / band + 1) * band);
    std::vector<uint32_t> rgba;
    // A wide image can make this buffer fail to allocate, which is reported as out of memory.
    try {
      rgba.resize(size_t(w) * band);
    } catch (const std::bad_alloc&) {
      return Fail(Progress, "out of memory");
    }
    if (!Bitmap.Allocate(int(w), int(h), ie24RGB)) return Fail(Progress, "out of memory");
    // The alpha plane is kept whenever the directory declares extra samples, whatever their type.
    TIEBitmap* a = extra > 0 ? Bitmap.AlphaChannel() : nullptr;
    for (uint32_t y0 = 0; y0 < h; y0 += band) {
      const uint32_t n = std::min(band, h - y0);
      // Selects the band's first row. Each band starts at column 0.
      img.row_offset = int(y0);
      img.col_offset = 0;
      if (!Tiff().RGBAImageGet(&img, rgba.data(), w, n))
        return Fail(Progress, damaged("damaged TIFF data at row " + std::to_string(y0)));
      for (uint32_t k = 0; k < n; ++k) {
        const uint32_t y = y0 + k;
        const uint32_t* s = rgba.data() + size_t(k) * w;
        uint8_t* d = Bitmap.GetScanLine(int(y));
        uint8_t* ad = a ? a->GetScanLine(int(y)) : nullptr;
        for (uint32_t x = 0; x < w; ++x, d += 3) {
          // Unpacks libtiff's packed RGBA into blue, green, red, with alpha written separately.
          d[0] = uint8_t(TIFFGetB(s[x]));
          d[1] = uint8_t(TIFFGetG(s[x]));
          d[2] = uint8_t(TIFFGetR(s[x]));
          if (ad) ad[x] = uint8_t(TIFFGetA(s[x]));
        }
      }
      if (!DoProgress(Progress, int(y0 * Progress.per1))) return;
    }
  }
  DoProgress(Progress, 100);
}

bool IETIFFTryStream(TStream& Stream) {
  int64_t pos = Stream.Position();
  uint8_t b[4] = {};
  // Accepts only version 42 in either byte order: "II" little-endian or "MM" big-endian. The
  // stream position is restored afterwards.
  bool r = Stream.Read(b, 4) == 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                                      (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42));
  Stream.SetPosition(pos);
  return r;
}
