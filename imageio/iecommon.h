// Shared types of the imaging core: pixel records, exceptions, the progress record and its
// helpers, and the process-wide settings object (the only global mutable state of the program).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class TStream;
class TIOParamDefaults;

// ---- Pixel records ------------------------------------------------------------------------------

#pragma pack(push, 1)
struct TRGB {
  uint8_t b = 0, g = 0, r = 0;
  friend bool operator==(const TRGB&, const TRGB&) = default;
};
struct TRGBA {
  uint8_t b = 0, g = 0, r = 0, a = 0;
  friend bool operator==(const TRGBA&, const TRGBA&) = default;
};
struct TRGB48 {
  uint16_t r = 0, g = 0, b = 0;
  friend bool operator==(const TRGB48&, const TRGB48&) = default;
};
struct TCMYK {
  uint8_t c = 0, m = 0, y = 0, k = 0;
  friend bool operator==(const TCMYK&, const TCMYK&) = default;
};
struct TCIELab {
  uint8_t l = 0;
  int8_t a = 0, b = 0;
  friend bool operator==(const TCIELab&, const TCIELab&) = default;
};
#pragma pack(pop)
static_assert(sizeof(TRGB) == 3 && sizeof(TRGBA) == 4 && sizeof(TRGB48) == 6);
static_assert(sizeof(TCMYK) == 4 && sizeof(TCIELab) == 3);

// A component-library colour value: red in the low byte, then green, then blue.
using TColor = uint32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;

inline TRGB TColor2TRGB(TColor c) {
  return TRGB{uint8_t((c >> 16) & 0xFF), uint8_t((c >> 8) & 0xFF), uint8_t(c & 0xFF)};
}
inline TColor TRGB2TColor(TRGB c) {
  return TColor(c.r) | (TColor(c.g) << 8) | (TColor(c.b) << 16);
}
inline TRGB CreateRGB(uint8_t r, uint8_t g, uint8_t b) {
  return TRGB{b, g, r};
}

// ---- Exceptions ---------------------------------------------------------------------------------

// The imaging core's exception class; per-format classes derive from it.
class EIEException : public std::runtime_error {
public:
  explicit EIEException(const std::string& msg) : std::runtime_error(msg) {}
};
class EIERAWException : public EIEException {
public:
  using EIEException::EIEException;
};
class EIEJpegException : public EIEException {
public:
  using EIEException::EIEException;
};
class EIEJPEG2000Exception : public EIEException {
public:
  using EIEException::EIEException;
};

// Stream faults (the component library's stream exceptions).
class EStreamError : public std::runtime_error {
public:
  explicit EStreamError(const std::string& msg) : std::runtime_error(msg) {}
};
class EFCreateError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
  using EStreamError::EStreamError;
};

// A graphic that cannot be created or written (the component library's graphics exception).
class EInvalidGraphic : public std::runtime_error {
public:
  explicit EInvalidGraphic(const std::string& msg) : std::runtime_error(msg) {}
};

// Floating-point faults. The design runs with division by zero, invalid operations and overflow
// unmasked; here the arithmetic that can meet them checks explicitly and raises these.
class EMathError : public std::runtime_error {
public:
  explicit EMathError(const std::string& msg) : std::runtime_error(msg) {}
};
class EZeroDivide : public EMathError {
public:
  EZeroDivide() : EMathError("Floating point division by zero") {}
};
class EInvalidOp : public EMathError {
public:
  EInvalidOp() : EMathError("Invalid floating point operation") {}
};
class EOverflow : public EMathError {
public:
  EOverflow() : EMathError("Floating point overflow") {}
};

// ---- Progress -----------------------------------------------------------------------------------

using TIEProgressEvent = std::function<void(void* Sender, int per)>;

struct TProgressRec {
  TIEProgressEvent OnProgress;
  void* Sender = nullptr;
  int32_t val = 0;
  int32_t tot = 0;
  double per1 = 0;
  double per2 = 0;
  bool* Aborting = nullptr;
  // Where a reader or writer leaves the reason of its failure (null: nobody asks).
  std::string* Reason = nullptr;
};

