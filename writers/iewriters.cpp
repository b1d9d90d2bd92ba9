#include "writers/iewriters.h"

#include "imageio/iefformat.h"
#include "writers/bmpfilt.h"
#include "writers/giffilter.h"
#include "writers/iej2000.h"
#include "writers/ietgafil.h"
#include "writers/jpegfilt.h"
#include "writers/pcxfilter.h"
#include "writers/pngfiltw.h"
#include "writers/pnmfilt.h"
#include "writers/tiffilt.h"

namespace {

void W_TIFF(TStream& s, const TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
  TIFFWriteStream(s, false, &b, p, pr);
}
void W_GIF(TStream& s, const TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
  WriteGIFStream(s, b, p, pr);
}
void W_JPEG(TStream& s, const TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
  IESaveToStreamJpeg(s, b, p, pr);
}
void W_PCX(TStream& s, const TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
  WritePcxStream(s, b, p, pr);
}
void W_BMP(TStream& s, const TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
  BMPWriteStream(s, b, p, pr, p.BMP_HandleTransparency);
}
void W_PNG(TStream& s, const TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
  WritePNGStream(s, b, p, pr, b.AlphaPlane());
}
void W_TGA(TStream& s, const TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
  WriteTGAStream(s, b, p, b.AlphaPlane(), pr);
}
void W_PXM(TStream& s, const TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
  PXMWriteStream(s, b, p, pr);
}
void W_JP2(TStream& s, const TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
  J2KWriteStream(s, b, p, 0, pr);
}
void W_J2K(TStream& s, const TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
  J2KWriteStream(s, b, p, 1, pr);
}
void W_DCX(TStream& s, const TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
  IEDCXInsertStream(s, b, p, pr);
}

void Set(int32_t FileType, TIEWriteFunction Writer, TIEWriterInput Input) {
  if (TIEFileFormatInfo* f = IEFileFormatGetInfo(FileType)) {
    f->WriteFunction = std::move(Writer);
    f->WriteInput = Input;
    f->HasWriter = true;
  }
}

// What each writer takes as it is. kAny: every pixel format and the alpha plane; such a writer
// chooses its layout from the options and makes its own working copies. A writer that stores no
// alpha (PCX, PNM) ignores a plane it is handed.
constexpr TIEWriterInput kAny{};
constexpr TIEWriterInput kJpeg{{ie1g, ie24RGB}, ie24RGB, false};
constexpr TIEWriterInput k24{{ie1g, ie24RGB}, ie24RGB, true};
constexpr TIEWriterInput kPnm{{ie1g, ie24RGB, ie48RGB}, ie24RGB, true};
constexpr TIEWriterInput kJ2000{{ie1g, ie8g, ie16g, ie24RGB, ie48RGB}, ieNull, true};

void Register() {
  Set(ioTIFF, W_TIFF, kAny);
  Set(ioGIF, W_GIF, kAny);
  Set(ioJPEG, W_JPEG, kJpeg);
  Set(ioPCX, W_PCX, k24);
  Set(ioBMP, W_BMP, kAny);
  Set(ioPNG, W_PNG, kAny);
  Set(ioTGA, W_TGA, k24);
  Set(ioPXM, W_PXM, kPnm);
  Set(ioJP2, W_JP2, kJ2000);
  Set(ioJ2K, W_J2K, kJ2000);
  Set(ioDCX, W_DCX, kAny);
}

} // namespace

void IERegisterWriters() {
  IEAddFormatProvider(Register);
}
