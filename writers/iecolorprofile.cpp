/*
 * Builds and selects the ICC profiles that the writers embed, and sets the EXIF ColorSpace for the
 * time of a write. The sRGB profile is made once with lcms2 and cached. IEOutputProfile prefers
 * the record's input profile when its header colour space matches the sample count, then falls
 * back to sRGB for three-sample sRGB images. TIEColorSpaceTag changes the record in its
 * constructor and restores it in its destructor, so it must live through the write.
 */
#include "writers/iecolorprofile.h"

#include <lcms2.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

struct TProfileCloser {
  void operator()(void* h) const { cmsCloseProfile(h); }
};
using TProfilePtr = std::unique_ptr<void, TProfileCloser>;

std::vector<uint8_t> MakeSRGBProfile() {
  TProfilePtr h(cmsCreate_sRGBProfile());
  if (!h) return {};
  // lcms2 is asked first for the size (null buffer), then fills a buffer of that size. Any failure
  // yields an empty vector, which IEOutputProfile treats as no sRGB profile.
  cmsUInt32Number n = 0;
  if (!cmsSaveProfileToMem(h.get(), nullptr, &n) || n == 0) return {};
  std::vector<uint8_t> bytes(n);
  if (!cmsSaveProfileToMem(h.get(), bytes.data(), &n)) return {};
  bytes.resize(n);
  // The header's creation time is the moment of making; a fixed one keeps every save of the same
  // image byte-identical, whichever second the program started in.
  static const uint8_t kCreated[12] = {0x07, 0xEA, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}; // 2026-01-01
  // Bytes 24..35 of the ICC header hold the creation date and time.
  if (bytes.size() >= 36) std::memcpy(&bytes[24], kCreated, sizeof kCreated);
  return bytes;
}

bool HasICCHeader(const std::vector<uint8_t>& p) {
  // An ICC header is 128 bytes plus the 4-byte tag count, and bytes 36..39 carry the 'acsp'
  // signature.
  return p.size() >= 132 && std::memcmp(&p[36], "acsp", 4) == 0;
}

} // namespace

const std::vector<uint8_t>& IESRGBProfile() {
  // Made on the first call. An empty result from a failed build stays cached.
  static const std::vector<uint8_t> profile = MakeSRGBProfile();
  return profile;
}

bool IEProfileFits(const std::vector<uint8_t>& Profile, int Samples) {
  if (!HasICCHeader(Profile)) return false;
  // Bytes 16..19 of the header name the data colour space.
  const char* space = reinterpret_cast<const char*>(&Profile[16]);
  switch (Samples) {
  case 1:
    return std::memcmp(space, "GRAY", 4) == 0;
  case 3:
    return std::memcmp(space, "RGB ", 4) == 0;
  case 4:
    return std::memcmp(space, "CMYK", 4) == 0;
  default:
    return false;
  }
}

bool IEProfileIsSRGB(const std::vector<uint8_t>& Profile) {
  if (!HasICCHeader(Profile)) return false;
  TProfilePtr h(cmsOpenProfileFromMem(Profile.data(), cmsUInt32Number(Profile.size())));
  if (!h) return false;
  char text[256] = {};
  // Only the English (US) description is read; a description lacking 'sRGB' counts as not sRGB.
  cmsGetProfileInfoASCII(h.get(), cmsInfoDescription, "en", "US", text, sizeof text);
  text[sizeof text - 1] = 0;
  return std::strstr(text, "sRGB") != nullptr;
}

bool IEImageIsSRGB(const TIOParams& P) {
  if (!P.InputICCProfile.empty()) return IEProfileIsSRGB(P.InputICCProfile);
  // a camera decode is in the processor's output colour space; its embedded preview is sRGB
  const bool decoded = !P.RAW_Engine.empty() && P.RAW_Engine != "preview";
  return !decoded || P.RAW_OutputColorSpace == iercsSRGB;
}

const std::vector<uint8_t>* IEOutputProfile(const TIOParams& P, int Samples) {
  if (IEProfileFits(P.InputICCProfile, Samples)) return &P.InputICCProfile;
  if (Samples == 3 && IEImageIsSRGB(P) && !IESRGBProfile().empty()) return &IESRGBProfile();
  return nullptr;
}

// The ColorSpace value and the tag list are copied before the body changes them. 40961 is the EXIF
// ColorSpace tag.
TIEColorSpaceTag::TIEColorSpaceTag(TIOParams& P)
    : fParams(P), fColorSpace(P.EXIF_ColorSpace), fTagNumbers(P.EXIF_TagNumbers) {
  std::vector<uint16_t>& tags = P.EXIF_TagNumbers;
  const bool read = std::find(tags.begin(), tags.end(), uint16_t(40961)) != tags.end();
  // a value read together with an input profile describes that profile (e.g. 2 for Adobe RGB)
  const bool keep = read && P.EXIF_ColorSpace > 0 && !P.InputICCProfile.empty();
  if (!keep) P.EXIF_ColorSpace = IEImageIsSRGB(P) ? 1 : 65535;
  if (!read) tags.push_back(40961);
}

TIEColorSpaceTag::~TIEColorSpaceTag() {
  // The swap puts the saved list back whole, dropping the tag the constructor added.
  fParams.EXIF_ColorSpace = fColorSpace;
  fParams.EXIF_TagNumbers.swap(fTagNumbers);
}
