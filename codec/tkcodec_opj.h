// The codec module's tile-based JPEG 2000 writer over OpenJPEG: the image to be compressed
// (TIELibOPJImage) and the compressor (TIELibOPJWriter). Every method returns tkcOK, or tkcFAIL
// for a fault of the call (null argument, call out of order, exception inside the module); the
// outcome of the encoding itself travels in the Out arguments (BeginCompress, EncodeTile,
// EndCompress). Booleans are 32-bit values, -1 true and 0 false.
//
// Colour codes: 1 RGB, 2 grey, 3 YCbCr. Rows handed to PutTileRow are rows of the program's image
// buffer: RGB and YCbCr with 8 bits are blue, green, red bytes; RGB with 16 bits is red, green,
// blue 16-bit words; grey is 1 bit (most significant bit first, a set bit is white), 8 bits or
// 16-bit words. An alpha row holds one byte per pixel. YCbCr is converted by the module and
// written as sYCC (JP2) or as plain components (code stream). The subsampling flags halve the
// chroma components of YCbCr horizontally and vertically; other colour codes ignore them.
#pragma once

#include <cstdint>

#include "codec/tkcodec_api.h"
#include "codec/tkcodec_stream.h"

enum TIELibOPJFormat : int32_t { ievOPJ_J2K = 0, ievOPJ_JPT = 1, ievOPJ_JP2 = 2 };

class TIELibOPJImage {
public:
  virtual ~TIELibOPJImage() = default;
  virtual int32_t ImageReady(int32_t* Out) = 0;
  // Row Row (0-based within the tile) of the tile at X0, Y0 of size Width x Height; BufferRow and
  // AlphaRow (may be null) are whole image rows.
  virtual int32_t PutTileRow(int32_t Row, const uint8_t* BufferRow, const uint8_t* AlphaRow,
                             int32_t X0, int32_t Y0, int32_t Width, int32_t Height) = 0;
};

class TIELibOPJWriter {
public:
  virtual ~TIELibOPJWriter() = default;
  // A new image (owned by the caller; it must outlive the compression). *Out is null when the
  // values are out of range.
  virtual int32_t NewOPJImage(int32_t Width, int32_t Height, int32_t ColorCode, int32_t Bits,
                              int32_t HasAlpha, int32_t SubSamplingH, int32_t SubSamplingV,
                              int32_t TileWidth, int32_t TileHeight, TIELibOPJImage** Out) = 0;
  // 0 LRCP, 1 RLCP.
  virtual int32_t SetProgression(int32_t Order) = 0;
  // Quality of a layer as a target PSNR in decibels (0 and 100: none).
  virtual int32_t SetLayerQuality(int32_t Layer, double Quality) = 0;
  // Size reduction of a layer in percent of the uncompressed size (0: lossless).
  virtual int32_t SetLayerRate(int32_t Layer, double Rate) = 0;
  virtual int32_t SetRateAllocation(int32_t Enable) = 0;
  virtual int32_t AttachImage(TIELibOPJImage* Image) = 0;
  // The stream must outlive the compression; JP2 needs it seekable.
  virtual int32_t AttachStream(TIELibStreamProvider* Stream) = 0;
  virtual int32_t BeginCompress(int32_t Format, int32_t* Out) = 0;
  virtual int32_t EncodeTile(int32_t TileIndex, int32_t* Out) = 0;
  virtual int32_t EndCompress(int32_t* Out) = 0;
  virtual int32_t TileCount(int32_t* Out) = 0;
  virtual int32_t TileBounds(int32_t TileIndex, int32_t* X0, int32_t* Y0, int32_t* Width,
                             int32_t* Height, int32_t* Reserved) = 0;
};
