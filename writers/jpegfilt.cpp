// The JPEG writer: metadata preparation (Photoshop resolution, IPTC, EXIF, XMP, annotations) and
// the compression through one abstract compressor with two implementations, libjpeg-turbo linked
// into the program and the codec module's compressor.
#include "writers/jpegfilt.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "codec/tkcodec_jpeg.h"
#include "engine/iecodecstream.h"
#include "engine/ieengine.h"
#include "engine/ielib.h"
#include "imageio/iewriteprep.h"
#include "writers/iecolorprofile.h"
#include "writers/tiffifd.h"
#include "writers/tiffilt.h"

namespace {

// ---- Messages -----------------------------------------------------------------------------------

std::string JpegErrorMessage(int Code) {
  // Code 60 has its own wording; any other code is shown one higher, so code 5 reads "Unsupported
  // JPEG process (#6)". Module errors go through the same mapping.
  if (Code == 60) return "JPEG Corrupted (#61)";
  return "Unsupported JPEG process (#" + std::to_string(Code + 1) + ")";
}

// ---- The abstract compressor --------------------------------------------------------------------

// Colour-space codes are libjpeg's (1 grey, 2 RGB, 3 YCbCr, 4 CMYK, 5 YCCK); DCT codes 0, 1, 2.
class TIEGenericJPEG {
public:
  // WriteJpegStream calls these in a fixed order: allocate the structure, create and attach the
  // error manager, create the compressor, attach the stream, set size and colour spaces, defaults,
  // the other parameters, start, markers, scanlines, finish. Cleanup undoes the steps in reverse.
  // Both implementations report failure by throwing EIEJpegException.
  virtual ~TIEGenericJPEG() = default;
  virtual void CreateErrorManager(bool* Aborting) = 0;
  virtual void FreeErrorManager() = 0;
  virtual void Comp_AllocCompStruct() = 0;
  virtual void Comp_FreeCompStruct() = 0;
  virtual void Comp_SetErrorManager() = 0;
  virtual void Comp_CreateCompress() = 0;
  virtual void Comp_DestroyCompress() = 0;
  virtual void Comp_SetupWriteStream(TStream& Stream, bool* Aborting) = 0;
  virtual void Comp_CleanupWriteStream() = 0;
  virtual void Comp_SetImageWidth(int v) = 0;
  virtual void Comp_SetImageHeight(int v) = 0;
  virtual void Comp_SetInputComponents(int v) = 0;
  virtual void Comp_SetInColorSpace(int v) = 0;
  virtual void Comp_SetColorSpace(int v) = 0;
  virtual void Comp_SetDefaults() = 0;
  virtual void Comp_SetDensityUnit(int v) = 0;
  virtual void Comp_SetXDensity(int v) = 0;
  virtual void Comp_SetYDensity(int v) = 0;
  virtual void Comp_SetDCTMethod(int v) = 0;
  virtual void Comp_SetOptimizeCoding(bool v) = 0;
  virtual void Comp_SetSmoothingFactor(int v) = 0;
  virtual void Comp_SetQuality(int Quality, bool ForceBaseline) = 0;
  virtual void Comp_SetSampleFactor(int Component, int H, int V) = 0;
  virtual void Comp_SetWriteJFIFHeader(bool v) = 0;
  virtual void Comp_SimpleProgression() = 0;
  virtual void Comp_StartCompress(bool WriteAllTables) = 0;
  virtual void Comp_WriteMarker(int Code, const uint8_t* Data, int Length) = 0;
  virtual int Comp_GetNextScanlineIndex() = 0;
  virtual int Comp_WriteScanlines(const uint8_t* Row) = 0;
  virtual void Comp_FinishCompress() = 0;
};

// ---- libjpeg-turbo in the program ---------------------------------------------------------------

struct TNativeError {
  // pub must stay the first member, because libjpeg hands back a pointer to it and NativeErrorExit
  // casts that pointer to TNativeError. The same holds for pub in TNativeDest.
  jpeg_error_mgr pub;
  jmp_buf jb;
  bool* Aborting = nullptr;
  int Code = 0;
};

struct TNativeDest {
  jpeg_destination_mgr pub;
  TStream* Stream = nullptr;
  bool* Aborting = nullptr;
  std::vector<JOCTET> Buf;
};

// libjpeg's fatal-error hook must not return. It keeps the message code, raises the abort flag and
// jumps to the jmp_buf armed by the most recent Guard.
void NativeErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<TNativeError*>(c->err);
  e->Code = e->pub.msg_code;
  if (e->Aborting) *e->Aborting = true;
  longjmp(e->jb, 1);
}
// Warnings and trace messages are dropped instead of printed.
void NativeOutputMessage(j_common_ptr) {}

