/*
 * Adapts each format's writer to one common signature and records, for each format, which input
 * the writer takes, its save-filter entries and its options page. Register walks both tables and
 * copies their entries into the format table's records, looked up by file type, skipping types the
 * table lacks. IERegisterWriters only hands Register to IEAddFormatProvider, so the copying
 * happens whenever that provider is run. The order of the writer array becomes each format's
 * SaveFilterOrder.
 */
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

// Each wrapper supplies the extra arguments its writer needs: TIFF gets the bitmap by pointer, BMP
// the record's transparency flag, PNG and TGA the image's alpha plane.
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
// Format 0 is used for the JP2 filter and 1 for the code-stream filter; these two wrappers differ
// only in this value.
void W_JP2(TStream& s, const TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
  J2KWriteStream(s, b, p, 0, pr);
}
void W_J2K(TStream& s, const TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
  J2KWriteStream(s, b, p, 1, pr);
}
void W_DCX(TStream& s, const TIEBitmap& b, TIOParams& p, TProgressRec& pr) {
  IEDCXInsertStream(s, b, p, pr);
}

// What each writer takes as it is. kAny: every pixel format and the alpha plane; such a writer
// chooses its layout from the options and makes its own working copies. A writer that stores no
// alpha (PCX, PNM) ignores a plane it is handed.
constexpr TIEWriterInput kAny{};
// Takes 1-bit and 24-bit images as they are and has others made 24-bit. The last field is false
// only here; the JPEG path prepares its input again itself and merges alpha on white.
constexpr TIEWriterInput kJpeg{{ie1g, ie24RGB}, ie24RGB, false};
// Used by PCX and Targa. The Targa wrapper still passes the alpha plane so that WriteTGAStream can
// choose 32 bits.
constexpr TIEWriterInput k24{{ie1g, ie24RGB}, ie24RGB, true};
// As k24, but 48-bit colour is also passed through unchanged.
constexpr TIEWriterInput kPnm{{ie1g, ie24RGB, ie48RGB}, ie24RGB, true};
// Grey and colour at 8 and 16 bits per sample pass through, with ieNull given as the conversion
// target.
constexpr TIEWriterInput kJ2000{{ie1g, ie8g, ie16g, ie24RGB, ie48RGB}, ieNull, true};

// One row per format. SaveFilter may list several entries for one writer, as BMP and PXM do.
struct TWriter {
  int32_t FileType;
  TIEWriteFunction Writer;
  TIEWriterInput Input;
  std::vector<TIESaveFilterEntry> SaveFilter;
};

// The options of a writer: page title, fields in page order, colour depths.
struct TOptions {
  // Several types share one page, as JP2 and J2K do.
  std::vector<int32_t> Types;
  const char* Title;
  // Each depth is a label, bits per sample and samples per pixel: "16M (24 bit)" is 8 by 3, "32
  // bit (alpha)" is 8 by 4.
  std::vector<TIEColourDepth> Depths;
  std::vector<std::string> Fields;
};

// Marks where the colour-depth choice sits among a page's fields. Pages without depths (JPEG, JPEG
// 2000) leave it out.
constexpr const char* kColors = kIEColourDepthField;

