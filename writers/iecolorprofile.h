// The colour tagging of written files. An image is sRGB unless its record carries an input ICC
// profile or it was decoded from camera data into another output colour space; the writers embed
// the input profile when it fits the written samples, else the sRGB profile (made with lcms2) in
// colour JPEG and TIFF files, and the PNG writer says sRGB by its own chunk. The EXIF ColorSpace
// follows: 1 for sRGB, 65535 (uncalibrated) for anything else, a value read with an input profile
// kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/ioparams.h"

// The sRGB profile (ICC version 4, about 3 KB), made once.
const std::vector<uint8_t>& IESRGBProfile();

// True for a profile with an ICC header whose data colour space suits Samples written samples per
// pixel: 'GRAY' for 1, 'RGB ' for 3, 'CMYK' for 4.
bool IEProfileFits(const std::vector<uint8_t>& Profile, int Samples);
// True when the profile describes sRGB (its description names it).
bool IEProfileIsSRGB(const std::vector<uint8_t>& Profile);
// True when the record's pixels are sRGB values: no input profile other than an sRGB one, and
// not decoded from camera data into another colour space.
bool IEImageIsSRGB(const TIOParams& P);

// The profile to embed for Samples written samples per pixel: the input profile when it fits,
// else the sRGB profile for three-sample sRGB images, else none (null).
const std::vector<uint8_t>* IEOutputProfile(const TIOParams& P, int Samples);

// While alive, the record's EXIF ColorSpace says what the written image is (see above) and is
// among the record's present tags; both are put back afterwards.
class TIEColorSpaceTag {
public:
  explicit TIEColorSpaceTag(TIOParams& P);
  ~TIEColorSpaceTag();
  TIEColorSpaceTag(const TIEColorSpaceTag&) = delete;
  TIEColorSpaceTag& operator=(const TIEColorSpaceTag&) = delete;

private:
  TIOParams& fParams;
  int32_t fColorSpace;
  std::vector<uint16_t> fTagNumbers;
};