// A short write or a stream exception only raises the abort flag. Compression carries on, and the
// bytes written after the failure are lost.
void NativeFlush(TNativeDest& d, size_t n) {
  if (n == 0) return;
  int64_t w = 0;
  try {
    w = d.Stream->Write(d.Buf.data(), int64_t(n));
  } catch (...) {
    w = 0; // a stream fault is a short write here; libjpeg must not be unwound by exceptions
  }
  if (w < int64_t(n) && d.Aborting) *d.Aborting = true;
}
void NativeInitDest(j_compress_ptr c) {
  auto* d = reinterpret_cast<TNativeDest*>(c->dest);
  d->pub.next_output_byte = d->Buf.data();
  d->pub.free_in_buffer = d->Buf.size();
}
// libjpeg calls this when the buffer is full. The whole 64 KB buffer is written and offered again;
// returning TRUE tells libjpeg not to suspend.
boolean NativeEmptyOutput(j_compress_ptr c) {
  auto* d = reinterpret_cast<TNativeDest*>(c->dest);
  NativeFlush(*d, d->Buf.size());
  d->pub.next_output_byte = d->Buf.data();
  d->pub.free_in_buffer = d->Buf.size();
  return TRUE;
}
void NativeTermDest(j_compress_ptr c) {
  auto* d = reinterpret_cast<TNativeDest*>(c->dest);
  // Only the filled part is written at the end: for example 65536 - 60000 free bytes = 5536 bytes.
  NativeFlush(*d, d->Buf.size() - d->pub.free_in_buffer);
}

class TIENativeJPEG final : public TIEGenericJPEG {
public:
  ~TIENativeJPEG() override {
    // Destroys the compressor only while fCreated is set, so an earlier Comp_DestroyCompress is
    // not repeated.
    if (fCinfo && fCreated) jpeg_destroy_compress(fCinfo.get());
  }
  void CreateErrorManager(bool* Aborting) override {
    fErr = std::make_unique<TNativeError>();
    std::memset(&fErr->pub, 0, sizeof(fErr->pub));
    jpeg_std_error(&fErr->pub);
    fErr->pub.error_exit = NativeErrorExit;
    fErr->pub.output_message = NativeOutputMessage;
    fErr->Aborting = Aborting;
  }
  void FreeErrorManager() override {
    // Detaches the error manager before freeing it, so cinfo never points at freed memory.
    if (fCinfo) fCinfo->err = nullptr;
    fErr.reset();
  }
  void Comp_AllocCompStruct() override {
    fCinfo = std::make_unique<jpeg_compress_struct>();
    std::memset(fCinfo.get(), 0, sizeof(jpeg_compress_struct));
  }
  void Comp_FreeCompStruct() override { fCinfo.reset(); }
  void Comp_SetErrorManager() override { fCinfo->err = &fErr->pub; }
  void Comp_CreateCompress() override {
    // jpeg_create_compress keeps the err pointer but clears the rest of the structure, so
    // Comp_SetErrorManager must come first. fCreated is set only after creation returns, so a
    // failed create is never destroyed.
    Guard([this] { jpeg_create_compress(fCinfo.get()); });
    fCreated = true;
  }
  void Comp_DestroyCompress() override {
    if (fCreated) jpeg_destroy_compress(fCinfo.get());
    fCreated = false;
  }
  void Comp_SetupWriteStream(TStream& Stream, bool* Aborting) override {
    fDest = std::make_unique<TNativeDest>();
    fDest->Stream = &Stream;
    fDest->Aborting = Aborting;
    // The destination must be attached before Comp_StartCompress, which calls init_destination.
    fDest->Buf.assign(65536, 0);
    fDest->pub.init_destination = NativeInitDest;
    fDest->pub.empty_output_buffer = NativeEmptyOutput;
    fDest->pub.term_destination = NativeTermDest;
    fCinfo->dest = &fDest->pub;
  }
  void Comp_CleanupWriteStream() override {
    if (fCinfo) fCinfo->dest = nullptr;
    fDest.reset();
  }
  void Comp_SetImageWidth(int v) override { fCinfo->image_width = JDIMENSION(v); }
  void Comp_SetImageHeight(int v) override { fCinfo->image_height = JDIMENSION(v); }
  void Comp_SetInputComponents(int v) override { fCinfo->input_components = v; }
  // The program's three-sample rows are blue, green, red: libjpeg-turbo's extended BGR input.
  void Comp_SetInColorSpace(int v) override {
    // Other codes are passed straight through as libjpeg colour-space values.
    fCinfo->in_color_space = v == 2 ? JCS_EXT_BGR : J_COLOR_SPACE(v);
  }
  void Comp_SetColorSpace(int v) override {
    Guard([&] { jpeg_set_colorspace(fCinfo.get(), J_COLOR_SPACE(v)); });
  }
  void Comp_SetDefaults() override {
    // jpeg_set_defaults chooses from in_color_space, so the input colour space must be set before
    // this call.
    Guard([this] { jpeg_set_defaults(fCinfo.get()); });
  }
  void Comp_SetDensityUnit(int v) override { fCinfo->density_unit = UINT8(v); }
  void Comp_SetXDensity(int v) override { fCinfo->X_density = UINT16(v); }
  void Comp_SetYDensity(int v) override { fCinfo->Y_density = UINT16(v); }
  void Comp_SetDCTMethod(int v) override { fCinfo->dct_method = J_DCT_METHOD(v); }
  void Comp_SetOptimizeCoding(bool v) override { fCinfo->optimize_coding = v ? TRUE : FALSE; }
  void Comp_SetSmoothingFactor(int v) override { fCinfo->smoothing_factor = v; }
  void Comp_SetQuality(int Quality, bool ForceBaseline) override {
    Guard([&] { jpeg_set_quality(fCinfo.get(), Quality, ForceBaseline ? TRUE : FALSE); });
  }
  void Comp_SetSampleFactor(int Component, int H, int V) override {
    // Indices beyond num_components, which jpeg_set_colorspace sets, are ignored, so this call
    // must follow the colour space.
    if (Component < 0 || Component >= fCinfo->num_components) return;
    fCinfo->comp_info[Component].h_samp_factor = H;
    fCinfo->comp_info[Component].v_samp_factor = V;
  }
  void Comp_SetWriteJFIFHeader(bool v) override { fCinfo->write_JFIF_header = v ? TRUE : FALSE; }
  void Comp_SimpleProgression() override {
    Guard([this] { jpeg_simple_progression(fCinfo.get()); });
  }
  void Comp_StartCompress(bool WriteAll) override {
    Guard([&] { jpeg_start_compress(fCinfo.get(), WriteAll ? TRUE : FALSE); });
  }
  void Comp_WriteMarker(int Code, const uint8_t* Data, int Length) override {
    // libjpeg accepts markers only between jpeg_start_compress and the first scanline.
    Guard([&] { jpeg_write_marker(fCinfo.get(), Code, Data, unsigned(Length)); });
  }
  // next_scanline advances as rows are accepted; the writing loop uses it as its row index.
  int Comp_GetNextScanlineIndex() override { return int(fCinfo->next_scanline); }
  int Comp_WriteScanlines(const uint8_t* Row) override {
    JDIMENSION n = 0;
    Guard([&] {
      // libjpeg's row type is not const.
      JSAMPROW r = const_cast<JSAMPROW>(Row);
      n = jpeg_write_scanlines(fCinfo.get(), &r, 1);
    });
    return int(n);
  }
  void Comp_FinishCompress() override {
    Guard([this] { jpeg_finish_compress(fCinfo.get()); });
  }

private:
  // libjpeg's errors arrive here through longjmp and leave as EIEJpegException. The lambdas hold
  // no objects with destructors, so the jump skips nothing that needs unwinding.
  template <class F> void Guard(F f) {
    // setjmp returns 0 when it arms the buffer, and then f runs. A jump back from NativeErrorExit
    // returns non-zero and becomes an exception. The buffer is re-armed on every call so the jump
    // lands in the live frame, which requires CreateErrorManager to have run.
    if (setjmp(fErr->jb)) throw EIEJpegException(JpegErrorMessage(fErr->Code));
    f();
  }

