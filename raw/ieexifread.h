// A reader of EXIF 2.3 directories of our own: finds the TIFF header of a file or an EXIF block
// and reads IFD0, the EXIF, GPS and interoperability directories and the IFD1 thumbnail into the
// record's EXIF_ fields. The byte order comes from the header; every offset and count is checked
// against the data, directory loops are cut, and nothing is read outside [Data, Data + Size).
#pragma once

#include <cstdint>

#include "imageio/ioparams.h"

// Offset of a TIFF header whose first directory is readable: at the start of the data, else
// right after an "Exif\0\0" marker inside the data; -1 when there is none. Besides 42, the
// camera variants 0x4F52 and 0x5352 are accepted in the header's number field.
int64_t IEExifFindTIFFHeader(const uint8_t* Data, int64_t Size);

// Reads the directories of the TIFF structure at TiffStart (offsets are relative to it) into
// Params. The thumbnail of IFD1 goes into EXIF_Bitmap when ReadThumbnail is true. True when IFD0
// could be read; EXIF_HasEXIFData is set when an EXIF directory was found.
bool IEExifReadTIFF(const uint8_t* Data, int64_t Size, int64_t TiffStart, TIOParams& Params,
                    bool ReadThumbnail = true);