// Ordinary failure of a reader or writer: sets the abort flag and, when nothing more precise was
// said before, the reason ("truncated at byte 4096", "image too large: 70000×70000").
void IESetFailure(TProgressRec& Progress, const std::string& Reason);

// Calls the handler (when there is one) with the percentage; an exception of the handler is
// swallowed. False when the record's abort flag is set.
bool DoProgress(TProgressRec& Progress, int per);
// The form with a remembered last value: calls the handler only when per differs from LastVal,
// then remembers it.
bool DoProgress(TProgressRec& Progress, int per, int& LastVal);

// Writes the bytes; sets *Aborting (when given) if the stream took fewer. Raises nothing and
// writes even when the flag is already set.
void SafeStreamWrite(TStream& Stream, bool* Aborting, const void* Buffer, int64_t Count);
inline void SafeStreamWrite(TStream& Stream, bool& Aborting, const void* Buffer, int64_t Count) {
  SafeStreamWrite(Stream, &Aborting, Buffer, Count);
}

// What a component is doing (mirrored into the viewer for its progress display).
enum TIETask : uint8_t {
  ietUnknown = 0,
  ietLoading = 1,
  ietSaving = 2,
  ietOtherIO = 3,
  ietAcquisition = 4,
  ietPrinting,
  ietFilling,
  ietProcessing,
  ietAnalysis,
  ietResampling,
  ietRotating,
  ietLayers,
  ietSearching,
};

// ---- Process-wide settings ----------------------------------------------------------------------

enum TIEImagingEngine : uint8_t { ieenAuto, ieenNative, ieenDLL, ieenWIC, ieenLegacy };

enum TMsgLanguage : uint8_t {
  msSystem,
  msEnglish,
  msItalian,
  msGerman,
  msSpanish,
  msFrench,
  msPortuguese,
  msGreek,
  msRussian,
  msDutch,
  msSwedish,
  msPolish,
  msJapanese,
  msCzech,
  msFinnish,
  msFarsi,
  msChinese,
  msChineseTraditional,
  msDanish,
  msTurkish,
  msKorean,
  msHungarian,
  msArabic,
  msSerbian,
  msNorwegian,
  msUser
};

struct TIEFileFormatInfo; // the format table entry (imageio/iefformat.h)

class TIEGlobalSettings {
public:
  TIEGlobalSettings();
  ~TIEGlobalSettings();
  TIEGlobalSettings(const TIEGlobalSettings&) = delete;
  TIEGlobalSettings& operator=(const TIEGlobalSettings&) = delete;

  int RedToGrayCoef = 21;
  int GreenToGrayCoef = 71;
  int BlueToGrayCoef = 8;
  int DefaultDPIX = 300;
  int DefaultDPIY = 300;

  // Requested engines (the active ones are resolved by the RAW engine frame).
  TIEImagingEngine CameraRawEngine = ieenAuto;
  TIEImagingEngine JPEGEngine = ieenAuto;
  TIEImagingEngine PNGEngine = ieenAuto;
  TIEImagingEngine JPEG2000Engine = ieenAuto;

  bool AutoSetBitDepth = false;
  int ColorReductionAlgorithm = -1;
  int ColorReductionQuality = -1;
  int ObjectsTIFFTag = 40101;
  int64_t JPEG2000SliceMemoryThreshold = 300000000;
  int64_t DefMinFileSize = -1;
  bool AutoLocateOnDisk = true;
  bool AutoFragmentBitmap = true;
  TMsgLanguage MsgLanguage = msSystem;
  // Memory policy: the most bytes one decoded image may take (0 or less: half of the physical
  // memory). Every reader checks a claimed size against it before allocating; the codec module
  // hands the same limit to the RAW decoder.
  int64_t ImageMemoryLimit = 0;
  // Threads that compress the strips of a deflate TIFF (0 or less: one per processor). The file
  // is the same whatever the count.
  int CompressionThreads = 0;
  // Threads that share the rows of an image operation that runs in bands (0 or less: one per
  // processor for a megapixel or more, else one). The pixels are the same whatever the count.
  int ProcessingThreads = 0;
  // Highest level of the hand-written vector kernels the image operations use where the
  // processor has them: 0 none, 1 AVX2, 2 AVX-512. Lower levels give the same pixels, slower.
  int MaxVectorLevel = 2;
  bool EnableCMS = false;
  bool UseCMYKProfile = true;