  std::unique_ptr<jpeg_compress_struct> fCinfo;
  std::unique_ptr<TNativeError> fErr;
  std::unique_ptr<TNativeDest> fDest;
  bool fCreated = false;
};

// ---- The codec module's compressor --------------------------------------------------------------

class TIEModuleJPEG final : public TIEGenericJPEG {
public:
  ~TIEModuleJPEG() override = default;
  // The module needs no error manager; its calls return statuses that Check turns into exceptions.
  // The flag is kept so Check can raise it.
  void CreateErrorManager(bool* Aborting) override { fAborting = Aborting; }
  void FreeErrorManager() override { fAborting = nullptr; }
  void Comp_AllocCompStruct() override {
    // Throws when the codec library is not loaded or createJPEG fails; otherwise the compressor is
    // owned by fComp.
    TIELib* lib = IELib();
    if (!lib) throw EIEJpegException(IELibMissingMessage());
    TIELibJPEG* p = nullptr;
    if (lib->createJPEG(&p) != tkcOK || !p)
      throw EIEJpegException("Codec library call failed: createJPEG");
    fComp.reset(p);
  }
  void Comp_FreeCompStruct() override { fComp.reset(); }
  void Comp_SetErrorManager() override {}
  void Comp_CreateCompress() override { Check(fComp->Comp_CreateCompress()); }
  void Comp_DestroyCompress() override {
    if (fComp) fComp->Comp_DestroyCompress();
  }
  void Comp_SetupWriteStream(TStream& Stream, bool* Aborting) override {
    // The provider wraps the stream for the module and must outlive the module's use of it, so
    // Comp_CleanupWriteStream detaches the module before freeing the provider.
    fProvider = std::make_unique<TIEVCLStreamProvider>(Stream);
    Check(fComp->Comp_SetupWriteStream(fProvider.get(), Aborting));
  }
  void Comp_CleanupWriteStream() override {
    if (fComp) fComp->Comp_CleanupWriteStream();
    fProvider.reset();
  }
  void Comp_SetImageWidth(int v) override { Check(fComp->Comp_SetImageWidth(v)); }
  void Comp_SetImageHeight(int v) override { Check(fComp->Comp_SetImageHeight(v)); }
  void Comp_SetInputComponents(int v) override { Check(fComp->Comp_SetInputComponents(v)); }
  void Comp_SetInColorSpace(int v) override { Check(fComp->Comp_SetInColorSpace(v)); }
  void Comp_SetColorSpace(int v) override { Check(fComp->Comp_SetColorSpace(v)); }
  void Comp_SetDefaults() override { Check(fComp->Comp_SetDefaults()); }
  void Comp_SetDensityUnit(int v) override { Check(fComp->Comp_SetDensityUnit(v)); }
  void Comp_SetXDensity(int v) override { Check(fComp->Comp_SetXDensity(v)); }
  void Comp_SetYDensity(int v) override { Check(fComp->Comp_SetYDensity(v)); }
  void Comp_SetDCTMethod(int v) override { Check(fComp->Comp_SetDCTMethod(v)); }
  void Comp_SetOptimizeCoding(bool v) override {
    Check(fComp->Comp_SetOptimizeCoding(v ? tkcTRUE : tkcFALSE));
  }
  void Comp_SetSmoothingFactor(int v) override { Check(fComp->Comp_SetSmoothingFactor(v)); }
  void Comp_SetQuality(int Quality, bool ForceBaseline) override {
    Check(fComp->Comp_SetQuality(Quality, ForceBaseline ? tkcTRUE : tkcFALSE));
  }
  void Comp_SetSampleFactor(int Component, int H, int V) override {
    Check(fComp->Comp_SetSampleFactor(Component, H, V));
  }
  void Comp_SetWriteJFIFHeader(bool v) override {
    Check(fComp->Comp_SetWriteJFIFHeader(v ? tkcTRUE : tkcFALSE));
  }
  void Comp_SimpleProgression() override { Check(fComp->Comp_SimpleProgression()); }
  void Comp_StartCompress(bool WriteAll) override {
    Check(fComp->Comp_StartCompress(WriteAll ? tkcTRUE : tkcFALSE));
  }
  void Comp_WriteMarker(int Code, const uint8_t* Data, int Length) override {
    Check(fComp->Comp_WriteMarker(Code, Data, Length));
  }
  int Comp_GetNextScanlineIndex() override {
    int32_t v = 0;
    Check(fComp->Comp_GetNextScanlineIndex(&v));
    return v;
  }
  int Comp_WriteScanlines(const uint8_t* Row) override {
    int32_t n = 0;
    Check(fComp->Comp_WriteScanlines(&Row, 1, &n));
    return n;
  }
  void Comp_FinishCompress() override { Check(fComp->Comp_FinishCompress()); }

private:
  struct TDeleter {
    void operator()(TIELibJPEG* p) const { delete p; }
  };
  void Check(int32_t Status) {
    // Any status other than tkcOK raises the abort flag. A code of 0 or more is turned into the
    // same message the native path would give; if the code stays -1, the message is generic.
    if (Status == tkcOK) return;
    if (fAborting) *fAborting = true;
    int32_t code = -1;
    fComp->GetLastErrorCode(&code);
    if (code >= 0) throw EIEJpegException(JpegErrorMessage(code));
    throw EIEJpegException("Codec library call failed: JPEG compressor");
  }

