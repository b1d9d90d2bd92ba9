// The binary interface between the program and the run-time codec module (tkcodec.so).
// The module exports the C entry "tkc_IELib_create" that hands out the root object. Every
// interface method returns a status word (tkcOK on success); the program turns a failure
// status into an exception. Booleans cross the interface as 32-bit values, -1 true and 0 false.
// Objects created by the module are destroyed through their virtual destructors.
#pragma once

#include <cstdint>

constexpr int32_t tkcOK = 0;
constexpr int32_t tkcFAIL = -1;
constexpr int32_t tkcTRUE = -1;
constexpr int32_t tkcFALSE = 0;
constexpr const char* tkcModuleVersion = "8.0.0.2";

class TIELibRaw;       // RAW processor over LibRaw (codec/tkcodec_libraw.h)
class TIELibDCRaw;     // legacy command-line style decoder (codec/tkcodec_dcraw.h)
class TIELibJPEG;      // JPEG compressor (codec/tkcodec_jpeg.h)
class TIELibPngW;      // PNG compressor (codec/tkcodec_png.h)
class TIELibOPJWriter; // tile-based JPEG 2000 writer (codec/tkcodec_opj.h)

class TIELib {
public:
  virtual ~TIELib() = default;
  // Writes the root object's version text ("8.0.0.2") into Buffer (NUL-terminated).
  virtual int32_t GetVersion(char* Buffer, int32_t BufferSize) = 0;
  virtual int32_t createLibRaw(TIELibRaw** Out) = 0;
  virtual int32_t createDCRaw(TIELibDCRaw** Out) = 0;
  virtual int32_t createJPEG(TIELibJPEG** Out) = 0;
  virtual int32_t createPngW(TIELibPngW** Out) = 0;
  virtual int32_t createOPJWriter(TIELibOPJWriter** Out) = 0;
};

extern "C" {
// Root-object factory exported by the module: one out argument.
using tkc_IELib_create_t = void (*)(TIELib** Out);
// The module's file version text ("8.0.0.2"), exported beside the factory.
using tkc_file_version_t = const char* (*)();
// The decoders' own messages (damaged or missing data) never go to the standard error stream:
// they go to the sink the program hands over through the optional export "tkc_set_message_sink"
// (none set: they are dropped). Context is the data pointer the reporting processor was given with
// its progress handler (null when none was given); the sink may be called from any thread.
using tkc_message_sink_t = void (*)(void* Context, const char* Text);
using tkc_set_message_sink_t = void (*)(tkc_message_sink_t Sink);
}
