#include "raw/ielibraw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <locale>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "codec/tkcodec_dcraw.h"
#include "codec/tkcodec_libraw.h"
#include "engine/iecodecstream.h"
#include "engine/ieengine.h"
#include "engine/ielib.h"
#include "imageio/iefformat.h"
#include "imageio/iereadexif.h"
#include "raw/iecolormatch.h"
#include "raw/iecrw.h"
#include "raw/ierawread.h"

namespace {

struct TImageDeleter {
  void operator()(TIELibRawProcessedImage* p) const { delete p; }
};
using TImagePtr = std::unique_ptr<TIELibRawProcessedImage, TImageDeleter>;

// Handed to the processor's progress callback; also collects the processor's own messages, which
// reach the record when the block goes (after the processor).
struct TProgressBlock final : TIELibMessageTarget {
  TProgressRec* Progress = nullptr;
  TIOParams* Params = nullptr;
  bool* Aborting = nullptr;
  int Counter = 0;
  std::mutex Lock;
  std::vector<std::string> Messages;

  ~TProgressBlock() override {
    std::lock_guard<std::mutex> g(Lock);
    if (Params)
      for (std::string& m : Messages) Params->RAW_DecoderMessages.push_back(std::move(m));
  }
  void DecoderMessage(const std::string& Text) override {
    std::lock_guard<std::mutex> g(Lock);
    if (Messages.size() < 100) Messages.push_back(Text); // a damaged file may report every row
  }
  void* AsData() { return static_cast<TIELibMessageTarget*>(this); }
  static TProgressBlock* FromData(void* Data) {
    return static_cast<TProgressBlock*>(static_cast<TIELibMessageTarget*>(Data));
  }
};

int32_t LibRawProgress(void* Data, int32_t, int32_t, int32_t) {
  auto* b = TProgressBlock::FromData(Data);
  if (b->Progress->OnProgress) {
    int per = std::clamp(int(std::trunc(b->Counter / 15.0 * 100)), 0, 100);
    ++b->Counter;
    DoProgress(*b->Progress, per);
  }
  return *b->Aborting ? -1 : 0;
}

std::string Fixed(const char* s, size_t n) {
  return std::string(s, strnlen(s, n));
}

int BytesPerPixel(const TIEBitmap& b) {
  return std::max(1, b.BitCount() / 8);
}

// Rotates by 90 degrees (Clockwise or not) into a new buffer; formats of whole bytes only.
void Rotate90(TIEBitmap& b, bool Clockwise) {
  const int w = b.Width(), h = b.Height(), bpp = BytesPerPixel(b);
  if (b.BitCount() % 8 || w <= 0 || h <= 0) return;
  TIEBitmap t(h, w, b.PixelFormat());
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = b.GetScanLine(y);
    for (int x = 0; x < w; ++x) {
      int nx = Clockwise ? h - 1 - y : y;
      int ny = Clockwise ? x : w - 1 - x;
      std::memcpy(t.GetScanLine(ny) + size_t(nx) * bpp, s + size_t(x) * bpp, size_t(bpp));
    }
  }
  b.AssignEx(&t, false);
}

void MirrorLR(TIEBitmap& b) {
  const int w = b.Width(), h = b.Height(), bpp = BytesPerPixel(b);
  if (b.BitCount() % 8) return;
  std::vector<uint8_t> tmp(static_cast<size_t>(bpp));
  for (int y = 0; y < h; ++y) {
    uint8_t* r = b.GetScanLine(y);
    for (int x = 0; x < w / 2; ++x) {
      uint8_t* a = r + size_t(x) * bpp;
      uint8_t* c = r + size_t(w - 1 - x) * bpp;
      std::memcpy(tmp.data(), a, size_t(bpp));
      std::memcpy(a, c, size_t(bpp));
      std::memcpy(c, tmp.data(), size_t(bpp));
    }
  }
}

void MirrorTB(TIEBitmap& b) {
  const int h = b.Height();
  const size_t n = size_t(b.RowLen());
  std::vector<uint8_t> tmp(n);
  for (int y = 0; y < h / 2; ++y) {
    std::memcpy(tmp.data(), b.GetScanLine(y), n);
    std::memcpy(b.GetScanLine(y), b.GetScanLine(h - 1 - y), n);
    std::memcpy(b.GetScanLine(h - 1 - y), tmp.data(), n);
  }
}

void Rotate180(TIEBitmap& b) {
  MirrorLR(b);
  MirrorTB(b);
}

void Check(int32_t Status, const char* What) {
  IECheckStatus(Status, What);
}

int32_t I32(TIELibRaw& p, int32_t (TIELibRaw::*f)(int32_t*), const char* What) {
  int32_t v = 0;
  Check((p.*f)(&v), What);
  return v;
}

std::string Text(TIELibRaw& p, int32_t (TIELibRaw::*f)(char*, int32_t), const char* What) {
  char buf[256] = {};
  Check((p.*f)(buf, sizeof buf), What);
  return Fixed(buf, sizeof buf);
}

