// The codec module's RAW processor (TIELibRaw) over LibRaw's processing API, and the processed
// image it hands out. Every method returns a status word: tkcOK, or tkcFAIL for a fault of the
// interface itself (null argument, call out of order, exception inside the module). The program
// turns a failure status into an exception (IECheckStatus of engine/ielib.h). LibRaw's own result
// codes (0 = success) travel in the Result out arguments of OpenBuffer, OpenStream, Unpack, Process
// and ErrorStatus. Booleans are 32-bit values: -1 true, 0 false.
//
// The records below carry the fields of LibRaw's published records of the same names that the
// program reads; texts are fixed-length and zero-terminated.
#pragma once

#include <cstdint>

#include "codec/tkcodec_api.h"
#include "codec/tkcodec_stream.h"

#pragma pack(push, 8)
struct TIELibRaw_iparams {
  char make[64];
  char model[64];
  char software[64];
  char normalized_make[64];
  char normalized_model[64];
  uint32_t raw_count;
  uint32_t dng_version;
  int32_t is_foveon;
  int32_t colors;
  uint32_t filters;
  char cdesc[5];
};

struct TIELibRaw_lensinfo {
  float MinFocal, MaxFocal, MaxAp4MinFocal, MaxAp4MaxFocal, EXIF_MaxAp;
  char LensMake[128], Lens[128], LensSerial[128], InternalLensSerial[128];
  uint16_t FocalLengthIn35mmFormat;
};

struct TIELibRaw_shootinginfo {
  int16_t DriveMode;
  int16_t FocusMode;
  int16_t MeteringMode;
  int16_t AFPoint;
  int16_t ExposureMode;
  int16_t ExposureProgram;
  int16_t ImageStabilization;
  char BodySerial[64];
  char InternalBodySerial[64];
};

struct TIELibRaw_gps_info {
  float latitude[3];     // degrees, minutes, seconds
  float longitude[3];    // degrees, minutes, seconds
  float gpstimestamp[3]; // hour, minute, second
  float altitude;
  char altref, latref, longref, gpsstatus;
  char gpsparsed;
};

struct TIELibRaw_imgother {
  float iso_speed;
  float shutter;
  float aperture;
  float focal_len;
  int64_t timestamp; // seconds since 1970 as LibRaw computes it (local time of the shot)
  uint32_t shot_order;
  uint32_t gpsdata[32];
  TIELibRaw_gps_info parsed_gps;
  char desc[512], artist[64];
  float analogbalance[4];
};
#pragma pack(pop)

// Types of a processed image.
constexpr int32_t tkcImageJPEG = 1;
constexpr int32_t tkcImageBitmap = 2;

class TIELibRawProcessedImage {
public:
  virtual ~TIELibRawProcessedImage() = default;
  virtual int32_t GetType(int32_t* Out) = 0;
  virtual int32_t GetWidth(int32_t* Out) = 0;
  virtual int32_t GetHeight(int32_t* Out) = 0;
  virtual int32_t GetColors(int32_t* Out) = 0;
  virtual int32_t GetBits(int32_t* Out) = 0;
  virtual int32_t GetDataSize(int64_t* Out) = 0;
  virtual int32_t GetData(const uint8_t** Out) = 0;
  // Writes exactly one row in the buffer's layout: 8 bits and 3 colours as blue, green, red
  // bytes; 8 bits and 1 colour as grey bytes; 16 bits as red, green, blue 16-bit words (a
  // one-colour 16-bit image repeats the grey word three times). Only for bitmaps.
  virtual int32_t CopyRow(int32_t Row, void* Dest) = 0;
};

// Progress callback: (data, stage, iteration, expected); returns -1 to stop, 0 to go on.
using TIELibRawProgressCallback = int32_t (*)(void* Data, int32_t Stage, int32_t Iteration,
                                              int32_t Expected);

class TIELibRaw {
public:
  virtual ~TIELibRaw() = default;

