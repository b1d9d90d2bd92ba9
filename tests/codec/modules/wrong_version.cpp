// A codec module that loads and creates its root object but reports another version.
#include <cstring>
#include <memory>

#include "codec/tkcodec_api.h"

namespace {
class TOldRoot final : public TIELib {
public:
  int32_t GetVersion(char* Buffer, int32_t BufferSize) override {
    if (!Buffer || BufferSize < 8) return tkcFAIL;
    std::strcpy(Buffer, "7.0.0.1");
    return tkcOK;
  }
  int32_t createLibRaw(TIELibRaw** Out) override { return Null(Out); }
  int32_t createDCRaw(TIELibDCRaw** Out) override { return Null(Out); }
  int32_t createJPEG(TIELibJPEG** Out) override { return Null(Out); }
  int32_t createPngW(TIELibPngW** Out) override { return Null(Out); }
  int32_t createOPJWriter(TIELibOPJWriter** Out) override { return Null(Out); }

private:
  // Clears the out-pointer when one is given and returns tkcFAIL.
  template <class T> static int32_t Null(T** Out) {
    if (Out) *Out = nullptr;
    return tkcFAIL;
  }
};
} // namespace

// Ownership of the new root passes to the caller through release.
extern "C" __attribute__((visibility("default"))) void tkc_IELib_create(TIELib** Out) {
  *Out = std::make_unique<TOldRoot>().release();
}
// Reports the same text as GetVersion, so the loader has no differing root version to log.
extern "C" __attribute__((visibility("default"))) const char* tkc_file_version() {
  return "7.0.0.1";
}