  std::unique_ptr<TIELibJPEG, TDeleter> fComp;
  std::unique_ptr<TIEVCLStreamProvider> fProvider;
  bool* fAborting = nullptr;
};

// ---- Metadata helpers ---------------------------------------------------------------------------

constexpr uint8_t kAPP1 = 0xE1, kAPP2 = 0xE2, kAPP13 = 0xED, kAPP14 = 0xEE;
const char kXMPSignature[] = "http://ns.adobe.com/xap/1.0/"; // 28 characters and the zero byte
constexpr size_t kXMPSignatureLen = 29;
const char kAnnotSignature[] = "IEANNOT"; // 7 characters and the zero byte
constexpr size_t kAnnotSignatureLen = 8;

bool StartsWith(const std::vector<uint8_t>& d, const void* s, size_t n) {
  // Data shorter than the signature never matches.
  return d.size() >= n && std::memcmp(d.data(), s, n) == 0;
}

int FindAPP1(const TIEMarkerList& L, const void* Sig, size_t n) {
  // Returns the first APP1 marker whose data starts with the n bytes of Sig, or -1 if there is
  // none.
  for (int i = 0; i < L.Count(); ++i)
    if (L.MarkerType(i) == kAPP1 && StartsWith(L.MarkerData(i), Sig, n)) return i;
  return -1;
}

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Rewrites the resolution resource (0x03ED) in the first APP13 marker.
void UpdatePhotoshopResolution(TIOParams& P) {
  TIEMarkerList& L = P.JPEG_MarkerList;
  const int idx = L.IndexOf(kAPP13);
  if (idx < 0) return;
  std::vector<uint8_t> d = L.MarkerData(idx);
  static const uint8_t sig[6] = {'8', 'B', 'I', 'M', 0x03, 0xED};
  // Looks for the first '8BIM' header carrying ID 0x03ED. The two bytes after the ID are read as a
  // big-endian count of bytes to skip, followed by a 4-byte size and then the resource data.
  for (size_t i = 0; i + 6 <= d.size(); ++i) {
    if (std::memcmp(&d[i], sig, 6) != 0) continue;
    if (i + 8 > d.size()) return;
    const size_t L16 = (size_t(d[i + 6]) << 8) | d[i + 7];
    const size_t szPos = i + 8 + L16;
    if (szPos + 4 > d.size()) return;
    const uint32_t size = (uint32_t(d[szPos]) << 24) | (uint32_t(d[szPos + 1]) << 16) |
                          (uint32_t(d[szPos + 2]) << 8) | d[szPos + 3];
    const size_t dataPos = szPos + 4;
    // The marker is rewritten only if 16 data bytes are present; otherwise it is left untouched.
    if (size < 16 || dataPos + 16 > d.size()) return;
    uint8_t* r = &d[dataPos];
    // Resolution in 16.16 fixed point: 300 dpi gives 19660800, stored as 01 2C 00 00. The two
    // 16-bit fields after each resolution are set to 1.
    PutBE32(r, uint32_t(P.DpiX()) * 65536u);
    r[4] = 0, r[5] = 1, r[6] = 0, r[7] = 1;
    PutBE32(r + 8, uint32_t(P.DpiY()) * 65536u);
    r[12] = 0, r[13] = 1, r[14] = 0, r[15] = 1;
    L.SetMarker(idx, kAPP13, d.data(), int(d.size()));
    return;
  }
}

} // namespace

