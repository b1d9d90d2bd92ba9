// The reader of TIFF-structured metadata (the EXIF block of JPEG files, the directories of TIFF
// and RAW files): IFD0, the EXIF, GPS and interoperability directories and the maker note go
// into the record's EXIF_ fields; the thumbnail of IFD1 is located (and decoded on request). The
// byte order comes from the header; every offset and count is checked against the block, a
// directory met twice is not read again, and nothing is read outside the block.
#pragma once

#include <cstdint>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

struct TIEExifBlockInfo {
  int32_t Orientation = 0;      // 0 when absent
  int64_t ThumbnailOffset = -1; // from the block start; -1 when none
  int64_t ThumbnailLength = 0;
  bool HasExifDirectory = false;
};

// Reads the TIFF-structured block of Size bytes that starts at Base in Stream (offsets in the
// block are relative to Base). Fills the EXIF_ fields of IOParams (then CheckHasEXIFData) and
// Info. False when the block has no valid header or IFD0 cannot be read.
bool IEReadExifBlock(TStream& Stream, int64_t Base, int64_t Size, TIOParams& IOParams,
                     TIEExifBlockInfo& Info);

// Offset of a TIFF header whose first directory is readable: at the start of the data, else
// right after an "Exif\0\0" marker inside the data; -1 when there is none. Besides 42, the
// camera variants 0x4F52 and 0x5352 are accepted in the header's number field.
int64_t IEExifFindTIFFHeader(const uint8_t* Data, int64_t Size);

// The same search over a stream without reading it whole: the header at the start of the stream,
// else after the first marker within the first SearchLimit bytes (a marker farther in is not
// looked for). The directories are checked against the whole stream.
constexpr int64_t kIEExifSearchLimit = int64_t(1) << 20;
int64_t IEExifFindTIFFHeader(TStream& Stream, int64_t SearchLimit = kIEExifSearchLimit);

// Reads the directories of the TIFF structure at TiffStart (offsets are relative to it) into
// Params. The thumbnail of IFD1 is decoded into EXIF_Bitmap when ReadThumbnail is true. True when
// IFD0 could be read; EXIF_HasEXIFData is set when an EXIF directory was found.
bool IEExifReadTIFF(const uint8_t* Data, int64_t Size, int64_t TiffStart, TIOParams& Params,
                    bool ReadThumbnail = true);
// The same over a stream (the structure runs to its end): reads the directories, their values
// and the thumbnail's own bytes, nothing else.
bool IEExifReadTIFF(TStream& Stream, int64_t TiffStart, TIOParams& Params,
                    bool ReadThumbnail = true);

// Turns the buffer upright by an EXIF orientation code: 2 mirror left-right, 3 rotate 180,
// 4 mirror top-bottom, 5 transpose, 6 rotate 90 clockwise, 7 transverse, 8 rotate 90
// counter-clockwise; other codes leave it alone. Works on every pixel format of whole bytes and
// on ie1g.
void IEApplyExifOrientation(TIEBitmap& Bitmap, int32_t Orientation);

// Sets the record's Width and Height as a reader found them, keeping the requested
// LoadToWidth and LoadToHeight (the coupled setters would overwrite them).
void IESetReadSize(TIOParams& IOParams, int32_t Width, int32_t Height);
