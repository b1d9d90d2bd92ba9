// The format table, identification by extension and by content.
#include "imageio/iefformat.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sys/stat.h>

#include "imageio/iebitmap.h"
#include "imageio/iereadbmp.h"
#include "imageio/iereadgif.h"
#include "imageio/iereadj2k.h"
#include "imageio/iereadjpeg.h"
#include "imageio/iereadpcx.h"
#include "imageio/iereadpng.h"
#include "imageio/iereadpnm.h"
#include "imageio/iereadtga.h"
#include "imageio/iereadtiff.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

namespace {

// The character is cast to unsigned char before std::tolower, because a negative char value (bytes
// above 127 where char is signed) is undefined behaviour for tolower.
std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits "A;B;C" or "*.A;*.B" into lower-case extensions without "*." or ".".
std::vector<std::string> SplitExtensions(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs while start <= size, so an entry after the last ';' is still read. Once no ';'
  // is left, end becomes size and start moves past it, which ends the loop. Example: "*.JPG;
  // *.PNG;" gives "jpg" and "png"; the empty piece after the final ';' is dropped, and an empty
  // list gives an empty vector.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string e = list.substr(start, end - start);
    while (!e.empty() && (e.front() == '*' || e.front() == '.' || e.front() == ' ')) e.erase(0, 1);
    while (!e.empty() && e.back() == ' ') e.pop_back();
    if (!e.empty()) out.push_back(Lower(e));
    start = end + 1;
  }
  return out;
}

// The list is split again on every call. ext must already be lower case and have no leading dot,
// because it is compared exactly against the lowered entries. An empty ext never matches.
bool ListHas(const std::string& list, const std::string& ext) {
  if (ext.empty()) return false;
  auto v = SplitExtensions(list);
  return std::find(v.begin(), v.end(), ext) != v.end();
}

// The same list feeds both the camera raw entry of the format table and the raw check in
// IEFilenameToInternalFileType.
constexpr const char* kRawExtensions =
    "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;"
    "DC2;DCS;FFF;MDC;MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW";

// Reader of a format of the platform that this program does not decode: reports failure.
void NoPlatformReader(TStream&, TIEBitmap&, TIOParams&, TProgressRec& Progress, bool) {
  // Setting the abort flag is how a reader reports failure: IEReadFormatStream returns the inverse
  // of that flag.
  if (Progress.Aborting) *Progress.Aborting = true;
}

// Writer of a format that has none here: reports failure. The writers library puts its own
// writers in place (IERegisterWriters).
void W_None(TStream&, const TIEBitmap&, TIOParams&, TProgressRec& pr) {
  IESetFailure(pr, "no writer for this file format");
}

// Every built-in entry gets this probe, so the TryFunction scan in DetectContent can only succeed
// for entries that were added later with probes of their own.
bool NoTry(TStream&) {
  return false;
}

// Entries are appended in call order, and the lookups by type and by extension return the first
// match, so table order decides ties. InternalFormat true makes FindFileFormat prefer content over
// extension for these entries.
void Add(int32_t id, const char* name, const char* ext, TIEReadFunction rd, TIEWriteFunction wr) {
  auto f = std::make_unique<TIEFileFormatInfo>();
  f->FileType = id;
  f->FullName = name;
  f->Extensions = ext;
  f->InternalFormat = true;
  f->ReadFunction = std::move(rd);
  f->WriteFunction = std::move(wr);
  f->TryFunction = NoTry;
  IEGlobalSettings().FileFormats.push_back(std::move(f));
}

// ---- Content probes: plain header signature tests ----

