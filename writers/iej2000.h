// The JPEG 2000 writer: JP2 files and bare code streams, through OpenJPEG linked into the program
// (engine ieenNative) or through the codec module's tile-based writer (engine ieenDLL).
#pragma once

#include <string>

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

// Format argument of J2KWriteStream and SyncSaveToStreamJ2000.
constexpr int ieJ2KFormatJP2 = 0;
constexpr int ieJ2KFormatJ2K = 1;

// Writes Bitmap as JPEG 2000 with the active JPEG 2000 engine. Failure: the abort flag, or
// EIEJPEG2000Exception (module engine without the module, failure status of a module call).
void J2KWriteStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams, int Format,
                    TProgressRec& Progress);
// The module path of J2KWriteStream.
void OPJWriteStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams, int Format,
                    TProgressRec& Progress);
// The options text of the native path: "rate=<J2000_Rate> prg=lrcp|rlcp".
std::string IEJ2000OptionsText(const TIOParams& IOParams);
// The tile size of the module path for a threshold T (bytes of working memory; 0 or less: one
// tile): the whole image, or width div v by height div v for the first v >= 2 whose tile stays
// below T, odd sides increased by one.
void IEJ2000TileSize(int Width, int Height, int Channels, int64_t Threshold, int& TileWidth,
                     int& TileHeight);
