// A small bounded reader of TIFF-structured metadata blocks (the EXIF block of JPEG files, the
// directories of TIFF files): the first directory's descriptive tags, the EXIF and GPS
// directories into the record's EXIF_ fields, and where the thumbnail of the second directory
// lies. Every offset is checked against the block; a directory holds at most 1000 entries and the
// directory chain is followed at most 64 steps.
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

// Reads the TIFF-structured block of Size bytes that starts at Base in Stream. Fills the EXIF_
// fields of IOParams (then CheckHasEXIFData) and Info. False when the block has no valid header.
bool IEReadExifBlock(TStream& Stream, int64_t Base, int64_t Size, TIOParams& IOParams,
                     TIEExifBlockInfo& Info);

// Turns the buffer upright by an EXIF orientation code: 2 mirror left-right, 3 rotate 180,
// 4 mirror top-bottom, 5 transpose, 6 rotate 90 clockwise, 7 transverse, 8 rotate 90
// counter-clockwise; other codes leave it alone. Works on every pixel format of whole bytes and
// on ie1g.
void IEApplyExifOrientation(TIEBitmap& Bitmap, int32_t Orientation);

// Sets the record's Width and Height as a reader found them, keeping the requested
// LoadToWidth and LoadToHeight (the coupled setters would overwrite them).
void IESetReadSize(TIOParams& IOParams, int32_t Width, int32_t Height);