struct THeader {
  uint8_t b[1024] = {};
  int64_t n = 0;    // bytes read into b
  int64_t size = 0; // bytes from the start position to the end of the stream
  // Comparing only up to n stops a short read from matching bytes that were never read. The
  // explicit length lets signatures that contain zero bytes be compared in full.
  bool At(int64_t off, const char* sig, int64_t len) const {
    return off + len <= n && std::memcmp(b + off, sig, size_t(len)) == 0;
  }
  uint16_t U16(int64_t off, bool le) const {
    // Out-of-range reads return 0, which fails every check below that needs a nonzero value. le
    // selects little-endian, otherwise big-endian.
    if (off + 2 > n) return 0;
    return le ? uint16_t(b[off] | b[off + 1] << 8) : uint16_t(b[off] << 8 | b[off + 1]);
  }
  uint32_t U32(int64_t off, bool le) const {
    if (off + 4 > n) return 0;
    return le ? uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
                    uint32_t(b[off + 3]) << 24
              : uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 |
                    uint32_t(b[off + 3]);
  }
};

// TIFF structure: byte order, 42, and a first directory inside the stream.
bool IsTIFF(const THeader& h, bool& le) {
  // le is written only when a byte-order mark matches, and the caller then reuses it for IsDNG.
  if (h.n < 8) return false;
  if (h.At(0, "II", 2))
    le = true;
  else if (h.At(0, "MM", 2))
    le = false;
  else
    return false;
  if (h.U16(2, le) != 42) return false;
  uint32_t ifd = h.U32(4, le);
  // The first directory must lie after the 8-byte header, and its 2-byte entry count must fit in
  // the stream. Example: offset 8 needs a size of at least 10.
  return ifd >= 8 && int64_t(ifd) + 2 <= h.size;
}

// DNG: the first directory carries DNGVersion (50706). The directory is read from the stream.
bool IsDNG(TStream& s, int64_t start, const THeader& h, bool le) {
  // This moves the stream position. DetectContent later repositions before each probe that reads
  // the stream, and FindStreamFormat restores the start.
  uint32_t ifd = h.U32(4, le);
  s.SetPosition(start + ifd);
  uint8_t c[2];
  if (s.Read(c, 2) != 2) return false;
  int count = le ? c[0] | c[1] << 8 : c[0] << 8 | c[1];
  // Capping the count at 1000 bounds the buffer at 12000 bytes, whatever the count field says.
  count = std::min(count, 1000);
  std::vector<uint8_t> e(size_t(count) * 12);
  int64_t got = s.Read(e.data(), int64_t(e.size()));
  // Only 12-byte entries that were fully read are examined, so a truncated directory is scanned
  // only as far as it goes.
  for (int i = 0; i + 1 <= count && (i + 1) * 12 <= got; ++i) {
    const uint8_t* p = &e[size_t(i) * 12];
    uint16_t tag = le ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
    if (tag == 50706) return true;
  }
  return false;
}