// Decodes JPEG bytes with a temporary input/output component according to the loading mode.
void DecodeEmbeddedJpeg(const uint8_t* Data, int64_t Size, TIEBitmap& Bitmap, TIOParams& IOParams) {
  TIEMemoryViewStream ms(Data, Size);
  TIEBitmap decoded;
  TIOParams params;
  if (IOParams.RAW_EmbeddedJpegLoading == ierlScaled) {
    if (IOParams.RAW_GetExifThumbnail())
      params.OptimizeLoadingParams(200, 150, false);
    else
      params.OptimizeLoadingParams(IOParams.RAW_EmbeddedJpegMinWidth,
                                   IOParams.RAW_EmbeddedJpegMinHeight, false);
  }
  // ierlWIC goes to the same JPEG reader: the platform's JPEG decoding is libjpeg here too.
  bool ok = IEReadFormatStream(ms, ioJPEG, decoded, params);
  if (IOParams.RAW_EmbeddedJpegLoading == ierlScaled)
    IOParams.JPEG_Scale_Used = params.JPEG_Scale_Used;
  if (ok) Bitmap.AssignEx(&decoded, false);
}

void CopyRows(TIELibRawProcessedImage& img, TIEBitmap& Bitmap, int w, int h, TIEPixelFormat pf) {
  Bitmap.Allocate(w, h, pf);
  for (int y = 0; y < h; ++y) Check(img.CopyRow(y, Bitmap.GetScanLine(y)), "CopyRow");
}

// Step 3: EXIF directory or CRW heap, then the TIFF parameters for IPTC (and EXIF if missing).
// Everything is read through the stream: the directories, their values and the thumbnail.
void ReadMetaData(TStream& Source, TIOParams& IOParams) {
  // the directory walk reads a few bytes at a time
  TIEBufferedReadStream Stream(Source);
  int64_t at = IEExifFindTIFFHeader(Stream);
  if (at < 0) {
    Stream.Seek(0, soBeginning);
    IECRWGetCIFFAsExif(Stream, IOParams);
    return;
  }
  if (IEExifReadTIFF(Stream, at, IOParams, true)) {
    double f = IOParams.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
    double xr = IOParams.EXIF_XResolution(), yr = IOParams.EXIF_YResolution();
    // a file without a resolution keeps the record's (a zero resolution is no resolution)
    if (xr > 0 && std::isfinite(xr * f)) IOParams.SetDpiX(int32_t(std::trunc(f * xr)));
    if (yr > 0 && std::isfinite(yr * f)) IOParams.SetDpiY(int32_t(std::trunc(f * yr)));
  }
  // The TIFF reader leaves the IPTC record empty, so with the EXIF record found above a second
  // pass through libtiff would change nothing; it is left out (it costs time and memory).
  if (IOParams.EXIF_HasEXIFData) {
    IOParams.IPTC_Info.Clear();
    return;
  }
  try {
    TIEBitmap scratch;
    TIOParams t;
    Stream.Seek(0, soBeginning);
    if (IEReadFormatStream(Stream, ioTIFF, scratch, t, true)) {
      IOParams.IPTC_Info = t.IPTC_Info;
      if (!IOParams.EXIF_HasEXIFData && t.EXIF_HasEXIFData) {
        static_cast<TIOParamsEXIF&>(IOParams) = static_cast<const TIOParamsEXIF&>(t);
        IOParams.SetEXIF_Orientation(t.EXIF_Orientation());
        if (t.EXIF_Bitmap && !t.EXIF_Bitmap->IsEmpty()) {
          IOParams.EXIF_Bitmap = std::make_unique<TIEBitmap>();
          IOParams.EXIF_Bitmap->AssignEx(t.EXIF_Bitmap.get(), false);
        }
      }
    }
  } catch (const std::exception&) {
    // not readable as TIFF: nothing more to take
  }
}

void ApplySettings(TIELibRaw& p, const TIOParams& r, int Bits) {
  Check(p.SetOutputBPS(Bits), "SetOutputBPS");
  Check(p.SetHalfSize(r.RAW_HalfSize ? tkcTRUE : tkcFALSE), "SetHalfSize");
  if (r.RAW_Interpolation != ieRAWInterpolationLinear)
    Check(p.SetQuality(int32_t(r.RAW_Interpolation)), "SetQuality");
  else if (r.RAW_QuickInterpolate)
    Check(p.SetQuality(0), "SetQuality");
  Check(p.SetUseAutoWB(r.RAW_UseAutoWB ? tkcTRUE : tkcFALSE), "SetUseAutoWB");
  Check(p.SetUseCameraWB(r.RAW_UseCameraWB ? tkcTRUE : tkcFALSE), "SetUseCameraWB");
  Check(p.SetBright(r.RAW_Bright), "SetBright");
  Check(p.SetNoAutoBright(r.RAW_AutoBright ? tkcFALSE : tkcTRUE), "SetNoAutoBright");
  Check(p.SetGamma(r.RAW_Gamma, r.RAW_GammaToeSlope), "SetGamma");
  Check(p.SetRedScale(r.RAW_RedScale), "SetRedScale");
  Check(p.SetBlueScale(r.RAW_BlueScale), "SetBlueScale");
  Check(p.SetFourColorRGB(r.RAW_FourColorRGB ? tkcTRUE : tkcFALSE), "SetFourColorRGB");
  Check(p.SetOutputColor(int32_t(r.RAW_OutputColorSpace)), "SetOutputColor");
  if (!r.EnableAdjustOrientation()) Check(p.SetUserFlip(0), "SetUserFlip");
  Check(p.SetHighlight(int32_t(r.RAW_Highlight)), "SetHighlight");
  const double* m = r.fRAW_UserWhiteBalance;
  if (m[0] != 0 || m[1] != 0 || m[2] != 0 || m[3] != 0)
    Check(p.SetUserMul(m[0], m[1], m[2], m[3]), "SetUserMul");
}

