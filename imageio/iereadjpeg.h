// JPEG reader over libjpeg-turbo: full size or a reduced scale (JPEG_Scale, ioJPEG_AUTOCALC
// choosing the largest reduction that still covers LoadToWidth x LoadToHeight; JPEG_Scale_Used
// reports the denominator), EXIF metadata, the EXIF thumbnail into EXIF_Bitmap when
// JPEG_GetExifThumbnail is set, and turning upright by the EXIF orientation when
// JPEG_EnableAdjustOrientation is set. Colour images become ie24RGB, grey ones ie8g. Failure sets
// the abort flag; a truncated stream yields the decoded part and a warning count.
#pragma once

#include <cstdint>
#include <functional>

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void IEReadJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                      TProgressRec& Progress, bool Preview);
bool IEJpegTryStream(TStream& Stream);

// The first frame header of a JPEG stream: its start-of-frame marker (0xC0 baseline, 0xC1, 0xC2
// progressive, ...) and the frame size.
struct TIEJpegFrame {
  uint8_t Marker = 0;
  int32_t Width = 0, Height = 0;
};
// Reads Count bytes at Offset (from the stream's first byte) into Buffer; false when they are not
// all there.
using TIEJpegReadAt = std::function<bool(int64_t Offset, uint8_t* Buffer, int Count)>;
// Walks the markers of a JPEG stream of Size bytes up to its first frame header. False when the
// stream does not start with a start-of-image marker, a segment is broken, the scan or the end
// comes first, the size is zero, or no frame header turns up within a few thousand markers.
bool IEJpegFindFrame(const TIEJpegReadAt& ReadAt, int64_t Size, TIEJpegFrame& Frame);