// Needs at least 132 bytes read: 128 bytes come before the four-byte marker.
bool IsDICOM(const THeader& h) {
  return h.At(128, "DICM", 4);
}
bool IsPNG(const THeader& h) {
  return h.size > 8 && h.At(0, "\x89PNG\r\n\x1a\n", 8);
}
// kind is 1 for icons and 2 for cursors. The first 16-byte directory entry starts at byte 6, so
// its reserved byte is b[9], its size is at 14 and its data offset is at 18. The offset must lie
// past every directory entry. Example: count 3 needs an offset of at least 54.
bool IsIconLike(const THeader& h, uint16_t kind) {
  if (h.n < 22 || h.U16(0, true) != 0 || h.U16(2, true) != kind) return false;
  uint16_t count = h.U16(4, true);
  if (count == 0 || count > 256) return false;
  uint8_t reserved = h.b[9];
  uint32_t size = h.U32(14, true), off = h.U32(18, true);
  return reserved == 0 && size > 0 && off >= 6u + 16u * count;
}
// Colour-mapped types (1 and 9) must have colour-map type 1, and the other types must have 0.
// Width and height must be nonzero, and the top two bits of byte 17 must be clear.
bool IsTGA(const THeader& h) {
  if (h.n < 18) return false;
  uint8_t cmtype = h.b[1], type = h.b[2], depth = h.b[16];
  if (cmtype > 1) return false;
  if (!(type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11)) return false;
  if ((type == 1 || type == 9) != (cmtype == 1)) return false;
  if (!(depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32)) return false;
  if (cmtype == 1) {
    uint8_t cmdepth = h.b[7];
    if (!(cmdepth == 15 || cmdepth == 16 || cmdepth == 24 || cmdepth == 32)) return false;
  }
  return h.U16(12, true) > 0 && h.U16(14, true) > 0 && (h.b[17] & 0xC0) == 0;
}
bool IsPXM(const THeader& h) {
  return h.n >= 3 && h.b[0] == 'P' && h.b[1] >= '1' && h.b[1] <= '6' &&
         std::isspace(static_cast<unsigned char>(h.b[2]));
}
bool IsJP2(const THeader& h) {
  return h.At(0, "\x00\x00\x00\x0cjP  \r\n\x87\n", 12);
}
bool IsJ2K(const THeader& h) {
  return h.At(0, "\xff\x4f\xff\x51", 4);
}
bool IsAVI(const THeader& h) {
  return h.At(0, "RIFF", 4) && h.At(8, "AVI ", 4);
}
// The four magic bytes are read as a little-endian 32-bit value.
bool IsDCX(const THeader& h) {
  return h.n >= 4 && h.U32(0, true) == 0x3ADE68B1u;
}
// The first test is the placeable header. Otherwise the header needs a type of 1 or 2, a
// header-size field of 9, and one of two version values.
bool IsWMF(const THeader& h) {
  if (h.n >= 4 && h.U32(0, true) == 0x9AC6CDD7u) return true; // placeable metafile
  return h.n >= 18 && (h.U16(0, true) == 1 || h.U16(0, true) == 2) && h.U16(2, true) == 9 &&
         (h.U16(4, true) == 0x0100 || h.U16(4, true) == 0x0300);
}
bool IsEMF(const THeader& h) {
  return h.n >= 44 && h.U32(0, true) == 1 && h.At(40, " EMF", 4);
}
bool IsPSD(const THeader& h) {
  return h.At(0, "8BPS", 4);
}
bool IsJPEG(const THeader& h) {
  return h.n >= 3 && h.b[0] == 0xFF && h.b[1] == 0xD8 && h.b[2] == 0xFF;
}
bool IsBMP(const THeader& h) {
  return h.size >= 14 && h.At(0, "BM", 2);
}
bool IsPDF(const THeader& h) {
  return h.At(0, "%PDF", 4);
}
bool IsWebP(const THeader& h) {
  // AVI and WebP share the RIFF container and are told apart only by the form type at offset 8.
  return h.At(0, "RIFF", 4) && h.At(8, "WEBP", 4);
}
bool IsDDS(const THeader& h) {
  return h.At(0, "DDS ", 4);
}
// Only the major brand at offset 8 is checked; later compatible brands are ignored.
bool IsHEIF(const THeader& h) {
  if (!h.At(4, "ftyp", 4)) return false;
  for (const char* brand : {"heic", "heix", "hevc", "hevx", "mif1", "msf1", "avif"})
    if (h.At(8, brand, 4)) return true;
  return false;
}
bool IsZIP(const THeader& h) {
  return h.At(0, "PK\x03\x04", 4);
}
bool IsHDP(const THeader& h) {
  return h.At(0, "II\xbc", 3) && h.n >= 4 && h.b[3] <= 1;
}