void FillExifFromProcessor(TIELibRaw& p, TIOParams& r) {
  const TIELibRaw_iparams* ip = nullptr;
  const TIELibRaw_lensinfo* lens = nullptr;
  const TIELibRaw_shootinginfo* shot = nullptr;
  const TIELibRaw_imgother* other = nullptr;
  Check(p.IParams(&ip), "IParams");
  Check(p.LensInfo(&lens), "LensInfo");
  Check(p.ShootingInfo(&shot), "ShootingInfo");
  Check(p.ImgOther(&other), "ImgOther");
  if (!ip || !lens || !shot || !other) throw EIERAWException("RAW processor returned no metadata");
  // The EXIF directory read from the file comes first: the processor only fills what the file
  // left unset, and never with its own "unknown" (0, -1 or 65535).
  auto text = [](std::string& field, const char* v, size_t n) {
    if (field.empty()) field = Fixed(v, n);
  };
  text(r.EXIF_Make, ip->make, sizeof ip->make);
  text(r.EXIF_Model, ip->model, sizeof ip->model);
  text(r.EXIF_Software, ip->software, sizeof ip->software);
  text(r.EXIF_LensMake, lens->LensMake, sizeof lens->LensMake);
  text(r.EXIF_LensModel, lens->Lens, sizeof lens->Lens);
  text(r.EXIF_LensSerialNumber, lens->LensSerial, sizeof lens->LensSerial);
  text(r.EXIF_Artist, other->artist, sizeof other->artist);
  const TIOParams unset;
  auto known = [](double v) { return std::isfinite(v) && v > 0; };
  auto number = [&](double& field, double unsetValue, uint16_t tag, bool ok, double v) {
    if (field != unsetValue || !ok) return;
    field = v;
    IEExifTagPresent(r, tag);
  };
  // the processor gives f-numbers; the EXIF fields hold APEX values, 2 log2(f)
  const double maxAp = lens->EXIF_MaxAp, ap = other->aperture, t = other->shutter;
  number(r.EXIF_MaxApertureValue, unset.EXIF_MaxApertureValue, 37381, known(maxAp),
         2 * std::log2(maxAp));
  number(r.EXIF_ApertureValue, unset.EXIF_ApertureValue, 37378, known(ap), 2 * std::log2(ap));
  number(r.EXIF_FNumber, unset.EXIF_FNumber, 33437, known(ap), ap);
  number(r.EXIF_ShutterSpeedValue, unset.EXIF_ShutterSpeedValue, 37377, known(t),
         std::log2(1.0 / t));
  number(r.EXIF_ExposureTime, unset.EXIF_ExposureTime, 33434, known(t), t);
  number(r.EXIF_FocalLength, unset.EXIF_FocalLength, 37386, known(other->focal_len),
         other->focal_len);
  auto code = [&](int32_t& field, int32_t unsetValue, uint16_t tag, int32_t v) {
    if (field != unsetValue || v < 0 || v == 65535) return;
    field = v;
    IEExifTagPresent(r, tag);
  };
  code(r.EXIF_FocalLengthIn35mmFilm, unset.EXIF_FocalLengthIn35mmFilm, 41989,
       lens->FocalLengthIn35mmFormat == 0 ? -1 : int32_t(lens->FocalLengthIn35mmFormat));
  code(r.EXIF_MeteringMode, unset.EXIF_MeteringMode, 37383, shot->MeteringMode);
  code(r.EXIF_ExposureMode, unset.EXIF_ExposureMode, 41986, shot->ExposureMode);
  code(r.EXIF_ExposureProgram, unset.EXIF_ExposureProgram, 34850, shot->ExposureProgram);
  // The processor's timestamp is the camera's local time made into seconds with the local zone
  // (a zero timestamp: no date); the dates of the EXIF directory are the camera's own texts.
  if (other->timestamp != 0) {
    const std::string date = IETimestampToExifDate(other->timestamp);
    for (std::string* f : {&r.EXIF_DateTimeOriginal, &r.EXIF_DateTimeDigitized, &r.EXIF_DateTime})
      if (f->empty()) *f = date;
  }
  if (r.EXIF_ISOSpeedRatings[0] == 0 && known(other->iso_speed))
    r.EXIF_ISOSpeedRatings[0] = int32_t(std::nearbyint(other->iso_speed));
  if (r.EXIF_GPSLatitude() == 0) {
    const TIELibRaw_gps_info& g = other->parsed_gps;
    r.EXIF_GPSLatitudeDegrees = g.latitude[0];
    r.EXIF_GPSLatitudeMinutes = g.latitude[1];
    r.EXIF_GPSLatitudeSeconds = g.latitude[2];
    r.EXIF_GPSLatitudeRef = g.latref ? std::string(1, g.latref) : std::string();
    r.EXIF_GPSLongitudeDegrees = g.longitude[0];
    r.EXIF_GPSLongitudeMinutes = g.longitude[1];
    r.EXIF_GPSLongitudeSeconds = g.longitude[2];
    r.EXIF_GPSLongitudeRef = g.longref ? std::string(1, g.longref) : std::string();
    r.EXIF_GPSAltitude = g.altitude;
    r.EXIF_GPSAltitudeRef = g.altref ? std::string(1, g.altref) : std::string();
    r.EXIF_GPSTimeStampHour = g.gpstimestamp[0];
    r.EXIF_GPSTimeStampMinute = g.gpstimestamp[1];
    r.EXIF_GPSTimeStampSecond = g.gpstimestamp[2];
    if (r.EXIF_GPSLatitude() != 0) r.EXIF_GPSVersionID = "2.2.0.0";
  }
  r.CheckHasEXIFData();
}

} // namespace

