/*
 * Routes camera RAW reads and recognition probes to whichever engine ActiveCameraRawEngine(false)
 * picks, and registers both in the format table for ioRAW. The module engines raise when the codec
 * module is missing. The fallback engine decodes an embedded preview and marks the record so that
 * IERawFallbackNote can explain it.
 */
#include "raw/ierawread.h"

#include "engine/ieengine.h"
#include "engine/ielib.h"
#include "imageio/iefformat.h"
#include "raw/iefallback.h"
#include "raw/ielibraw.h"

void IEReadCameraRAWStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                           TProgressRec& Progress, bool Preview) {
  switch (ActiveCameraRawEngine(false)) {
  case ieenDLL:
    if (!IELibAvailable(false)) IELibRaiseMissing();
    IELibRawReadStream(Stream, Bitmap, IOParams, Progress, Preview, false);
    break;
  case ieenWIC:
    IEFallbackReadStream(Stream, ioRAW, Bitmap, IOParams, Progress, Preview);
    // IERawFallbackNote returns text only when RAW_Engine is "preview" and a reason is set, so
    // both fields must be written here.
    IOParams.RAW_Engine = "preview";
    // chosen because the module is not there, not asked for
    if (IEGlobalSettings().CameraRawEngine != ieenWIC && IOParams.RAW_FallbackReason.empty())
      IOParams.RAW_FallbackReason = IERawNoDecoderReason();
    break;
  case ieenLegacy:
    if (!IELibAvailable(false)) IELibRaiseMissing();
    IEDCRAWReadStream(Stream, Bitmap, IOParams, Progress, Preview);
    break;
  default:
    // Any engine value outside the three handled ones raises rather than leaving Bitmap untouched.
    throw EIEException(IEUnexpectedErrorMessage(11004));
  }
}

std::string IERawNoDecoderReason() {
  return "no codec module (tkcodec.so) to decode it";
}

std::string IERawFallbackNote(const TIOParams& IOParams) {
  if (IOParams.RAW_Engine != "preview" || IOParams.RAW_FallbackReason.empty()) return {};
  return "the camera data could not be decoded (" + IOParams.RAW_FallbackReason + ")";
}

bool IERAWTryStream(TStream& Stream) {
  const int64_t pos = Stream.Position();
  bool r = false;
  switch (ActiveCameraRawEngine(false)) {
  case ieenDLL:
    // Unlike reading and the legacy probe, a missing module here yields false instead of raising.
    r = IELibAvailable(false) && IELibRawTryStream(Stream);
    break;
  case ieenWIC:
    r = IEFallbackTryStream(Stream, ioRAW);
    break;
  case ieenLegacy:
    if (!IELibAvailable(false)) IELibRaiseMissing();
    r = IEDCRAWTryStream(Stream);
    break;
  default:
    throw EIEException(IEUnexpectedErrorMessage(11005));
  }
  // Restores the position so later probes start where this one did; a raise skips this.
  Stream.SetPosition(pos);
  return r;
}

namespace {

void Register() {
  // Leaves the table unchanged when ioRAW has no entry.
  if (TIEFileFormatInfo* f = IEFileFormatGetInfo(ioRAW)) {
    f->ReadFunction = IEReadCameraRAWStream;
    f->LateTryFunction = IERAWTryStream;
  }
}

} // namespace

void IERegisterCameraRaw() {
  IEAddFormatProvider(Register);
}
