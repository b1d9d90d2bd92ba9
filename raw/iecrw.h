// Canon CRW (CIFF heap) metadata and embedded JPEG images.
//
// IECRWGetCIFFAsExif turns the heap's records into the record's EXIF_ fields, the smallest
// embedded JPEG into EXIF_Bitmap and the camera-settings and shot-info records into a maker-note
// directory. IECRWGetJpeg decodes the largest embedded JPEG. Both tolerate hostile heaps: every
// read is checked against the end of the stream, a directory holds at most IECRWMaxEntries
// entries, sub-heaps nest at most IECRWMaxDepth levels (deeper heaps count as absent), every
// directory is walked once however often it is listed, and the entries visited in all are bounded
// by the stream's size.
#pragma once

#include <cstdint>
#include <string>

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

constexpr int IECRWMaxEntries = 256;
constexpr int IECRWMaxDepth = 8;

// The stream must be at its start. Always false (callers ignore the result).
bool IECRWGetCIFFAsExif(TStream& Stream, TIOParams& IOParams);
// Always false; Bitmap receives the largest embedded JPEG when there is one.
bool IECRWGetJpeg(TIEBitmap& Bitmap, TStream& Stream);

// Records that the EXIF tag Tag carries a value: writers keep the tags listed in
// EXIF_TagNumbers (a reader filling a field that has such a tag lists it here).
void IEExifTagPresent(TIOParams& IOParams, uint16_t Tag);
// Seconds since 1 January 1970 as an EXIF date text ("YYYY:MM:DD hh:mm:ss"), no time-zone change.
std::string IEUnixTimeToExifDate(int64_t Seconds);
// Width and height from the frame header of a JPEG held in memory; false when none is found.
bool IEJpegFrameSize(const uint8_t* Data, int64_t Size, int& Width, int& Height);
// Decodes a JPEG held in memory into Bitmap with the input/output component's JPEG reader.
bool IEDecodeJpegMemory(const uint8_t* Data, int64_t Size, TIEBitmap& Bitmap);