  // ---- Stages ----
  // Opens the whole file held in memory (the memory must outlive the processor's use of it).
  virtual int32_t OpenBuffer(const void* Buffer, int64_t Size, int32_t* Result) = 0;
  // Opens the file through the stream, reading only what each stage needs (the stream must
  // outlive the processor's use of it: until the processor is destroyed or opened again).
  virtual int32_t OpenStream(TIELibStreamProvider* Stream, int32_t* Result) = 0;
  // Thumbnail: -1 unpacks the embedded thumbnail, 0 the sensor data.
  virtual int32_t Unpack(int32_t Thumbnail, int32_t* Result) = 0;
  virtual int32_t Process(int32_t* Result) = 0;
  // The processed image (null when making failed; then ErrorStatus tells why).
  virtual int32_t MakeImage(TIELibRawProcessedImage** Out) = 0;
  virtual int32_t MakeThumbnail(TIELibRawProcessedImage** Out) = 0;
  // LibRaw's status of the last make step, 0 = success.
  virtual int32_t ErrorStatus(int32_t* Out) = 0;
  virtual int32_t SetProgressHandler(TIELibRawProgressCallback Callback, void* Data) = 0;
  // The most bytes the processor may allocate for one image (the program's memory policy); sizes
  // read from the file beyond it, or beyond the file itself, are refused before allocating.
  // Called before OpenBuffer. A processor without a limit answers tkcFAIL.
  virtual int32_t SetMemoryLimit(int64_t /*Bytes*/) { return tkcFAIL; }

  // ---- Queries ----
  virtual int32_t Width(int32_t* Out) = 0;
  virtual int32_t Height(int32_t* Out) = 0;
  virtual int32_t RawWidth(int32_t* Out) = 0;
  virtual int32_t RawHeight(int32_t* Out) = 0;
  virtual int32_t Flip(int32_t* Out) = 0;
  virtual int32_t ThumbWidth(int32_t* Out) = 0;
  virtual int32_t ThumbHeight(int32_t* Out) = 0;
  // Zero-terminated texts, cut to BufferSize - 1 bytes.
  virtual int32_t Make(char* Buffer, int32_t BufferSize) = 0;
  virtual int32_t Model(char* Buffer, int32_t BufferSize) = 0;
  virtual int32_t Model2(char* Buffer, int32_t BufferSize) = 0;
  virtual int32_t RawCount(int32_t* Out) = 0;
  virtual int32_t IParams(const TIELibRaw_iparams** Out) = 0;
  virtual int32_t LensInfo(const TIELibRaw_lensinfo** Out) = 0;
  virtual int32_t ShootingInfo(const TIELibRaw_shootinginfo** Out) = 0;
  virtual int32_t ImgOther(const TIELibRaw_imgother** Out) = 0;

  // ---- Settings (before OpenBuffer or between OpenBuffer and Process) ----
  virtual int32_t SetOutputBPS(int32_t Bits) = 0; // 8 or 16
  virtual int32_t SetHalfSize(int32_t Value) = 0;
  virtual int32_t SetFourColorRGB(int32_t Value) = 0;
  virtual int32_t SetUseAutoWB(int32_t Value) = 0;
  virtual int32_t SetUseCameraWB(int32_t Value) = 0;
  virtual int32_t SetNoAutoBright(int32_t Value) = 0;
  virtual int32_t SetQuality(int32_t Value) = 0; // demosaicing 0..4
  virtual int32_t SetBright(double Value) = 0;
  // Power (e.g. 2.222) and toe slope (e.g. 4.5).
  virtual int32_t SetGamma(double Power, double ToeSlope) = 0;
  // Multipliers of the red and blue channels (1 = unchanged).
  virtual int32_t SetRedScale(double Value) = 0;
  virtual int32_t SetBlueScale(double Value) = 0;
  virtual int32_t SetOutputColor(int32_t Value) = 0; // 0..5
  virtual int32_t SetUserFlip(int32_t Value) = 0;
  virtual int32_t SetHighlight(int32_t Value) = 0; // 0..9
  virtual int32_t SetShotSelect(int32_t Value) = 0;
  virtual int32_t SetUserMul(double M0, double M1, double M2, double M3) = 0;

  // ---- Processed image straight into caller memory (after a successful Process) ----
  // Releases the sensor data, which the processed image no longer needs (a later Process on
  // this processor then fails), and tells the processed image's size, colours and bits.
  // Answers tkcFAIL when the processor cannot do it; the caller then goes through MakeImage.
  virtual int32_t BeginImageCopy(int32_t* Width, int32_t* Height, int32_t* Colors, int32_t* Bits) {
    (void)Width, (void)Height, (void)Colors, (void)Bits;
    return tkcFAIL;
  }
  // Writes the processed image with row y at Scan0 + y * Stride (Stride may be negative), in
  // TIELibRawProcessedImage::CopyRow's layout for 8-bit images and 16-bit three-colour images.
  // Result is LibRaw's status (0 = success). The processed image's memory is given back while
  // the rows are written, so a copy can be made once: MakeImage and CopyImage are refused after.
  virtual int32_t CopyImage(void* Scan0, int64_t Stride, int32_t* Result) {
    (void)Scan0, (void)Stride, (void)Result;
    return tkcFAIL;
  }
};