// The checks run in a fixed order and the first match wins, so moving a test can change the result
// for files that match several signatures. h.size and h.n are clamped at 0, so a start past the
// end or a failed read gives an empty header.
int32_t DetectContent(TStream& s, int64_t start) {
  THeader h;
  int64_t total = s.Size();
  h.size = std::max<int64_t>(0, total - start);
  s.SetPosition(start);
  h.n = std::max<int64_t>(0, s.Read(h.b, sizeof(h.b)));

  // 1. Stream headers.
  if (h.size > 12 && h.At(0, "JFIF\0", 5)) return ioJPEG;
  if (h.size > 13 && h.At(0, "GIF", 3)) return ioGIF;
  if (h.At(0, "PCX2\0", 5)) return ioPCX;
  if (h.size > 4 && h.At(0, "PCX\0", 4)) return ioPCX;
  // This test accepts any stream over 128 bytes whose first byte is 10 and second byte is at most
  // 5.
  if (h.size > 128 && h.n >= 2 && h.b[0] == 10 && h.b[1] <= 5) return ioPCX;
  if (h.At(0, "TIFF\0", 5)) return ioTIFF;
  // 2. HD Photo.
  if (IsHDP(h)) return ioHDP;
  // 3. TIFF structure.
  bool le = true;
  // The short-circuit means IsDNG runs only after IsTIFF has set le. A DNG or a DICOM file with a
  // TIFF-like start is not reported here and falls through to the later checks.
  if (IsTIFF(h, le) && !IsDICOM(h) && !IsDNG(s, start, h, le))
    return IECameraSignature(h.b, h.size) ? ioRAW : ioTIFF;
  // 4. The remaining signatures, first match wins.
  if (IsPNG(h)) return ioPNG;
  if (IsDICOM(h)) return ioDICOM;
  if (IsIconLike(h, 1)) return ioICO;
  if (IsIconLike(h, 2)) return ioCUR;
  if (IsTGA(h)) return ioTGA;
  if (IsPXM(h)) return ioPXM;
  if (IsJP2(h)) return ioJP2;
  if (IsJ2K(h)) return ioJ2K;
  if (IsAVI(h)) return ioAVI;
  if (IsDCX(h)) return ioDCX;
  if (IsWMF(h)) return ioWMF;
  if (IsEMF(h)) return ioEMF;
  if (IsPSD(h)) return ioPSD;
  // Vector objects (25), layers (26) and both (27) are formats of the imaging platform's own
  // editor; nothing in this program writes them, so there is nothing to recognise.
  if (!IECameraSignature(h.b, h.size) && IsJPEG(h)) return ioJPEG;
  if (IsBMP(h)) return ioBMP;
  // Probes from registered formats run only after every built-in signature has failed, and late
  // probes run after all ordinary probes. Each probe gets the stream back at start.
  for (auto& f : IEGlobalSettings().FileFormats) {
    if (f->TryFunction) {
      s.SetPosition(start);
      if (f->TryFunction(s)) return f->FileType;
    }
  }
  for (auto& f : IEGlobalSettings().FileFormats) {
    if (f->LateTryFunction) {
      s.SetPosition(start);
      if (f->LateTryFunction(s)) return f->FileType;
    }
  }
  if (IsPDF(h)) return ioPDF;
  // When the setting is exactly "-", WebP, DDS and HEIF content is not reported.
  if (IEGlobalSettings().WICFileFormats != "-") {
    if (IsWebP(h)) return ioWEBP;
    if (IsDDS(h)) return ioDDS;
    if (IsHEIF(h)) return ioHEIF;
  }
  if (IsZIP(h)) return ioZIP;
  return ioUnknown;
}

// As a function-local static, the list is constructed on first use, even when that use comes from
// another file's static initialiser.
std::vector<TIEFormatProvider>& Providers() {
  static std::vector<TIEFormatProvider> list;
  return list;
}

} // namespace

// Null and duplicate providers are ignored. If the table is already built, IEInitFileFormats will
// return early and never run the provider, so it is run here straight away. Otherwise it runs when
// the table is built.
void IEAddFormatProvider(TIEFormatProvider Provider) {
  auto& p = Providers();
  if (!Provider || std::find(p.begin(), p.end(), Provider) != p.end()) return;
  p.push_back(Provider);
  if (!IEGlobalSettings().FileFormats.empty()) Provider();
}