const std::vector<TOptions>& Options() {
  // Function-local static, built once on the first call; the returned reference stays valid
  // afterwards.
  static const std::vector<TOptions> options{
      {{ioJPEG},
       "JPEG options",
       {},
       {"JPEG_Quality", "JPEG_Progressive", "JPEG_OptimalHuffman", "JPEG_Smooth", "JPEG_DCTMethod",
        "JPEG_CromaSubsampling"}},
      {{ioTIFF},
       "TIFF options",
       {{"2 (black/white)", 1, 1},
        {"16", 4, 1},
        {"256", 8, 1},
        {"65536 grey (16 bit)", 16, 1},
        {"16M (24 bit)", 8, 3},
        {"32 bit (alpha)", 8, 4},
        {"48 bit", 16, 3}},
       {"TIFF_Compression", kColors, "TIFF_PhotometInterpret", "TIFF_DocumentName",
        "TIFF_ImageDescription", "TIFF_PageName", "TIFF_PageNumber", "TIFF_PageCount"}},
      {{ioGIF},
       "GIF options",
       {{"2", 1, 1},
        {"4", 2, 1},
        {"8", 3, 1},
        {"16", 4, 1},
        {"32", 5, 1},
        {"64", 6, 1},
        {"128", 7, 1},
        {"256", 8, 1}},
       {kColors, "GIF_Interlaced", "GIF_FlagTranspColor", "GIF_TranspColor", "GIF_Background"}},
      {{ioBMP},
       "BMP options",
       {{"2", 1, 1}, {"16", 4, 1}, {"256", 8, 1}, {"16M (24 bit)", 8, 3}, {"32 bit", 8, 4}},
       {kColors, "BMP_Compression", "BMP_Version"}},
      {{ioPCX},
       "PCX options",
       {{"2", 1, 1}, {"16", 4, 1}, {"256", 8, 1}, {"16M (24 bit)", 8, 3}},
       {kColors, "PCX_Compression"}},
      {{ioPNG},
       "PNG options",
       {{"2", 1, 1},
        {"256", 8, 1},
        {"16M (24 bit)", 8, 3},
        {"32 bit (alpha)", 8, 4},
        {"48 bit", 16, 3}},
       {kColors, "PNG_Interlaced", "PNG_Filter", "PNG_Compression", "PNG_Background"}},
      {{ioTGA},
       "Targa options",
       {{"2", 1, 1}, {"256", 8, 1}, {"16M (24 bit)", 8, 3}, {"32 bit (alpha)", 8, 4}},
       {kColors, "TGA_Compressed", "TGA_GrayLevel", "TGA_ImageName", "TGA_Descriptor",
        "TGA_Background"}},
      {{ioJP2, ioJ2K},
       "JPEG 2000 options",
       {},
       {"J2000_ColorSpace", "J2000_Rate", "J2000_ScalableBy"}},
  };
  return options;
}

void Register() {
  // In the order of the window's save filter; JPEG first, the entry a new save starts with.
  const TWriter writers[] = {
      {ioJPEG, W_JPEG, kJpeg, {{"JPEG Bitmap (JPG)", "*.jpg"}}},
      {ioGIF, W_GIF, kAny, {{"CompuServe Bitmap (GIF)", "*.gif"}}},
      {ioTIFF, W_TIFF, kAny, {{"TIFF Bitmap (TIF)", "*.tif"}}},
      {ioPCX, W_PCX, k24, {{"PaintBrush (PCX)", "*.pcx"}}},
      {ioPNG, W_PNG, kAny, {{"Portable Network Graphics (PNG)", "*.png"}}},
      // one writer: the record's BMP_Version decides the variant
      {ioBMP, W_BMP, kAny, {{"Windows Bitmap (BMP)", "*.bmp"}, {"OS/2 Bitmap (BMP)", "*.bmp"}}},
      {ioTGA, W_TGA, k24, {{"Targa Bitmap (TGA)", "*.tga"}}},
      // one writer: the record and the pixel format decide the variant, whatever the extension
      {ioPXM,
       W_PXM,
       kPnm,
       {{"Portable PixMap (PXM)", "*.pxm"},
        {"Portable PixMap (PPM)", "*.ppm"},
        {"Portable GreyMap (PGM)", "*.pgm"},
        {"Portable Bitmap (PBM)", "*.pbm"}}},
      {ioJP2, W_JP2, kJ2000, {{"JPEG2000 (JP2)", "*.jp2"}}},
      {ioJ2K, W_J2K, kJ2000, {{"JPEG2000 Code Stream (J2K)", "*.j2k"}}},
      {ioDCX, W_DCX, kAny, {{"Multipage PCX (DCX)", "*.dcx"}}},
  };
  // Numbering starts at 1 and advances even for a type the table lacks, so orders may have gaps
  // but keep the array's order.
  int order = 0;
  for (const TWriter& w : writers) {
    ++order;
    if (TIEFileFormatInfo* f = IEFileFormatGetInfo(w.FileType)) {
      f->WriteFunction = w.Writer;
      f->WriteInput = w.Input;
      f->HasWriter = true;
      f->SaveFilter = w.SaveFilter;
      f->SaveFilterOrder = order;
    }
  }
  // Formats with no page here (PXM, DCX) keep whatever option settings their records already hold.
  for (const TOptions& o : Options())
    for (int32_t t : o.Types)
      if (TIEFileFormatInfo* f = IEFileFormatGetInfo(t)) {
        f->OptionsTitle = o.Title;
        f->OptionFields = o.Fields;
        f->ColourDepths = o.Depths;
      }
}

} // namespace

void IERegisterWriters() {
  IEAddFormatProvider(Register);
}