std::string IETimestampToExifDate(int64_t Seconds) {
  // back through the local zone, the way the processor made it: the camera's wall-clock time
  const time_t t = time_t(Seconds);
  struct tm lt {};
  if (!localtime_r(&t, &lt)) return IEUnixTimeToExifDate(Seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d:%02d:%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
                lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

void IERotateByFlip(TIEBitmap& Bitmap, int Flip) {
  switch (Flip) {
  case 3:
    Rotate180(Bitmap);
    break;
  case 5:
    if (Bitmap.Width() > Bitmap.Height()) Rotate90(Bitmap, false);
    break;
  case 6:
    if (Bitmap.Width() > Bitmap.Height()) Rotate90(Bitmap, true);
    break;
  default:
    break;
  }
}

void IEAdjustExifOrientation(TIEBitmap& Bitmap, int Orientation) {
  switch (Orientation) {
  case 2:
    MirrorLR(Bitmap);
    break;
  case 3:
    Rotate180(Bitmap);
    break;
  case 4:
    MirrorTB(Bitmap);
    break;
  case 5:
    Rotate90(Bitmap, false);
    MirrorLR(Bitmap);
    break;
  case 6:
    Rotate90(Bitmap, true);
    break;
  case 7:
    Rotate90(Bitmap, true);
    MirrorLR(Bitmap);
    break;
  case 8:
    Rotate90(Bitmap, false);
    break;
  default:
    break;
  }
}

namespace {

// The RAW processor's result codes as a reason for the person.
std::string RawResultReason(int32_t Result) {
  switch (Result) {
  case -2:
    return "not a camera file of a supported kind";
  case -3:
    return "no such image in the file";
  case -6:
    return "unsupported embedded preview";
  case -100007:
    return "not enough memory to decode the camera data";
  case -100008:
    return "damaged camera data";
  case -100009:
    return "truncated or unreadable camera data";
  case -100012:
    return "camera image too large";
  default:
    return "the RAW processor failed (code " + std::to_string(Result) + ")";
  }
}

// Once the pixels stand upright the record's orientation is 1: a writer that copied the file's
// tag would have every viewer turn the image a second time.
void MarkTurnedUpright(TIEBitmap& Bitmap, TIOParams& IOParams, const TProgressRec& Progress) {
  const bool aborted = Progress.Aborting && *Progress.Aborting;
  if (IOParams.EnableAdjustOrientation() && !aborted && !Bitmap.IsEmpty())
    IOParams.SetEXIF_Orientation(1);
}

// Runs Read with the EXIF-thumbnail request switched off (and RAW_ExtraParams replaced when
// ExtraParams is given); both are restored on every path.
template <class F>
void WithThumbnailRequestOff(TIOParams& IOParams, const char* ExtraParams, F Read) {
  struct Restore {
    TIOParams& p;
    std::string extra;
    bool setExtra;
    ~Restore() {
      p.SetRAW_GetExifThumbnail(true);
      if (setExtra) p.RAW_ExtraParams = std::move(extra);
    }
  } restore{IOParams, IOParams.RAW_ExtraParams, ExtraParams != nullptr};
  IOParams.SetRAW_GetExifThumbnail(false);
  if (ExtraParams) IOParams.RAW_ExtraParams = ExtraParams;
  Read();
}

// The first stage of both engines: the file's EXIF thumbnail, read through ReadThumbnail (a
// thumbnail-only read of the stream). When it delivers one, the bitmap takes it (turned upright
// when TurnUpright and the record asks for it) and the load is an embedded preview. True when
// the bitmap was filled.
template <class F>
bool TakeExifThumbnail(TIEBitmap& Bitmap, TIOParams& IOParams, bool Preview, bool TurnUpright,
                       F ReadThumbnail) {
  if (IOParams.EXIF_Bitmap) IOParams.EXIF_Bitmap->FreeImage(true);
  WithThumbnailRequestOff(IOParams, nullptr, ReadThumbnail);
  if (!IOParams.EXIF_Bitmap || IOParams.EXIF_Bitmap->IsEmpty()) return false;
  Bitmap.AssignEx(IOParams.EXIF_Bitmap.get(), false);
  if (TurnUpright && IOParams.EnableAdjustOrientation())
    IEAdjustExifOrientation(Bitmap, IOParams.EXIF_Orientation());
  if (!Preview) IOParams.RAW_Engine = "preview";
  return true;
}

void ReadStreamWith(const TIELibRawFactory& NewProcessor, TStream& Stream, TIEBitmap& Bitmap,
                    TIOParams& IOParams, TProgressRec& Progress, bool Preview, bool ThumbnailOnly) {
  bool localAbort = false;
  bool& Aborting = Progress.Aborting ? *Progress.Aborting : localAbort;

  // 1. the EXIF thumbnail first
  if (IOParams.RAW_GetExifThumbnail() && TakeExifThumbnail(Bitmap, IOParams, Preview, true, [&] {
        if (NewProcessor)
          IELibRawReadStreamWith(NewProcessor, Stream, Bitmap, IOParams, Progress, true, false);
        else
          IEReadCameraRAWStream(Stream, Bitmap, IOParams, Progress, true);
      }))
    return;

  // 2. the processor reads the file through the stream, each stage only what it needs
  if (Stream.Size() <= 0) return IESetFailure(Progress, "empty file");
  TProgressBlock block;
  block.Progress = &Progress;
  block.Params = &IOParams;
  block.Aborting = &Aborting;
  Aborting = false;

  // 3. metadata
  if (IOParams.GetMetaData) ReadMetaData(Stream, IOParams);

  // 4./5. the processor (destroyed before the provider it reads through)
  TIEVCLStreamProvider provider(Stream);
  std::unique_ptr<TIELibRaw> proc;
  if (NewProcessor) {
    proc = NewProcessor();
  } else {
    if (!IELibAvailable(false)) IELibRaiseMissing();
    TIELibRaw* raw = nullptr;
    Check(IELib(false)->createLibRaw(&raw), "createLibRaw");
    proc.reset(raw);
  }
  if (!proc) throw EIERAWException("The RAW processor could not be created");
  TIELibRaw& p = *proc;
  const int bits = Preview ? 8 : (IOParams.NativePixelFormat ? 16 : 8);

  // 6. settings
  if (!Preview) ApplySettings(p, IOParams, bits);

  // 7. open
  Check(p.SetShotSelect(IOParams.ImageIndex()), "SetShotSelect");
  Check(p.SetProgressHandler(&LibRawProgress, block.AsData()), "SetProgressHandler");
  p.SetMemoryLimit(IEImageMemoryLimit()); // a processor without the call keeps its own limit
  int32_t res = 0;
  Check(p.OpenStream(&provider, &res), "OpenStream");
  if (res != 0) return IESetFailure(Progress, RawResultReason(res));

  // 8. record
  IOParams.SetWidth(I32(p, &TIELibRaw::Width, "Width"));
  IOParams.SetHeight(I32(p, &TIELibRaw::Height, "Height"));
  IOParams.OriginalWidth = I32(p, &TIELibRaw::RawWidth, "RawWidth");
  IOParams.OriginalHeight = I32(p, &TIELibRaw::RawHeight, "RawHeight");
  IOParams.SetImageCount(I32(p, &TIELibRaw::RawCount, "RawCount"));
  IOParams.BitsPerSample = bits;
  IOParams.SamplesPerPixel = 3;
  IOParams.RAW_Camera = Text(p, &TIELibRaw::Make, "Make") + " " +
                        Text(p, &TIELibRaw::Model, "Model") + " " +
                        Text(p, &TIELibRaw::Model2, "Model2");
  IOParams.FreeColorMap();
  IOParams.RAW_Engine = "libraw";

  // 9. EXIF fields the processor knows
  FillExifFromProcessor(p, IOParams);

  // 10. parameters only
  if (Preview) return;

  // 11. the embedded preview?
  bool wanted = false;
  if (IOParams.GetThumbnail())
    wanted = true;
  else if (IOParams.RAW_GetEmbeddedJpeg)
    wanted = I32(p, &TIELibRaw::ThumbWidth, "ThumbWidth") >= IOParams.RAW_EmbeddedJpegMinWidth &&
             I32(p, &TIELibRaw::ThumbHeight, "ThumbHeight") >= IOParams.RAW_EmbeddedJpegMinHeight;
  bool fromThumb = false;
  if (wanted) {
    Check(p.Unpack(tkcTRUE, &res), "Unpack");
    fromThumb = res == 0;
  }
  if (fromThumb) IOParams.RAW_Engine = "preview";

  // 12. the sensor data
  if (!fromThumb) {
    if (ThumbnailOnly) return;
    Check(p.Unpack(tkcFALSE, &res), "Unpack");
    if (res != 0) return IESetFailure(Progress, RawResultReason(res));
  }
  // colour matching of an 8-bit colour result to the embedded preview
  auto AdjustColours = [&] {
    if (IOParams.RAW_AutoAdjustColors) {
      if (IOParams.EXIF_Bitmap && !IOParams.EXIF_Bitmap->IsEmpty()) {
        IEAdjustColors(*IOParams.EXIF_Bitmap, Bitmap);
      } else if (!IOParams.GetThumbnail() && !IOParams.RAW_GetEmbeddedJpeg) {
        TIOParams refParams;
        refParams.Assign(IOParams);
        refParams.SetGetThumbnail(true); // (also switches the EXIF thumbnail on: then off)
        refParams.SetRAW_GetExifThumbnail(false);
        refParams.GetMetaData = false; // the copy is thrown away: spare the second reading
        TIEBitmap ref;
        TProgressRec quiet;
        int64_t pos = Stream.Position();
        IELibRawReadStreamWith(NewProcessor, Stream, ref, refParams, quiet, false, true);
        Stream.Seek(pos, soBeginning);
        if (!ref.IsEmpty() && ref.Width() > 0 && ref.Height() > 0) {
          if (ref.PixelFormat() != ie24RGB) ref.ConvertToPixelFormat(ie24RGB);
          IEAdjustColors(ref, Bitmap);
        }
      }
    }
  };

  // 13. make the image
  TIELibRawProcessedImage* rawImg = nullptr;
  if (fromThumb) {
    Check(p.MakeThumbnail(&rawImg), "MakeThumbnail");
  } else {
    Check(p.Process(&res), "Process");
    // Straight into the bitmap's rows when the processor can: no intermediate copy of the image
    int32_t cw = 0, ch = 0, cc = 0, cb = 0;
    if (p.BeginImageCopy(&cw, &ch, &cc, &cb) == tkcOK && cw > 0 && ch > 0 &&
        ((cb == 8 && (cc == 3 || cc == 1)) || (cb == 16 && cc == 3))) {
      const TIEPixelFormat pf = cb == 16 ? ie48RGB : cc == 3 ? ie24RGB : ie8g;
      if (Bitmap.Allocate(cw, ch, pf)) {
        uint8_t* row0 = Bitmap.GetScanLine(0);
        const int64_t stride = ch > 1 ? Bitmap.GetScanLine(1) - row0 : Bitmap.RowLen();
        // one evenly spaced block of rows, top or bottom first
        const bool even = row0 && Bitmap.GetScanLine(ch - 1) - row0 == stride * (ch - 1);
        int32_t cres = -1;
        if (even && p.CopyImage(row0, stride, &cres) == tkcOK && cres == 0) {
          proc.reset();
          if (pf == ie24RGB) AdjustColours();
          return;
        }
      }
    }
    Check(p.MakeImage(&rawImg), "MakeImage");
  }
  TImagePtr img(rawImg);
  int32_t es = 0;
  Check(p.ErrorStatus(&es), "ErrorStatus");
  if (es != 0 || !img) return IESetFailure(Progress, RawResultReason(es ? es : -1));

  // 14. into the buffer
  int32_t type = 0, w = 0, h = 0, colors = 0, ibits = 0;
  Check(img->GetType(&type), "GetType");
  Check(img->GetWidth(&w), "GetWidth");
  Check(img->GetHeight(&h), "GetHeight");
  Check(img->GetColors(&colors), "GetColors");
  Check(img->GetBits(&ibits), "GetBits");
  const int flip = I32(p, &TIELibRaw::Flip, "Flip");
  // the processed image stands alone: release the processor's buffers before the copy
  proc.reset();
  if (type == tkcImageJPEG) {
    int64_t size = 0;
    const uint8_t* jd = nullptr;
    Check(img->GetDataSize(&size), "GetDataSize");
    Check(img->GetData(&jd), "GetData");
    if (jd && size > 0) DecodeEmbeddedJpeg(jd, size, Bitmap, IOParams);
    if (IOParams.EnableAdjustOrientation()) IERotateByFlip(Bitmap, flip);
  } else if (type == tkcImageBitmap) {
    if (ThumbnailOnly) {
      // A preview stored as a bitmap (the TIFF thumbnail of many camera files) is a colour
      // reference as good as a JPEG one: without it the colour matching silently does nothing.
      if (ibits == 8 && colors == 3 && w > 0 && h > 0) CopyRows(*img, Bitmap, w, h, ie24RGB);
      return;
    }
    if (w <= 0 || h <= 0) {
      Aborting = true;
      return;
    }
    if (ibits == 8 && colors == 3) {
      CopyRows(*img, Bitmap, w, h, ie24RGB);
      AdjustColours();
      if (fromThumb && IOParams.EnableAdjustOrientation()) IERotateByFlip(Bitmap, flip);
    } else if (ibits == 8 && colors == 1) {
      CopyRows(*img, Bitmap, w, h, ie8g);
      if (fromThumb && IOParams.EnableAdjustOrientation()) IERotateByFlip(Bitmap, flip);
    } else if (ibits == 16) {
      CopyRows(*img, Bitmap, w, h, ie48RGB);
    }
  }
}

} // namespace

void IELibRawReadStreamWith(const TIELibRawFactory& NewProcessor, TStream& Stream,
                            TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                            bool Preview, bool ThumbnailOnly) {
  ReadStreamWith(NewProcessor, Stream, Bitmap, IOParams, Progress, Preview, ThumbnailOnly);
  // The processor turns the decode by the file's orientation, and the preview paths turn by the
  // flip or the EXIF tag: the image in the buffer is upright.
  if (!Preview && !ThumbnailOnly) MarkTurnedUpright(Bitmap, IOParams, Progress);
}

void IELibRawReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                        TProgressRec& Progress, bool Preview, bool ThumbnailOnly) {
  IELibRawReadStreamWith(nullptr, Stream, Bitmap, IOParams, Progress, Preview, ThumbnailOnly);
}

bool IELibRawTryStream(TStream& Stream) {
  if (!IELibAvailable(false)) IELibRaiseMissing();
  TIEVCLStreamProvider provider(Stream);
  TIELibRaw* raw = nullptr;
  Check(IELib(false)->createLibRaw(&raw), "createLibRaw");
  std::unique_ptr<TIELibRaw> p(raw);
  if (!p) return false;
  int32_t res = 0;
  Check(p->OpenStream(&provider, &res), "OpenStream");
  return I32(*p, &TIELibRaw::Width, "Width") != 0 && I32(*p, &TIELibRaw::Height, "Height") != 0;
}

// ---- the legacy engine ----

namespace {

std::string GeneralNumber(double v) {
  // general format with a point whatever the locale
  std::ostringstream s;
  s.imbue(std::locale::classic());
  s << v;
  return s.str();
}

int64_t DCRead(void* d, void* Buffer, int64_t Count) {
  return static_cast<TStream*>(d)->Read(Buffer, Count);
}
int64_t DCSeek(void* d, int64_t Offset, int32_t Origin) {
  return static_cast<TStream*>(d)->Seek(Offset, Origin == 0   ? soBeginning
                                                : Origin == 1 ? soCurrent
                                                              : soEnd);
}

struct TDCProgress {
  TProgressRec* Progress;
  bool* Aborting;
};
int32_t DCProgress(void* d, int32_t Percent) {
  auto* p = static_cast<TDCProgress*>(d);
  DoProgress(*p->Progress, Percent);
  return *p->Aborting ? 0 : -1;
}

std::unique_ptr<TIELibDCRaw> NewDCRaw() {
  if (!IELibAvailable(false)) IELibRaiseMissing();
  TIELibDCRaw* raw = nullptr;
  Check(IELib(false)->createDCRaw(&raw), "createDCRaw");
  if (!raw) throw EIERAWException("The legacy RAW decoder could not be created");
  return std::unique_ptr<TIELibDCRaw>(raw);
}

std::string DCText(TIELibDCRaw& d, int32_t What) {
  char buf[256] = {};
  Check(d.GetText(What, buf, sizeof buf), "GetText");
  return Fixed(buf, sizeof buf);
}

int32_t DCInt(TIELibDCRaw& d, int32_t What) {
  int32_t v = 0;
  Check(d.GetInt(What, &v), "GetInt");
  return v;
}

} // namespace

std::vector<std::string> IEDCRAWArguments(const TIOParams& r, bool Preview) {
  std::vector<std::string> a{"par.000"};
  if (Preview) {
    a.push_back("-i");
  } else {
    if (r.NativePixelFormat) a.push_back("-6");
    if (r.RAW_HalfSize) a.push_back("-h");
    if (r.RAW_QuickInterpolate) a.insert(a.end(), {"-q", "0"});
    if (r.RAW_UseAutoWB) a.push_back("-a");
    if (r.RAW_UseCameraWB) a.push_back("-w");
    if (r.RAW_Bright != 1) a.insert(a.end(), {"-b", GeneralNumber(r.RAW_Bright)});
    if (r.RAW_Gamma != 2.222) a.insert(a.end(), {"-g", GeneralNumber(r.RAW_Gamma), "4.5"});
    if (r.RAW_RedScale != 1 || r.RAW_BlueScale != 1)
      a.insert(a.end(), {"-C", GeneralNumber(r.RAW_RedScale), GeneralNumber(r.RAW_BlueScale)});
    if (r.RAW_FourColorRGB) a.push_back("-f");
    if (r.RAW_OutputColorSpace != iercsSRGB)
      a.insert(a.end(), {"-o", std::to_string(int(r.RAW_OutputColorSpace))});
    const double* m = r.fRAW_UserWhiteBalance;
    if (m[0] != 0 || m[1] != 0 || m[2] != 0 || m[3] != 0)
      a.insert(a.end(), {"-r", GeneralNumber(m[0]), GeneralNumber(m[1]), GeneralNumber(m[2]),
                         GeneralNumber(m[3])});
    if (!r.EnableAdjustOrientation()) a.insert(a.end(), {"-t", "0"});
    std::istringstream words(r.RAW_ExtraParams);
    for (std::string w; words >> w;) a.push_back(w);
  }
  a.push_back("par.111");
  return a;
}

void IEDCRAWReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                       TProgressRec& Progress, bool Preview) {
  bool localAbort = false;
  bool& Aborting = Progress.Aborting ? *Progress.Aborting : localAbort;

  // 1. the EXIF thumbnail, then the embedded preview
  if (IOParams.RAW_GetExifThumbnail()) {
    if (TakeExifThumbnail(Bitmap, IOParams, Preview, false,
                          [&] { IEReadCameraRAWStream(Stream, Bitmap, IOParams, Progress, true); }))
      return;
    WithThumbnailRequestOff(
        IOParams, "-e", [&] { IEReadCameraRAWStream(Stream, Bitmap, IOParams, Progress, false); });
    if (!Aborting) {
      if (!Preview) IOParams.RAW_Engine = "preview";
      return;
    }
    Stream.Seek(0, soBeginning);
  }

  // 2. metadata
  Aborting = false;
  if (IOParams.GetMetaData) ReadMetaData(Stream, IOParams);
  Stream.Seek(0, soBeginning);
  TIEBufferedReadStream buffered(Stream);

  // 3./4. the decoder and its arguments
  std::unique_ptr<TIELibDCRaw> dc = NewDCRaw();
  for (const std::string& a : IEDCRAWArguments(IOParams, Preview))
    Check(dc->AddParam(a.c_str()), "AddParam");

  // 5. run
  TDCProgress pr{&Progress, &Aborting};
  int32_t res = 0;
  Check(dc->Execute(&DCRead, &DCSeek, &buffered, &DCProgress, &pr, &res), "Execute");

  // 6. record
  IOParams.SetWidth(DCInt(*dc, ievWIDTH));
  IOParams.SetHeight(DCInt(*dc, ievHEIGHT));
  IOParams.OriginalWidth = DCInt(*dc, ievORIGINAL_WIDTH);
  IOParams.OriginalHeight = DCInt(*dc, ievORIGINAL_HEIGHT);
  IOParams.SetImageCount(1);
  const int32_t pf = DCInt(*dc, ievPIXELFORMAT);
  IOParams.BitsPerSample = pf == ievRGB48 ? 16 : 8;
  IOParams.SamplesPerPixel = 3;
  IOParams.RAW_Camera =
      DCText(*dc, ievMAKE) + " " + DCText(*dc, ievMODEL) + " " + DCText(*dc, ievMODEL2);
  IOParams.FreeColorMap();
  IOParams.RAW_Engine = "legacy";

  // 7. no image
  int32_t has = 0;
  Check(dc->HasImage(&has), "HasImage");
  if (Preview) return;
  if (!has) {
    Aborting = true;
    return;
  }

  // 8. rows
  const int w = IOParams.Width(), h = IOParams.Height();
  if (w <= 0 || h <= 0) {
    Aborting = true;
    return;
  }
  Bitmap.Allocate(w, h, pf == ievRGB48 ? ie48RGB : ie24RGB);
  for (int y = 0; y < h; ++y) Check(dc->CopyRow(y, Bitmap.GetScanLine(y)), "CopyRow");
  if (pf != ievRGB48 && IOParams.RAW_AutoAdjustColors && IOParams.EXIF_Bitmap &&
      !IOParams.EXIF_Bitmap->IsEmpty())
    IEAdjustColors(*IOParams.EXIF_Bitmap, Bitmap);
  MarkTurnedUpright(Bitmap, IOParams, Progress); // the decoder turned it unless told "-t 0"
}

bool IEDCRAWTryStream(TStream& Stream) {
  std::unique_ptr<TIELibDCRaw> dc = NewDCRaw();
  for (const char* a : {"par.000", "-i", "par.111"}) Check(dc->AddParam(a), "AddParam");
  Stream.Seek(0, soBeginning);
  TIEBufferedReadStream buffered(Stream);
  int32_t res = 0;
  Check(dc->Execute(&DCRead, &DCSeek, &buffered, nullptr, nullptr, &res), "Execute");
  return DCInt(*dc, ievWIDTH) != 0 && DCInt(*dc, ievHEIGHT) != 0;
}
