// The module's root object and its exported entries.
#include <atomic>
#include <cstring>
#include <memory>

#include "codec/tkcodec_api.h"
#include "codec/tkcodec_factories.h"

// Marks the entries below as C functions visible outside the module, so the program can look them
// up by their plain names.
#define TKC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Calls the factory only when Out is non-null; a null Out or a factory returning null gives
// tkcFAIL.
template <class T> int32_t Hand(T* (*Factory)(), T** Out) {
  if (!Out) return tkcFAIL;
  *Out = Factory();
  return *Out ? tkcOK : tkcFAIL;
}

class TIELibRoot final : public TIELib {
public:
  // Copies the version with its terminating zero. A buffer too small for both gives tkcFAIL and is
  // left untouched; for example, an 8-character version needs a BufferSize of at least 9.
  int32_t GetVersion(char* Buffer, int32_t BufferSize) override {
    if (!Buffer || BufferSize <= 0) return tkcFAIL;
    size_t n = std::strlen(tkcModuleVersion);
    if (n >= size_t(BufferSize)) return tkcFAIL;
    std::memcpy(Buffer, tkcModuleVersion, n + 1);
    return tkcOK;
  }
  int32_t createLibRaw(TIELibRaw** Out) override {
    return Guard([&] { return Hand(&tkcNewLibRaw, Out); });
  }
  int32_t createDCRaw(TIELibDCRaw** Out) override {
    return Guard([&] { return Hand(&tkcNewDCRaw, Out); });
  }
  int32_t createJPEG(TIELibJPEG** Out) override {
    return Guard([&] { return Hand(&tkcNewJPEG, Out); });
  }
  int32_t createPngW(TIELibPngW** Out) override {
    return Guard([&] { return Hand(&tkcNewPngW, Out); });
  }
  int32_t createOPJWriter(TIELibOPJWriter** Out) override {
    return Guard([&] { return Hand(&tkcNewOPJWriter, Out); });
  }

private:
  // Any exception a factory throws becomes tkcFAIL, so no exception leaves these entries.
  template <class F> static int32_t Guard(F f) {
    try {
      return f();
    } catch (...) {
      return tkcFAIL;
    }
  }
};

// Set once by the program after loading; read by every decoder that reports.
std::atomic<tkc_message_sink_t>& MessageSink() {
  static std::atomic<tkc_message_sink_t> sink{nullptr};
  return sink;
}

} // namespace

// With no sink set, the message is dropped. A null Text is sent as an empty string.
void tkcReportMessage(void* Context, const char* Text) {
  if (tkc_message_sink_t sink = MessageSink().load(std::memory_order_acquire))
    sink(Context, Text ? Text : "");
}

// The release store pairs with the acquire load in tkcReportMessage, so whatever the program set
// up before storing the sink is visible to a thread that loads it.
TKC_EXPORT void tkc_set_message_sink(tkc_message_sink_t Sink) {
  MessageSink().store(Sink, std::memory_order_release);
}

// The caller owns the new root through *Out. A failed allocation leaves *Out null, and a null Out
// does nothing.
TKC_EXPORT void tkc_IELib_create(TIELib** Out) {
  if (!Out) return;
  try {
    *Out = std::make_unique<TIELibRoot>().release();
  } catch (...) {
    *Out = nullptr;
  }
}

TKC_EXPORT const char* tkc_file_version() {
  return tkcModuleVersion;
}
