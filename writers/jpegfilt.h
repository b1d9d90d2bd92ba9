// The JPEG writer: JFIF/EXIF files through libjpeg-turbo linked into the program (engine
// ieenNative) or the codec module's compressor (engine ieenDLL).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

// Compresses Bitmap into Stream with the record's JPEG_ options and marker list. Failure: the abort
// flag (empty image, short write), or EIEJpegException ("Unsupported JPEG process (#n)",
// "JPEG Corrupted (#61)", the missing-module message).
void WriteJpegStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress);
// The save step of the input/output component: converts the buffer to ie24RGB unless it is ie1g,
// turns the record's metadata (Photoshop resolution, IPTC, EXIF, XMP, annotations) into markers of
// JPEG_MarkerList, then calls WriteJpegStream.
void IESaveToStreamJpeg(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams,
                        TProgressRec& Progress);

// The IPTC list as a Photoshop image-resource block for APP13 (empty when nothing has data).
std::vector<uint8_t> IEJpegIPTCBlock(const TIEIPTCInfoList& List);
// The APP1 EXIF block ("Exif", two zero bytes, a TIFF structure); empty when it cannot be built.
std::vector<uint8_t> IEJpegExifBlock(TIOParams& IOParams);
// The most data one JPEG marker segment holds.
constexpr size_t kMaxMarkerData = 65533;
// The EXIF block made to fit one marker segment: when it is too large the thumbnail, then the
// maker note are left out, and when even that is too large it is empty. Dropped receives what
// was left out ("the EXIF thumbnail", "the maker note", "the EXIF data").
std::vector<uint8_t> IEJpegExifSegment(TIOParams& IOParams, std::vector<std::string>* Dropped);
