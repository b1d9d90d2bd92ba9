// The colour-adjustment and effects operations of the preview pages. Each reads an ie24RGB
// source and returns a new ie24RGB image (same size unless the operation changes it); the source
// is never modified. Sizes in pixels (radii, offsets, block sizes) are those of the image given.
// Failures raise EIEException ("Out of memory").
#pragma once

#include <cstdint>
#include <memory>

#include "imageio/iebitmap.h"

using TIEBitmapPtr = std::unique_ptr<TIEBitmap>;

// Contrast -100..100 (percent), Brightness added to every channel.
TIEBitmapPtr IEFxContrast(const TIEBitmap& Source, int Contrast, int Brightness);
// Hue turned by degrees; Saturation and Value / Lightness shifted by percent of the full range.
TIEBitmapPtr IEFxHSV(const TIEBitmap& Source, int Hue, int Saturation, int Value);
TIEBitmapPtr IEFxHSL(const TIEBitmap& Source, int Hue, int Saturation, int Lightness);
// Offsets added to each channel.
TIEBitmapPtr IEFxRGB(const TIEBitmap& Source, int Red, int Green, int Blue);
// 3x3 convolution, kernel row by row, the sum divided by Divisor (0 counts as 1) plus Bias;
// edges repeat the border pixels.
TIEBitmapPtr IEFxConvolve3(const TIEBitmap& Source, const int Kernel[9], int Divisor, int Bias);
// Per-channel histogram equalisation, blended with the source by Amount (percent).
TIEBitmapPtr IEFxEqualize(const TIEBitmap& Source, int Amount);
// Relief lit from Angle (degrees) at Elevation (degrees); Depth scales the luminance slopes.
TIEBitmapPtr IEFxBumpMap(const TIEBitmap& Source, int Angle, int Elevation, double Depth);
// A magnifying lens at the centre: radius in percent of half the shorter side, refraction >= 1.
TIEBitmapPtr IEFxLens(const TIEBitmap& Source, int RadiusPercent, double Refraction);
enum TIEMorphOp : uint8_t { iemErode, iemDilate, iemOpen, iemClose };
// Grey morphology per channel over a square window of the given radius.
TIEBitmapPtr IEFxMorph(const TIEBitmap& Source, TIEMorphOp Op, int Radius);
// Turns the image clockwise by Angle degrees about its centre; the result is the bounding box of
// the turned image, white where the source does not reach. Smooth samples bilinearly, else the
// nearest pixel.
TIEBitmapPtr IEFxRotate(const TIEBitmap& Source, double Angle, bool Smooth);
// Frequency filter of each channel: keeps the frequencies inside (low pass) or outside (high pass,
// the mean kept) the radius, in percent of the Nyquist limit.
TIEBitmapPtr IEFxFFTFilter(const TIEBitmap& Source, bool HighPass, int RadiusPercent);
// Power curve with exponent 1 / Gamma.
TIEBitmapPtr IEFxGamma(const TIEBitmap& Source, double Gamma);
// Unsharp mask against a box blur of the given radius; Amount in percent.
TIEBitmapPtr IEFxSharpen(const TIEBitmap& Source, int Amount, int Radius);
// Scales to Width x Height (at least 1 x 1). Smooth averages the covered source area when
// shrinking and interpolates bilinearly when enlarging; otherwise the nearest pixel.
TIEBitmapPtr IEFxResize(const TIEBitmap& Source, int Width, int Height, bool Smooth);
// The image over a blurred shadow of its rectangle on white, moved by the offsets; the result
// grows by the offset and twice the radius on every side.
TIEBitmapPtr IEFxSoftShadow(const TIEBitmap& Source, int Radius, int OffsetX, int OffsetY,
                            int Intensity);
enum TIEAutoEnhanceMethod : uint8_t { ieaeAutoLevels, ieaeACE, ieaeRetinex, ieaeLuminance };
// Automatic levels (each channel stretched between its 0.5 % and 99.5 % points) or one of the
// Image menu's enhancements with the menu's arguments.
TIEBitmapPtr IEFxAutoEnhance(const TIEBitmap& Source, TIEAutoEnhanceMethod Method);
// Removes the margins (clipped so that at least one pixel remains).
TIEBitmapPtr IEFxCropMargins(const TIEBitmap& Source, int Left, int Top, int Right, int Bottom);
// A monotone tone curve through (0,0), (64,Shadows), (192,Highlights), (255,255).
TIEBitmapPtr IEFxColorCurve(const TIEBitmap& Source, int Shadows, int Highlights);
// Input range InBlack..InWhite mapped through the gamma onto OutBlack..OutWhite.
TIEBitmapPtr IEFxLevels(const TIEBitmap& Source, int InBlack, int InWhite, double Gamma,
                        int OutBlack, int OutWhite);
// Gaussian blur with the given standard deviation.
TIEBitmapPtr IEFxSmooth(const TIEBitmap& Source, double Radius);
// Mean colour of each Block x Block square.
TIEBitmapPtr IEFxPixelize(const TIEBitmap& Source, int Block);
enum TIEOtherColor : uint8_t { ieocGrey, ieocSepia, ieocNegative, ieocPosterize };
// Levels is the number of levels per channel of the posterisation.
TIEBitmapPtr IEFxOtherColor(const TIEBitmap& Source, TIEOtherColor Effect, int Levels);
enum TIEOtherEffect : uint8_t { ieoeFlipHorizontal, ieoeFlipVertical, ieoeEmboss, ieoeNoise };
// Amount (percent) is the noise strength; the noise is the same on every run.
TIEBitmapPtr IEFxOtherEffect(const TIEBitmap& Source, TIEOtherEffect Effect, int Amount);