// The IPTC list as a Photoshop image-resource block (empty when no item has data).
std::vector<uint8_t> IEJpegIPTCBlock(const TIEIPTCInfoList& List) {
  std::vector<uint8_t> iim;
  for (const auto& it : List.Items) {
    if (it.Data.empty()) continue;
    // Each remaining item becomes 0x1C, the record, the dataset number, the length and the data.
    // Empty items and record 2 dataset 0 are skipped.
    if (it.Record == 2 && it.DataSet == 0) continue;
    iim.push_back(0x1C);
    iim.push_back(it.Record);
    iim.push_back(it.DataSet);
    const size_t n = it.Data.size();
    // A length of 32768 or more is written as 0x80 0x04 followed by a 4-byte length, so 40000
    // gives 80 04 00 00 9C 40. Shorter lengths take two big-endian bytes.
    if (n >= 32768) {
      iim.push_back(0x80);
      iim.push_back(0x04);
      uint8_t b[4];
      PutBE32(b, uint32_t(n));
      iim.insert(iim.end(), b, b + 4);
    } else {
      iim.push_back(uint8_t(n >> 8));
      iim.push_back(uint8_t(n));
    }
    iim.insert(iim.end(), it.Data.begin(), it.Data.end());
  }
  if (iim.empty()) return {};
  static const char head[] = "Photoshop 3.0";
  // Header "Photoshop 3.0" with its zero byte, then '8BIM', resource 0x0404, an empty two-byte
  // name and a 4-byte size before the data; the total is padded to an even length.
  std::vector<uint8_t> out(head, head + sizeof(head)); // with its zero byte
  const uint8_t res[] = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0};
  out.insert(out.end(), res, res + sizeof(res));
  uint8_t b[4];
  PutBE32(b, uint32_t(iim.size()));
  out.insert(out.end(), b, b + 4);
  out.insert(out.end(), iim.begin(), iim.end());
  if (out.size() & 1) out.push_back(0);
  return out;
}

namespace {

uint32_t GetLE32(const std::vector<uint8_t>& d, size_t p) {
  // Reads the TIFF header's offsets as little-endian.
  return uint32_t(d[p]) | uint32_t(d[p + 1]) << 8 | uint32_t(d[p + 2]) << 16 |
         uint32_t(d[p + 3]) << 24;
}

// Appends the thumbnail directory of an EXIF block to the TIFF structure in Tiff (whose first
// directory ends the chain): the thumbnail as a JPEG stream, addressed by its offset and length,
// with its compression and resolution. Nothing is added when the thumbnail cannot be compressed.
void AppendExifThumbnail(TMemoryStream& Tiff, TIEBitmap& Thumb, const TIOParams& P) {
  TMemoryStream js;
  // The thumbnail is compressed with a default record. Any failure returns at once and leaves Tiff
  // untouched.
  try {
    TIOParams tp;
    bool abort = false;
    TProgressRec pr;
    pr.Aborting = &abort;
    WriteJpegStream(js, Thumb, tp, pr);
    if (abort || js.Data().empty()) return;
  } catch (const std::exception&) {
    return;
  }
  std::vector<uint8_t>& d = Tiff.Data();
  if (d.size() < 8) return;
  const uint32_t ifd0 = GetLE32(d, 4);
  if (size_t(ifd0) + 2 > d.size()) return;
  // The next-directory slot follows the 2-byte entry count and the 12-byte entries: IFD0 at offset
  // 8 with 5 entries gives 8 + 2 + 60 = 70.
  const size_t nextSlot = ifd0 + 2 + 12 * size_t(d[ifd0] | d[ifd0 + 1] << 8);
  if (nextSlot + 4 > d.size()) return;
  bool aborting = false;
  Tiff.Seek(0, soEnd);
  TIETIFFIFDWriter ifd1(&aborting);
  // Tags: 259 compression 6, 282/283 resolution, 296 unit 2, and 513/514 for the offset and length
  // of the JPEG thumbnail.
  ifd1.WriteSingleShort(259, 6);
  const int dpiX = P.DpiX() > 0 ? P.DpiX() : IEGlobalSettings().DefaultDPIX;
  const int dpiY = P.DpiY() > 0 ? P.DpiY() : IEGlobalSettings().DefaultDPIY;
  ifd1.WriteSingleRational(Tiff, 282, nullptr, std::max(1, dpiX));
  ifd1.WriteSingleRational(Tiff, 283, nullptr, std::max(1, dpiY));
  ifd1.WriteSingleShort(296, 2);
  // The thumbnail bytes go at a word-aligned position after the existing data, and tag 513 records
  // that position.
  const int64_t at = IEStreamWordAlign(Tiff, &aborting);
  SafeStreamWrite(Tiff, &aborting, js.Data().data(), int64_t(js.Data().size()));
  ifd1.WriteSingleLong(513, uint32_t(at));
  ifd1.WriteSingleLong(514, uint32_t(js.Data().size()));
  // IFD1 goes last. Its position is patched into IFD0's next slot only when nothing failed; after
  // a failure the appended bytes remain but the chain still ends at IFD0.
  const int64_t pos = ifd1.WriteIFD(Tiff, 0);
  if (aborting) return;
  const uint8_t b[4] = {uint8_t(pos), uint8_t(pos >> 8), uint8_t(pos >> 16), uint8_t(pos >> 24)};
  std::memcpy(&Tiff.Data()[nextSlot], b, 4);
}

} // namespace