void IEInitFileFormats() {
  auto& list = IEGlobalSettings().FileFormats;
  // The table is built only once; any entry, even one added through IEAddFormatProvider, makes
  // later calls do nothing.
  if (!list.empty()) return;
  TIEReadFunction none = NoPlatformReader;
  Add(ioTIFF, "TIFF Image", "TIF;TIFF;FAX;G3F;G3N", IEReadTIFFStream, W_None);
  Add(ioGIF, "GIF Image", "GIF", IEReadGIFStream, W_None);
  Add(ioJPEG, "JPEG Image", "JPEG;JPG;JPE;JIF;JFIF", IEReadJpegStream, W_None);
  Add(ioPCX, "PaintBrush", "PCX", IEReadPCXStream, W_None);
  Add(ioBMP, "Windows Bitmap", "BMP;DIB;RLE", IEReadBMPStream, W_None);
  Add(ioBMPRAW, "RAW Bitmap", "", none, W_None);
  Add(ioICO, "Windows Icon", "ICO", none, W_None);
  Add(ioCUR, "Windows Cursor", "CUR", none, nullptr);
  Add(ioPNG, "Portable Network Graphics", "PNG", IEReadPNGStream, W_None);
  Add(ioDICOM, "DICOM Bitmap", "DCM;DIC;DICOM;V2", none, W_None);
  Add(ioWMF, "Windows Metafile", "WMF", none, nullptr);
  Add(ioEMF, "Enhanced Windows Metafile", "EMF", none, nullptr);
  Add(ioTGA, "Targa Image", "TARGA;TGA;VDA;ICB;VST", IEReadTGAStream, W_None);
  Add(ioPXM, "Portable Pixmap", "PXM;PBM;PGM;PPM", IEReadPXMStream, W_None);
  Add(ioWBMP, "Wireless Bitmap", "WBMP", none, W_None);
  Add(ioJP2, "JPEG2000", "JP2", IEReadJP2Stream, W_None);
  Add(ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", IEReadJ2KStream, W_None);
  // A null reader makes IEReadFormatStream return false for this type without calling anything.
  Add(ioPS, "PostScript File", "PS;EPS", nullptr, W_None);
  Add(ioPDF, "Adobe PDF", "PDF", none, W_None);
  Add(ioDCX, "Multipage PCX", "DCX", IEReadDCXStream, W_None);
  Add(ioRAW, "Camera Raw Image", kRawExtensions, none, nullptr);
  Add(ioPSD, "Photoshop PSD", "PSD;PSB", none, W_None);
  Add(ioIEV, "Vectorial objects", "IEV", none, W_None);
  Add(ioALL, "Layers and objects", "ALL", none, W_None);
  Add(ioLYR, "Layers", "LYR", none, W_None);
  Add(ioSVG, "Scalable Vector Graphics", "SVG", nullptr, W_None);
  // Providers run after the built-ins, so their entries come later. Lookups by type or extension
  // return a built-in entry first when both match.
  for (TIEFormatProvider p : Providers()) p();
}

bool IEReadFormatStream(TStream& Stream, int32_t FileType, TIEBitmap& Bitmap, TIOParams& Params,
                        bool Preview) {
  TIEFileFormatInfo* info = IEFileFormatGetInfo(FileType);
  if (!info || !info->ReadFunction) return false;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  // A full read resets the info and removes the alpha channel before reading. A preview leaves
  // both as they are.
  if (!Preview) {
    Params.ResetInfo(0);
    Bitmap.RemoveAlphaChannel(false);
  }
  Params.FileType = FileType;
  info->ReadFunction(Stream, Bitmap, Params, progress, Preview);
  if (!Preview) {
    // Resolutions below 2 count as missing and are replaced by the global defaults.
    if (Params.DpiX() < 2) Params.SetDpiX(IEGlobalSettings().DefaultDPIX);
    if (Params.DpiY() < 2) Params.SetDpiY(IEGlobalSettings().DefaultDPIY);
  }
  return !aborting;
}

TIEFileFormatInfo* IEFileFormatGetInfo(int32_t FileType) {
  // Every lookup builds the table first, so callers need no explicit initialisation.
  IEInitFileFormats();
  for (auto& f : IEGlobalSettings().FileFormats)
    if (f->FileType == FileType) return f.get();
  return nullptr;
}

TIEFileFormatInfo* IEFileFormatGetInfo(const std::string& Extension) {
  IEInitFileFormats();
  std::string e = Lower(Extension);
  while (!e.empty() && (e.front() == '.' || e.front() == '*')) e.erase(0, 1);
  if (e.empty()) return nullptr;
  for (auto& f : IEGlobalSettings().FileFormats)
    if (ListHas(f->Extensions, e)) return f.get();
  return nullptr;
}

void IEFileFormatAdd(std::unique_ptr<TIEFileFormatInfo> Info) {
  IEInitFileFormats();
  // Initialising first puts the added entry after the built-ins. A null Info is ignored.
  if (Info) IEGlobalSettings().FileFormats.push_back(std::move(Info));
}

std::string IEExtractExtension(const std::string& FileName) {
  size_t slash = FileName.find_last_of('/');
  size_t dot = FileName.find_last_of('.');
  // Only '/' counts as a directory separator. Examples: "dir.v1/file" gives "", "a.tar.GZ" gives
  // "gz", and "file." gives "".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return Lower(FileName.substr(dot + 1));
}

int32_t IEExtToFileFormat(const std::string& Extension) {
  std::string e = Lower(Extension);
  while (!e.empty() && e.front() == '.') e.erase(0, 1);
  if (e.empty()) return ioUnknown;
  // The platform list is checked before the table, so an extension listed there yields ioOther
  // even when a built-in entry has it.
  if (ListHas(IEGlobalSettings().WICFileFormats, e)) return ioOther;
  TIEFileFormatInfo* f = IEFileFormatGetInfo(e);
  return f ? f->FileType : ioUnknown;
}

int32_t IEFilenameToFileFormat(const std::string& FileName) {
  return IEExtToFileFormat(IEExtractExtension(FileName));
}

std::vector<const TIEFileFormatInfo*> IEWritableFileFormats() {
  IEInitFileFormats();
  std::vector<const TIEFileFormatInfo*> out;
  for (const auto& f : IEGlobalSettings().FileFormats)
    if (f->HasWriter) out.push_back(f.get());
  return out;
}

std::string IESaveFilterText() {
  auto formats = IEWritableFileFormats();
  // stable_sort keeps table order among formats with equal SaveFilterOrder. The result alternates
  // caption and mask, all joined by '|'.
  std::stable_sort(formats.begin(), formats.end(),
                   [](const TIEFileFormatInfo* a, const TIEFileFormatInfo* b) {
                     return a->SaveFilterOrder < b->SaveFilterOrder;
                   });
  std::string out;
  for (const TIEFileFormatInfo* f : formats)
    for (const TIESaveFilterEntry& e : f->SaveFilter)
      out += (out.empty() ? "" : "|") + e.Caption + "|" + e.Mask;
  return out;
}

int32_t IEFilenameToInternalFileType(const std::string& FileName, bool IncludeVideo,
                                     bool UseTable) {
  std::string e = IEExtractExtension(FileName);
  if (e.empty()) return ioUnknown;
  const std::string& wic = IEGlobalSettings().WICFileFormats;
  // Here the platform list is skipped when it is exactly "-", unlike in IEExtToFileFormat.
  if (wic != "-" && ListHas(wic, e)) return ioOther;
  static const struct {
    int32_t Id;
    const char* List;
  } kLists[] = {
      {ioJPEG, "*.JPEG;*.JPG;*.JPE;*.JIF;*.JFIF"},
      {ioJP2, "*.JP2"},
      {ioJ2K, "*.J2K;*.JPC;*.J2C"},
      {ioPCX, "*.PCX"},
      {ioDCX, "*.DCX"},
      {ioGIF, "*.GIF"},
      {ioTIFF, "*.TIFF;*.TIF;*.FAX;*.G3F;*.G3N"},
      {ioPNG, "*.PNG"},
      {ioBMP, "*.BMP;*.DIB;*.RLE"},
      {ioTGA, "*.TARGA;*.TGA;*.VDA;*.ICB;*.VST"},
      {ioPXM, "*.PXM;*.PBM;*.PGM;*.PPM"},
      {ioICO, "*.ICO"},
      {ioWBMP, "*.WBMP"},
      {ioPS, "*.PS;*.EPS"},
      {ioPDF, "*.PDF"},
      {ioPSD, "*.PSD;*.PSB"},
      {ioHDP, "*.WDP;*.HDP;*.JXR"},
      {ioDDS, "*.DDS"},
      {ioHEIF, "*.HEIC;*.HEIF"},
      {ioZIP, "*.ZIP"},
      {ioWEBP, "*.WEBP"},
      {ioDICOM, "*.DCM;*.DIC;*.DICOM;*.V2"},
      {ioALL, "*.ALL"},
      {ioLYR, "*.LYR"},
      {ioCUR, "*.CUR"},
      {ioEMF, "*.EMF"},
      {ioWMF, "*.WMF"},
      {ioIEV, "*.IEV"},
      {ioSVG, "*.SVG"},
  };
  // This fixed list is checked before the format table, so these extensions map to the same types
  // whatever providers register. AVI is accepted only when IncludeVideo is set, and the table is
  // consulted only when UseTable is set.
  for (const auto& l : kLists)
    if (ListHas(l.List, e)) return l.Id;
  if (ListHas(kRawExtensions, e)) return ioRAW;
  if (IncludeVideo && e == "avi") return ioAVI;
  return UseTable ? IEExtToFileFormat(e) : ioUnknown;
}

bool IECameraSignature(const uint8_t* h, int64_t StreamSize) {
  // The checks read up to byte 13 of h. DetectContent passes its zero-filled 1024-byte buffer, so
  // a short read compares zeros rather than going past the buffer.
  if (!h || StreamSize <= 16) return false;
  bool order = (h[0] == 'M' && h[1] == 'M') || (h[0] == 'I' && h[1] == 'I');
  if (order && ((h[2] == 'R' && h[3] == 'O') || (h[2] == 'O' && h[3] == 'R') ||
                (h[2] == 'R' && h[3] == 'S')))
    return true;
  if (std::memcmp(h, "FUJIFILM", 8) == 0) return true;
  if (std::memcmp(h + 1, "MRM", 3) == 0) return true;
  if (order && h[8] == 'C' && h[9] == 'R') return true;
  if (order && h[6] == 'H' && std::memcmp(h + 11, "CDR", 3) == 0) return true;
  return false;
}

int32_t FindStreamFormat(TStream& Stream) {
  int64_t start = 0;
  try {
    // Any exception from reading the position, detecting the format or restoring the position is
    // absorbed. Detection failures give ioUnknown, and a failed restore is ignored.
    start = Stream.Position();
  } catch (...) {
    return ioUnknown;
  }
  int32_t r = ioUnknown;
  try {
    r = DetectContent(Stream, start);
  } catch (...) {
    r = ioUnknown;
  }
  try {
    Stream.SetPosition(start);
  } catch (...) {
  }
  return r;
}

int32_t FindFileFormat(const std::string& FileName, TIEFindFormatMethod Method) {
  if (FileName.empty()) return ioUnknown;
  struct stat st {};
  // Missing paths and directories give ioUnknown before any open is tried.
  if (::stat(FileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return ioUnknown;
  int32_t content = ioUnknown;
  try {
    TFileStream fs(FileName, fmOpenRead);
    TIEBufferedReadStream bs(fs, 8192);
    content = FindStreamFormat(bs);
  } catch (...) {
    return ioUnknown;
  }
  TIEFileFormatInfo* ext = IEFileFormatGetInfo(IEExtractExtension(FileName));
  // A raw extension wins over TIFF content. Example: a ".nef" file detected as ioTIFF returns
  // ioRAW.
  if (ext && ext->FileType == ioRAW && content == ioTIFF) return ioRAW;
  if (ext && ext->FileType == ioRAW && content == ioOther && Method != ffContentOnly) return ioRAW;
  // For built-in entries, or when there is no matching extension, content decides. The extension
  // is used only with ffFallbackToExtension and unknown content. For entries added with
  // InternalFormat false, the extension wins.
  if (!ext || ext->InternalFormat) {
    if (Method == ffFallbackToExtension && content == ioUnknown && ext) return ext->FileType;
    return content;
  }
  return ext->FileType;
}
