/*
 * Picks, for each image format, the imaging engine that handles it. Each format has a requested
 * engine and a cached active engine in the global settings. Requested and Cached select that pair.
 * IEActiveEngine checks the chosen value against the format's capability table and settles
 * ieenAuto by whether the codec module loads. The setters reset each cache to ieenAuto, so the
 * next query resolves again from the new request.
 */
#include "engine/ieengine.h"

#include <cstdio>

#include "engine/ielib.h"

namespace {

TIEImagingEngine& Requested(TIEEngineFormat f) {
  auto& g = IEGlobalSettings();
  switch (f) {
  case TIEEngineFormat::CameraRaw:
    return g.CameraRawEngine;
  case TIEEngineFormat::JPEG:
    return g.JPEGEngine;
  case TIEEngineFormat::PNG:
    return g.PNGEngine;
  // Any value other than the three named formats, JPEG2000 included, selects the JPEG 2000
  // setting.
  default:
    return g.JPEG2000Engine;
  }
}

TIEImagingEngine& Cached(TIEEngineFormat f) {
  auto& g = IEGlobalSettings();
  switch (f) {
  case TIEEngineFormat::CameraRaw:
    return g.ActiveCameraRawEngineCache;
  case TIEEngineFormat::JPEG:
    return g.ActiveJPEGEngineCache;
  case TIEEngineFormat::PNG:
    return g.ActivePNGEngineCache;
  default:
    return g.ActiveJPEG2000EngineCache;
  }
}

} // namespace

const TIEEngineCapabilities& IEEngineCapabilities(TIEEngineFormat Format) {
  // Fields in order Native, WIC, Legacy: camera RAW allows WIC and Legacy, JPEG and PNG allow
  // Native and WIC, and JPEG 2000 allows only Native.
  static const TIEEngineCapabilities kRaw{false, true, true};
  static const TIEEngineCapabilities kJpeg{true, true, false};
  static const TIEEngineCapabilities kPng{true, true, false};
  static const TIEEngineCapabilities kJ2k{true, false, false};
  switch (Format) {
  case TIEEngineFormat::CameraRaw:
    return kRaw;
  case TIEEngineFormat::JPEG:
    return kJpeg;
  case TIEEngineFormat::PNG:
    return kPng;
  default:
    return kJ2k;
  }
}

TIEImagingEngine IEActiveEngine(TIEEngineFormat Format, bool Recheck) {
  TIEImagingEngine& cache = Cached(Format);
  TIEImagingEngine v = cache;
  // A cached ieenAuto means nothing has been resolved yet, so the requested engine is read; with
  // Recheck the request overrides a settled cache.
  if (Recheck || v == ieenAuto) v = Requested(Format);
  const TIEEngineCapabilities& caps = IEEngineCapabilities(Format);
  // An engine the format cannot use falls back to automatic choice. Example: ieenLegacy requested
  // for JPEG becomes ieenAuto, then ieenDLL when the module loads, else ieenNative.
  if ((v == ieenNative && !caps.NativePossible) || (v == ieenWIC && !caps.WICPossible) ||
      (v == ieenLegacy && !caps.LegacyPossible))
    v = ieenAuto;
  // IELibAvailable may try to load the codec module on this call (once per look-up kind) and
  // writes its lines to the loading log.
  if (v == ieenAuto) {
    // The first rule of the design (old Windows versions prefer Native) never applies here.
    if (IELibAvailable(true))
      v = ieenDLL;
    else if (caps.NativePossible)
      v = ieenNative;
    else if (caps.WICPossible)
      v = ieenWIC;
    else
      v = ieenDLL;
  }
  if (cache != v) cache = v; // no store once settled: worker threads read it concurrently
  return v;
}

TIEImagingEngine ActiveCameraRawEngine(bool Recheck) {
  return IEActiveEngine(TIEEngineFormat::CameraRaw, Recheck);
}
TIEImagingEngine ActiveJPEGEngine(bool Recheck) {
  return IEActiveEngine(TIEEngineFormat::JPEG, Recheck);
}
TIEImagingEngine ActivePNGEngine(bool Recheck) {
  return IEActiveEngine(TIEEngineFormat::PNG, Recheck);
}
TIEImagingEngine ActiveJPEG2000Engine(bool Recheck) {
  return IEActiveEngine(TIEEngineFormat::JPEG2000, Recheck);
}

void SetRawEngine(TIEImagingEngine Engine) {
  IEGlobalSettings().CameraRawEngine = Engine;
  // Resetting the cache makes the next IEActiveEngine call resolve from the new request instead of
  // a stale result.
  IEGlobalSettings().ActiveCameraRawEngineCache = ieenAuto;
}

void SetImagingEngines(TIEImagingEngine Raw, TIEImagingEngine JPEG, TIEImagingEngine PNG,
                       TIEImagingEngine JPEG2000) {
  auto& g = IEGlobalSettings();
  // SetRawEngine also resets the camera RAW cache, so all four caches end as ieenAuto.
  SetRawEngine(Raw);
  g.JPEGEngine = JPEG;
  g.ActiveJPEGEngineCache = ieenAuto;
  g.PNGEngine = PNG;
  g.ActivePNGEngineCache = ieenAuto;
  g.JPEG2000Engine = JPEG2000;
  g.ActiveJPEG2000EngineCache = ieenAuto;
}

std::string IEUnexpectedErrorMessage(int Code) {
  char buf[64];
  // snprintf never writes past the 64 bytes, and the fixed prefix plus any int fits well within
  // them.
  std::snprintf(buf, sizeof(buf), "Unexpected Error (#%d)", Code);
  return buf;
}