// "Exif", two zero bytes and a TIFF structure with the record's EXIF directories and, when the
// record has one, the thumbnail in the second directory. Empty when the TIFF writer fails.
std::vector<uint8_t> IEJpegExifBlock(TIOParams& P) {
  TMemoryStream tiff;
  bool aborting = false;
  TProgressRec pr;
  pr.Aborting = &aborting;
  // With no bitmap, only the record's tags are written. An abort from the TIFF writer gives an
  // empty block.
  TIFFWriteStream(tiff, false, nullptr, P, pr);
  if (aborting) return {};
  if (P.EXIF_Bitmap && !P.EXIF_Bitmap->IsEmpty()) AppendExifThumbnail(tiff, *P.EXIF_Bitmap, P);
  std::vector<uint8_t> out = {'E', 'x', 'i', 'f', 0, 0};
  out.insert(out.end(), tiff.Data().begin(), tiff.Data().end());
  return out;
}

std::vector<uint8_t> IEJpegExifSegment(TIOParams& P, std::vector<std::string>* Dropped) {
  std::vector<uint8_t> blk = IEJpegExifBlock(P);
  // A block that fits in one marker is returned as it is. Anything left out to make it fit is
  // named in Dropped.
  if (blk.size() <= kMaxMarkerData) return blk;
  // Too large for one marker: first the thumbnail, then the maker note are left out (the record
  // keeps both).
  std::unique_ptr<TIEBitmap> thumb = std::move(P.EXIF_Bitmap);
  if (thumb && !thumb->IsEmpty()) {
    // The block is rebuilt only if there was a thumbnail; otherwise the oversized block passes on
    // to the maker-note step.
    blk = IEJpegExifBlock(P);
    if (Dropped) Dropped->push_back("the EXIF thumbnail");
  }
  if (blk.size() > kMaxMarkerData && !P.EXIF_MakerNote.Empty()) {
    TIETagsHandler note = std::move(P.EXIF_MakerNote);
    // Clear ensures the moved-from note is empty for the rebuild.
    P.EXIF_MakerNote.Clear();
    blk = IEJpegExifBlock(P);
    if (Dropped) Dropped->push_back("the maker note");
    P.EXIF_MakerNote = std::move(note);
  }
  P.EXIF_Bitmap = std::move(thumb);
  // Still too large: no EXIF at all. Dropped is then non-empty, so the caller removes the old Exif
  // marker.
  if (blk.size() > kMaxMarkerData) {
    if (Dropped) Dropped->push_back("the EXIF data");
    return {};
  }
  return blk;
}

void IESaveToStreamJpeg(TStream& Stream, const TIEBitmap& Source, TIOParams& P,
                        TProgressRec& Progress) {
  // The flag starts cleared; later steps raise it.
  if (Progress.Aborting) *Progress.Aborting = false;
  // Deeper formats are written from a 24-bit copy, the caller's image stays as it is.
  std::unique_ptr<TIEBitmap> copy;
  // 1-bit and 24-bit images are used as they are; others go through a 24-bit copy. Null means
  // preparation failed.
  const TIEBitmap* prepared =
      IEPrepareForWriter(Source, TIEWriterInput{{ie1g, ie24RGB}, ie24RGB}, copy, Progress);
  if (!prepared) return;
  const TIEBitmap& Bitmap = *prepared;
  if (IEGlobalSettings().AutoSetBitDepth) P.UpdateBitDepth(Bitmap.PixelFormat(), 3);

  TIEMarkerList& L = P.JPEG_MarkerList;
  // Every marker edit below changes the caller's record, so a later save starts from the edited
  // list.
  UpdatePhotoshopResolution(P);

  // IPTC
  if (P.IPTC_Info.fUserChanged || (P.IPTC_Info.Count() > 0 && L.Count() == 0)) {
    std::vector<uint8_t> blk = IEJpegIPTCBlock(P.IPTC_Info);
    const int idx = L.IndexOf(kAPP13);
    if (blk.empty()) {
      if (idx >= 0) L.DeleteMarker(idx);
    } else if (idx >= 0) {
      L.SetMarker(idx, kAPP13, blk.data(), int(blk.size()));
    } else {
      L.AddMarker(kAPP13, blk.data(), int(blk.size()));
    }
  }

  // EXIF, describing the image as written (the TIFF writer tags the colour space)
  if (P.EXIF_HasEXIFData) {
    // Set before the block is built, so the EXIF data describes the image as written.
    P.EXIF_ExifImageWidth = Bitmap.Width();
    P.EXIF_ExifImageHeight = Bitmap.Height();
    std::vector<std::string> dropped;
    std::vector<uint8_t> blk = IEJpegExifSegment(P, &dropped);
    for (const std::string& what : dropped)
      P.SaveNotes.push_back("left out " + what +
                            ": the EXIF block exceeds the 64 KB of a JPEG marker");
    const int idx = FindAPP1(L, "Exif", 4);
    // The old Exif marker goes only when there is a replacement or something was dropped. If the
    // TIFF writer failed and nothing was dropped, the old marker stays.
    if (!blk.empty() || !dropped.empty())
      if (idx >= 0) L.DeleteMarker(idx);
    if (!blk.empty()) L.AddMarker(kAPP1, blk.data(), int(blk.size()));
  }

  // XMP
  {
    // Any old XMP marker is always removed, so an empty XMP_Info strips XMP from the file.
    const int idx = FindAPP1(L, kXMPSignature, kXMPSignatureLen);
    if (idx >= 0) L.DeleteMarker(idx);
    if (!P.XMP_Info.empty()) {
      std::vector<uint8_t> blk(kXMPSignature, kXMPSignature + kXMPSignatureLen);
      blk.insert(blk.end(), P.XMP_Info.begin(), P.XMP_Info.end());
      L.AddMarker(kAPP1, blk.data(), int(blk.size()));
    }
  }

  // Annotations
  {
    // Annotations follow the same rule as XMP, under their own signature.
    const int idx = FindAPP1(L, kAnnotSignature, kAnnotSignatureLen);
    if (idx >= 0) L.DeleteMarker(idx);
    if (!P.ImagingAnnot.empty()) {
      std::vector<uint8_t> blk(kAnnotSignature, kAnnotSignature + kAnnotSignatureLen);
      blk.insert(blk.end(), P.ImagingAnnot.begin(), P.ImagingAnnot.end());
      L.AddMarker(kAPP1, blk.data(), int(blk.size()));
    }
  }

  WriteJpegStream(Stream, Bitmap, P, Progress);
}

