// The fallback camera RAW engine (ieenWIC): used when the codec module is missing. It does not
// decode sensor data; it finds the largest embedded JPEG preview of the file and decodes that.
// Containers: TIFF-based RAW files (the directory chain and the sub-directories that hold
// previews; "II"/"MM" with 42 or the camera variants "RO", "OR", "RS", "U"), Fujifilm's RAF
// header, and Canon CRW heaps. Only baseline, extended and progressive JPEGs count (lossless
// sensor data is skipped). Every read is checked against the end of the stream; the walk visits
// at most 64 directories of at most 1000 entries each.
#pragma once

#include <cstdint>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

struct TIEEmbeddedJpeg {
  int64_t Offset = 0; // from the container's start
  int64_t Length = 0;
  int32_t Width = 0, Height = 0;
};

// Lists the decodable embedded JPEGs of the container that starts at the stream's position (the
// position is restored). CRW heaps are not listed (their previews are read by the CRW reader).
std::vector<TIEEmbeddedJpeg> IEFallbackListPreviews(TStream& Stream);

// Reads the largest preview into Bitmap and its size into the record (Preview: only the size,
// the make and model, and, with RAW_GetExifThumbnail, the smallest preview as EXIF_Bitmap).
// Sets the abort flag when the file holds no decodable preview.
void IEFallbackReadStream(TStream& Stream, int32_t FileType, TIEBitmap& Bitmap, TIOParams& IOParams,
                          TProgressRec& Progress, bool Preview);
// True for a container with a decodable preview (CRW: a CIFF heap header). Position restored.
bool IEFallbackTryStream(TStream& Stream, int32_t FileType);