  // Extensions handed to the operating system's imaging component (empty: none).
  std::string WICFileFormats;
  // Folder searched for the codec module before the system search order; empty: the
  // executable's folder. Tests point it at an empty folder to run without the module.
  std::string CodecLibraryPath;
  // Active engines resolved from the requested ones (ieenAuto: not resolved yet;
  // engine/ieengine.h).
  TIEImagingEngine ActiveCameraRawEngineCache = ieenAuto;
  TIEImagingEngine ActiveJPEGEngineCache = ieenAuto;
  TIEImagingEngine ActivePNGEngineCache = ieenAuto;
  TIEImagingEngine ActiveJPEG2000EngineCache = ieenAuto;
  // Lines written by the codec module loader (engine/ielib.h).
  std::vector<std::string> LibraryLoadingLog;
  // The codec module loader's state (loaded module, root object); owned by engine/ielib.cpp.
  std::shared_ptr<void> CodecLibraryState;

  // The process-wide parameter defaults (owned here).
  TIOParamDefaults& IOParamDefaults();

  // The format table, in registration order (filled by the input/output component).
  std::vector<std::unique_ptr<TIEFileFormatInfo>> FileFormats;

private:
  std::unique_ptr<TIOParamDefaults> fIOParamDefaults;
};

TIEGlobalSettings& IEGlobalSettings();

// The processors this process may run on (its affinity mask, so a container's or taskset's limit
// counts), at least 1: the default number of threads of the parallel stages and of batch jobs.
int IEProcessorCount();

inline TIOParamDefaults& IOParamDefaults() {
  return IEGlobalSettings().IOParamDefaults();
}

// Total physical memory in bytes, 0 when it cannot be read.
int64_t IEGetPhysicalMemorySize();

// UTF-8 text (file names, the record's texts) to wide text and back. Every byte that does not
// start a well-formed sequence (stray continuation, truncated, overlong or surrogate sequence, a
// code point above U+10FFFF) becomes U+FFFD; Valid, when given, tells whether there was none.
// Wide characters that are no Unicode character are written as U+FFFD.
std::wstring IEUtf8ToWide(const std::string& s, bool* Valid = nullptr);
std::string IEWideToUtf8(const std::wstring& s);

// ---- Memory policy ------------------------------------------------------------------------------

// No image has more pixels than this, whatever the memory.
constexpr int64_t IEMaxImagePixels = int64_t(1) << 31;
// The effective byte limit of the memory policy (ImageMemoryLimit resolved).
int64_t IEImageMemoryLimit();
// Checks a claimed image size before anything is allocated: "" when the image may be allocated,
// else the reason. BitsPerPixel is what the decoded image takes per pixel. With DataBytes >= 0
// the image must also fit the data: at most MaxPixelsPerByte pixels per byte of compressed data
// (plus a small allowance), a bound that depends on how far the format can compress.
std::string IECheckImageSize(int64_t Width, int64_t Height, int BitsPerPixel,
                             int64_t DataBytes = -1, double MaxPixelsPerByte = 0);
// Only the data part of the check above: "" when Width x Height pixels can come from DataBytes
// bytes at MaxPixelsPerByte pixels per byte (plus a small allowance).
std::string IECheckDataSize(int64_t Width, int64_t Height, int64_t DataBytes,
                            double MaxPixelsPerByte);
// "W×H"
std::string IESizeText(int64_t Width, int64_t Height);