void WriteJpegStream(TStream& Stream, const TIEBitmap& Source, TIOParams& P,
                     TProgressRec& Progress) {
  bool localAbort = false;
  bool* aborting = Progress.Aborting ? Progress.Aborting : &localAbort;
  const int width = Source.Width(), height = Source.Height();
  // An image with no width or height aborts before any compressor exists.
  if (width <= 0 || height <= 0) {
    *aborting = true;
    return;
  }
  // The alpha plane is merged on white, on a copy.
  std::unique_ptr<TIEBitmap> flat;
  const TIEBitmap* prepared =
      IEPrepareForWriter(Source, TIEWriterInput{{}, ie24RGB, false}, flat, Progress);
  if (!prepared) return;
  const TIEBitmap& Bitmap = *prepared;
  // The platform imaging component has no JPEG writer on this system: it is served natively.
  const TIEImagingEngine engine = ActiveJPEGEngine();
  // The module is used only for ieenDLL; every other engine value uses the linked libjpeg-turbo.
  const bool native = engine != ieenDLL;

  std::unique_ptr<TIEGenericJPEG> comp;
  if (native)
    comp = std::make_unique<TIENativeJPEG>();
  else
    comp = std::make_unique<TIEModuleJPEG>();

  // Each flag marks a finished setup step, so cleanup undoes only those steps, in reverse, whether
  // the body returned or threw.
  bool allocated = false, errMgr = false, created = false, streamSet = false;
  std::unique_ptr<TIEBitmap> copy;
  auto cleanup = [&](bool Finish) {
    // Finishing may fail (a libjpeg error): the rest of the cleanup runs all the same.
    std::exception_ptr pending;
    // Finish runs only on the normal path and only when nothing has aborted. An exception from it
    // is held until the rest of the cleanup has run, then rethrown.
    if (Finish && created && !*aborting) {
      try {
        comp->Comp_FinishCompress();
      } catch (...) {
        pending = std::current_exception();
      }
    }
    if (created) comp->Comp_DestroyCompress();
    copy.reset();
    if (streamSet) comp->Comp_CleanupWriteStream();
    if (errMgr) comp->FreeErrorManager();
    if (allocated) comp->Comp_FreeCompStruct();
    comp.reset();
    if (pending) std::rethrow_exception(pending);
  };

  try {
    comp->Comp_AllocCompStruct();
    allocated = true;
    comp->CreateErrorManager(aborting);
    errMgr = true;
    comp->Comp_SetErrorManager();
    comp->Comp_CreateCompress();
    created = true;
    comp->Comp_SetupWriteStream(Stream, aborting);
    streamSet = true;

    const TIEBitmap* W = &Bitmap;
    // A prepared image that is not 24-bit (such as 1-bit) is converted into a copy; an allocation
    // failure throws.
    if (Bitmap.PixelFormat() != ie24RGB) {
      copy = std::make_unique<TIEBitmap>();
      if (!copy->Allocate(width, height, ie24RGB)) throw EIEJpegException("Not enough memory");
      copy->CopyAndConvertFormat(Bitmap);
      W = copy.get();
    }

    if (!*aborting) {
      comp->Comp_SetImageWidth(width);
      comp->Comp_SetImageHeight(height);
      // Three-component colour input by default. The record picks the file space: grey 1, YCbCr 3,
      // otherwise RGB 2. CMYK and YCCK take four-component CMYK input converted row by row below.
      int inCS = 2, inComp = 3, fileCS = 2;
      switch (P.JPEG_ColorSpace) {
      case ioJPEG_GRAYLEV:
        fileCS = 1;
        break;
      case ioJPEG_YCbCr:
        fileCS = 3;
        break;
      case ioJPEG_CMYK:
        inCS = 4, inComp = 4, fileCS = 4;
        break;
      case ioJPEG_YCbCrK:
        inCS = 4, inComp = 4, fileCS = 5;
        break;
      default:
        break;
      }
      comp->Comp_SetInColorSpace(inCS);
      comp->Comp_SetInputComponents(inComp);
      // Defaults come after the input colour space and before the file colour space:
      // jpeg_set_colorspace overrides the default choice and fixes the component count that
      // SetSampleFactor checks.
      comp->Comp_SetDefaults();
      comp->Comp_SetColorSpace(fileCS);

      const int defX = IEGlobalSettings().DefaultDPIX, defY = IEGlobalSettings().DefaultDPIY;
      // Unit 1 is dots per inch. A dpi of 0 takes the global default; other values keep their low
      // 16 bits, so 70000 becomes 4464.
      comp->Comp_SetDensityUnit(1);
      comp->Comp_SetXDensity(P.DpiX() == 0 ? defX : (P.DpiX() & 0xFFFF));
      comp->Comp_SetYDensity(P.DpiY() == 0 ? defY : (P.DpiY() & 0xFFFF));

      // libjpeg's DCT codes are 0 slow integer, 1 fast integer, 2 float; any other record value
      // gives 0.
      comp->Comp_SetDCTMethod(P.JPEG_DCTMethod == ioJPEG_IFAST   ? 1
                              : P.JPEG_DCTMethod == ioJPEG_FLOAT ? 2
                                                                 : 0);
      comp->Comp_SetOptimizeCoding(P.JPEG_OptimalHuffman);
      comp->Comp_SetSmoothingFactor(std::clamp(P.JPEG_Smooth, 0, 100));
      // Quality is clamped with baseline tables forced: 0 becomes 1 and 150 becomes 100.
      comp->Comp_SetQuality(std::clamp(P.JPEG_Quality, 1, 100), true);

      if (P.JPEG_ColorSpace == ioJPEG_YCbCr) {
        // Luma factors over chroma at 1x1: 2x2 by default (including unknown values), 2x1 for
        // MEDIUM, 1x1 for NONE.
        int h = 2, v = 2;
        if (P.JPEG_CromaSubsampling == ioJPEG_MEDIUM)
          h = 2, v = 1;
        else if (P.JPEG_CromaSubsampling == ioJPEG_NONE)
          h = 1, v = 1;
        comp->Comp_SetSampleFactor(0, h, v);
        comp->Comp_SetSampleFactor(1, 1, 1);
        comp->Comp_SetSampleFactor(2, 1, 1);
      }
      // CMYK files carry the Adobe marker that the colour-space setup asked for, and no JFIF
      // header (JFIF allows one or three components).
      if (P.JPEG_Progressive) comp->Comp_SimpleProgression();
      comp->Comp_StartCompress(true);

      // ICC profile as APP2 chunks of at most 32000 bytes: the input profile when it fits the
      // written colours, else sRGB for colour images.
      TIEMarkerList& L = P.JPEG_MarkerList;
      static const std::vector<uint8_t> none;
      const std::vector<uint8_t>* profile = IEOutputProfile(P, fileCS == 1 ? 1 : inComp);
      const std::vector<uint8_t>& icc = profile ? *profile : none;
      // At most 255 chunks, since the chunk index and the count are single bytes. An empty or
      // larger profile is skipped and any APP2 markers already in the list are kept.
      if (!icc.empty() && icc.size() <= size_t(32000) * 255) {
        L.DeleteMarkerInstances(kAPP2);
        // A 70000-byte profile gives 3 chunks of 32000, 32000 and 6000 bytes, numbered 1 to 3,
        // each carrying the total 3.
        const size_t chunks = (icc.size() + 31999) / 32000;
        for (size_t i = 0; i < chunks; ++i) {
          std::vector<uint8_t> d = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
          d.push_back(uint8_t(i + 1));
          d.push_back(uint8_t(chunks));
          const size_t from = i * 32000, n = std::min<size_t>(32000, icc.size() - from);
          d.insert(d.end(), icc.begin() + long(from), icc.begin() + long(from + n));
          L.AddMarker(kAPP2, d.data(), int(d.size()));
        }
      }
      // The APP14 marker is skipped because libjpeg writes its own Adobe marker as the colour
      // space requires. The ICC chunks stay in the record's list.
      L.Sort();
      for (int i = 0; i < L.Count(); ++i) {
        if (L.MarkerType(i) == kAPP14) continue;
        const auto& d = L.MarkerData(i);
        comp->Comp_WriteMarker(L.MarkerType(i), d.data(), int(d.size()));
      }

      Progress.per1 = 100.0 / height;
      Progress.val = 0;
      const bool cmyk = inCS == 4;
      // Native rows are blue first (libjpeg-turbo's BGR input); the module takes red first.
      const bool toRGB = !cmyk && !native;
      std::vector<uint8_t> row(size_t(width) * 4);
      while (true) {
        // The compressor's own row index drives the loop. It stops at height, when a row is not
        // accepted, or when DoProgress returns false.
        const int r = comp->Comp_GetNextScanlineIndex();
        if (r >= height) break;
        const uint8_t* src = W->GetScanLine(r);
        const uint8_t* feed = src;
        if (cmyk) {
          // CMYK is converted from BGR into the row buffer at 4 bytes per pixel, which is why the
          // buffer holds width times 4 bytes.
          IEDefaultConvertColorFunction(src, iecmsBGR, row.data(), iecmsCMYK, width, &P);
          feed = row.data();
        } else if (toRGB) {
          uint8_t* d = row.data();
          for (int x = 0; x < width; ++x, src += 3, d += 3) {
            d[0] = src[2];
            d[1] = src[1];
            d[2] = src[0];
          }
          feed = row.data();
        }
        const int n = comp->Comp_WriteScanlines(feed);
        if (n <= 0) break;
        Progress.val += n;
        if (!DoProgress(Progress, int(std::trunc(Progress.val * Progress.per1)))) break;
      }
    }
  } catch (...) {
    cleanup(false);
    throw;
  }
  cleanup(true);
}
