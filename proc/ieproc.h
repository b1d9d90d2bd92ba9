// The adjustment routines behind the Image menu. Each works in place on a TIEBitmap (the
// working image that TImageProc hands out), reports integer percentages to the handler with
// the given sender, and passes a value only when it differs from the last one passed.
//
// The second half of the file exposes the stages of the long routines (retinex, luminance
// enhancement, edge detection) so that each can be checked on its own.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/iecommon.h"
#include "proc/imageproc.h"

// ---- Negative --------------------------------------------------------------------------------

// Inverts the channels Ch of the rectangle x1..x2-1, y1..y2-1 (clipped) for every pixel format;
// ie8p inverts the palette instead of the pixels.
void IENegative(TIEBitmap& Bitmap, int x1, int y1, int x2, int y2,
                const TIEProgressEvent& OnProgress, void* Sender, TIEChannels Ch = {});
// Complements the first Length bytes.
void _NegativeBuffer(void* Buffer, int64_t Length);
// Complements every bit of every row of an ie1g image, padding included.
void _Negative1BitEx(TIEBitmap& Bitmap);

// ---- Gain/offset, histogram ------------------------------------------------------------------

// Stretches each channel of an ie24RGB or ie48RGB image to 0..255 / 0..65535. A channel whose
// values are all equal raises EZeroDivide before any pixel changes.
void IEAdjustGainOffset(TIEBitmap& Bitmap, const TIEProgressEvent& OnProgress, void* Sender);

struct THistogramItem {
  uint32_t R = 0, G = 0, B = 0, Gray = 0, Hue = 0;
};
using THistogram = std::array<THistogramItem, 256>;
enum THistogramChannel : uint8_t { hcRed = 1, hcGreen = 2, hcBlue = 4, hcGray = 8, hcHue = 16 };
// Histogram of the inclusive rectangle of an ie24RGB image; Mask (may be null) limits it to the
// set mask pixels. Channels is a combination of THistogramChannel bits.
void IEGetHistogram(TIEBitmap& Bitmap, int x1, int y1, int x2, int y2, const TIEMask* Mask,
                    unsigned Channels, THistogram& Hist);
// The Lft/Rgt tables of the equalisation from a grey histogram of PixelCount pixels.
void IEHistEqualizeTables(const THistogram& Hist, double PixelCount, int Lft[256], int Rgt[256]);
void _HistAutoEqualize(TIEBitmap& Bitmap, int x1, int y1, int x2, int y2,
                       const TIEProgressEvent& OnProgress, void* Sender);

// ---- White balance (channel order blue, green, red) ------------------------------------------

void IEGetAverageValues(TIEBitmap& Bitmap, double Averages[3]);
void IEApplyCoefficients(TIEBitmap& Bitmap, const double Coef[3], void* Sender,
                         const TIEProgressEvent& OnProgress);
void IEWhiteBalance_GrayWorld(TIEBitmap& Bitmap, void* Sender, const TIEProgressEvent& OnProgress);
void IEWhiteBalance_2(TIEBitmap& Bitmap, void* Sender, const TIEProgressEvent& OnProgress);
// True when a pixel counts as white for the automatic white balance.
bool IEIsWhiteCandidate(uint8_t r, uint8_t g, uint8_t b);
// HSL of a pixel, each in 0..1.
void IERGB2HSL(uint8_t r, uint8_t g, uint8_t b, double& H, double& S, double& L);

// ---- Automatic enhancement -------------------------------------------------------------------

void IEACE(TIEBitmap& Bitmap, int SubsampledSize, int Slope, int Cut, int Neighbour,
           const TIEProgressEvent& OnProgress, void* Sender);
// Local lookup from the small copy (Small, its enhanced copy Enhanced) to the full image.
void IELLLUT(TIEBitmap& Small, TIEBitmap& Enhanced, TIEBitmap& Full, int Neighbour,
             const TIEProgressEvent& OnProgress, void* Sender, int ProgressOffset,
             int ProgressScale);
void IERetinex(TIEBitmap& Bitmap, int ScaleCount, int ScaleCurve, float Variance, int ScaleHigh,
               bool Luminance, const TIEProgressEvent& OnProgress, void* Sender);
// Raises EIEException "Invalid Gamma value" when Gamma <= 0.
void IELuminanceEnhancement(TIEBitmap& Bitmap, double Gamma, int Saturation,
                            const TIEProgressEvent& OnProgress, void* Sender);
