// The bridge to the codec module's RAW processor (engine ieenDLL) and to its legacy decoder
// (engine ieenLegacy).
#pragma once

#include <functional>
#include <memory>

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

class TIELibRaw;
class TIELibDCRaw;

void IELibRawReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                        TProgressRec& Progress, bool Preview, bool ThumbnailOnly);
bool IELibRawTryStream(TStream& Stream);
void IEDCRAWReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                       TProgressRec& Progress, bool Preview);
bool IEDCRAWTryStream(TStream& Stream);

// The same reader with the processor supplied by the caller (tests hand in a recording double;
// the codec module's availability is then not checked). NewProcessor is called once per
// processor the read needs (the colour reference fetch needs a second one).
using TIELibRawFactory = std::function<std::unique_ptr<TIELibRaw>()>;
void IELibRawReadStreamWith(const TIELibRawFactory& NewProcessor, TStream& Stream,
                            TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                            bool Preview, bool ThumbnailOnly);

// Turns Bitmap by a processor orientation code (3: 180 degrees; 5: 90 counter-clockwise and 6:
// 90 clockwise, only when wider than high) and upright by an EXIF orientation code (1 to 8).
void IERotateByFlip(TIEBitmap& Bitmap, int Flip);
void IEAdjustExifOrientation(TIEBitmap& Bitmap, int Orientation);
// The processor's timestamp (the camera's local time made into seconds through the local zone)
// back to the camera's date and time in the EXIF text form.
std::string IETimestampToExifDate(int64_t Seconds);
// The legacy decoder's argument list for a record (Preview: identification only).
std::vector<std::string> IEDCRAWArguments(const TIOParams& IOParams, bool Preview);