void IEAdjustSaturation(TIEBitmap& Bitmap, int Amount, TProgressRec& Progress);

// ---- Automatic sharpening --------------------------------------------------------------------

void IEAutoSharp(TIEBitmap& Bitmap, int Intensity, double Rate, const TIEProgressEvent& OnProgress,
                 void* Sender);
// Dest becomes an ie1g image of Source's size: bit 0 marks an edge pixel.
void _IEEdgeDetect_ShenCastan(TIEBitmap& Source, TIEBitmap& Dest, double Ratio, double Smooth,
                              int WindowSize, int ThinFactor, bool DoHysteresis,
                              TProgressRec& Progress);
// Gaussian blur in place of an ie8g or ie24RGB image (Radius = standard deviation).
void IEGBlur(TIEBitmap& Bitmap, double Radius, const TIEProgressEvent& OnProgress, void* Sender);

// ---- Stages ----------------------------------------------------------------------------------

namespace ieproc {

// Progress after row y of the rows y1..y2-1: truncate((y - y1 + 1) * 100 / (y2 - 1 - y1 + 0.5)).
int RowProgress(int y, int y1, int y2);

// Luminance conversions of the enhancement routines (truncated and clamped).
void RGB2YCbCr(uint8_t r, uint8_t g, uint8_t b, int& Y, int& Cb, int& Cr);
void YCbCr2RGB(int Y, int Cb, int Cr, uint8_t& r, uint8_t& g, uint8_t& b);

// Retinex scales (ScaleCount + 1 entries; the first ScaleCount are used).
std::vector<float> RetinexScales(int ScaleCount, int ScaleCurve, int ScaleHigh);
// Young-van Vliet recursive Gaussian coefficients (b1, b2, b3, Bn) as floats.
struct TYvVCoefs {
  float q, b0, b1, b2, b3, Bn;
};
TYvVCoefs YvVCoefficients(float Sigma);
// One-dimensional filter of n samples read with Stride (in floats); Scratch holds >= 3n floats.
void YvVFilter1D(float* x, int n, int Stride, const TYvVCoefs& c, float* Scratch);
// Blurs a W x H plane Src into Dst (rows, then columns in place).
void YvVGauss(const float* Src, float* Dst, int W, int H, float Sigma);

// Young-van Vliet-van Ginkel coefficients and the Triggs-Sdika boundary matrix.
struct TYvVGCoefs {
  double q, a1, a2, a3, Bn;
  double M[3][3];
};
TYvVGCoefs YvVGCoefficients(double Sigma);
// Blur of the luminance enhancement: L (W x H floats) into Out, offset K added to the outputs
// of the final anti-causal pass except the last row. Progress is given to Stage.
void YvVGBlur(const std::vector<float>& L, std::vector<float>& Out, int W, int H, double Sigma,
              double K, TProgressRec* Progress = nullptr);

// The tone-curve table T(x)[i] = clamp(round(255 * (i / 255)^(1 / x))).
std::array<uint8_t, 256> ToneCurve(double x);

// Gaussian kernel of IEGBlur in 16.16 fixed point: weights w[-r..r] stored at w[100 + i].
struct TGBlurKernel {
  int r = 0;
  std::array<int32_t, 201> w{};
};
TGBlurKernel GBlurKernel(double Radius);
// Line filter over n samples with the given byte stride.
void GBlurLine(const TGBlurKernel& k, const uint8_t* Src, uint8_t* Dst, int n, int Stride);

// Sharpening amount (tenths of the factor) for a blurred edge-map value e.
int SharpAmount(int e, int Intensity);
// Sharpening of one pixel: the output bytes for pixel (x, y) of an ie24RGB image with factor f.
TRGB SharpenPixel(TIEBitmap& Bitmap, int x, int y, double f);

// Exponential (ISEF) smoothing of a H x W float plane: columns, then rows.
void ShenCastanSmooth(const std::vector<float>& F, std::vector<float>& S, int W, int H, double b);
// Threshold estimate over the interior of the gradient plane G (W x H bordered): hi and lo.
void ShenCastanThresholds(const std::vector<float>& G, int W, int H, double Ratio,
                          bool DoHysteresis, double& Hi, double& Lo);
// Hysteresis: marks M (0 / 1) from the gradient plane, tracing without recursion.
void ShenCastanHysteresis(const std::vector<float>& G, std::vector<uint8_t>& M, int W, int H,
                          double Hi, double Lo, int ThinFactor);

} // namespace ieproc
