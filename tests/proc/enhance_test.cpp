// The three automatic enhancements, stage by stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "proc/ieproc.h"
#include "proc/imageproc.h"
#include "procfixture.h"

using tkproc::Fill24;
using tkproc::Px;

TEST(ProcACE, UniformImageBecomesBlack) {
  TIEBitmap b;
  Fill24(b, 130, 40, [](int, int) { return TRGB{90, 140, 200}; });
  // Every difference vp - vq is zero, so each channel's values share one minimum and the stretch
  // maps them all to 0.
  IEACE(b, 60, 20, 25, 2, nullptr, nullptr);
  for (int y = 0; y < 40; y += 3)
    for (int x = 0; x < 130; x += 7) EXPECT_EQ(Px(b, x, y), (TRGB{0, 0, 0}));
}

namespace {

// Straightforward equalisation of a small image at full size (no subsampling): the enhanced
// value of every pixel and channel.
std::vector<int> NaiveACE(TIEBitmap& b, int Slope, int Cut) {
  const int w = b.Width(), h = b.Height();
  // m is the tangent of Slope degrees and L clips at Cut percent of m * 255: Slope 20 and Cut 25
  // give m about 0.364 and L about 23.2.
  const double m = std::tan(Slope * M_PI / 180), L = Cut / 100.0 * (m * 255);
  std::vector<float> R(size_t(w * h * 3));
  // Each r lies within -1..1, since no clipped term exceeds a, so the first value replaces these
  // starts.
  float mn[3] = {1e5f, 1e5f, 1e5f}, mx[3] = {-1e5f, -1e5f, -1e5f};
  for (int y0 = 0; y0 < h; ++y0)
    for (int x0 = 0; x0 < w; ++x0)
      for (int c = 0; c < 3; ++c) {
        const int vp = reinterpret_cast<const uint8_t*>(b.GetScanLine(y0))[x0 * 3 + c];
        double sum = 0, a = 0;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const int vq = b.GetScanLine(y)[x * 3 + c];
            // The pixel's own term gets a huge distance instead of zero, so it adds almost nothing
            // and nothing divides by zero; distances are rounded through float before use.
            const double d =
                (x == x0 && y == y0)
                    ? 1000000.0
                    : double(float(std::sqrt(double((x - x0) * (x - x0) + (y - y0) * (y - y0)))));
            const double s = std::clamp((vp - vq) * m, -L, L);
            sum += s / d;
            a = std::max(a, std::fabs(s));
          }
        double total = 0;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const double d =
                (x == x0 && y == y0)
                    ? 1000000.0
                    : double(float(std::sqrt(double((x - x0) * (x - x0) + (y - y0) * (y - y0)))));
            // total is the weighted sum if every term sat at the clip a, which scales sum into
            // -1..1.
            total += a / d;
          }
        // A flat neighbourhood leaves a and total at zero; dividing by one keeps r at 0.
        if (total == 0) total = 1;
        const float r = float(sum / total);
        R[size_t((y0 * w + x0) * 3 + c)] = r;
        mn[c] = std::min(mn[c], r);
        mx[c] = std::max(mx[c], r);
      }
  std::vector<int> E(R.size());
  for (size_t k = 0; k < R.size(); ++k) {
    const int c = int(k % 3);
    // Each channel's r is stretched from its min..max to 0..255; a channel holding one value only
    // stays at 0.
    const double sc = mx[c] == mn[c] ? 255 : 255 / (double(mx[c]) - mn[c]);
    E[k] = std::clamp(int(std::nearbyint((R[k] - mn[c]) * sc)), 0, 255);
  }
  return E;
}

} // namespace

TEST(ProcACE, RegionNarrowerThanTheSmallCopyIsEqualisedAtFullSize) {
  // 59 pixels wide with SubsampledSize 60: factor 1. Values are distinct inside every lookup
  // window, so each pixel takes exactly its own enhanced value.
  TIEBitmap b;
  Fill24(b, 59, 3, [](int x, int y) {
    return TRGB{uint8_t(x * 4 + y), uint8_t(250 - x * 3 - y), uint8_t((x * 7 + y * 90) % 256)};
  });
  // The reference must be taken before IEACE overwrites b.
  const std::vector<int> E = NaiveACE(b, 20, 25);
  IEACE(b, 60, 20, 25, 2, nullptr, nullptr);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 59; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(b.GetScanLine(y)[x * 3 + c], E[size_t((y * 59 + x) * 3 + c)])
            << x << "," << y << " c" << c;
}

TEST(ProcRetinex, Scales) {
  std::vector<float> s = ieproc::RetinexScales(3, 2, 200);
  // Three scales with curve 2 step evenly by (200 - 2) / 3 = 66 from 2: 2, 68.67, 135.33.
  EXPECT_EQ(s[0], 2.0f);
  EXPECT_EQ(s[1], 68.666664f);
  EXPECT_EQ(s[2], 135.33333f);
  for (int curve : {0, 1, 2, 7}) {
    s = ieproc::RetinexScales(2, curve, 200);
    EXPECT_EQ(s[0], 100.0f);
    EXPECT_EQ(s[1], 200.0f);
  }
  s = ieproc::RetinexScales(3, 0, 200);
  EXPECT_FLOAT_EQ(s[0], 3.0f);       // 2 + 198^0
  EXPECT_FLOAT_EQ(s[1], 7.8284767f); // 2 + 198^(1/3)
  s = ieproc::RetinexScales(3, 1, 200);
  EXPECT_FLOAT_EQ(s[1], 200 - 5.8284767f);
}

TEST(ProcRetinex, RecursiveGaussianCoefficientsAndResponse) {
  // sigma 2: q = 3.97156 - 4.14554 * sqrt(1 - 0.26891 * 2) = 1.15326348
  const ieproc::TYvVCoefs c = ieproc::YvVCoefficients(2.0f);
  EXPECT_NEAR(c.q, 1.15326348, 1e-6);
  // Bn and the feedback coefficients sum to one, so a constant passes through unchanged.
  EXPECT_NEAR(double(c.Bn) + c.b1 + c.b2 + c.b3, 1.0, 1e-6);
  // Sigma 10 uses the linear formula for q instead of the square root.
  EXPECT_NEAR(ieproc::YvVCoefficients(10.0f).q, 0.98711 * 10 - 0.96330, 1e-5);
  EXPECT_EQ(ieproc::YvVCoefficients(0.2f).q, 0.1147705f);

  // An impulse comes out as a bell of unit sum; this recursive design is known to run a little
  // wide (variance about 31 for sigma 5 instead of 25).
  const int n = 201;
  std::vector<float> x(n, 0.0f), scratch(3 * n);
  x[100] = 1.0f;
  // Stride 1 filters contiguous samples; scratch is sized at three floats per sample.
  ieproc::YvVFilter1D(x.data(), n, 1, ieproc::YvVCoefficients(5.0f), scratch.data());
  double sum = 0, var = 0;
  for (int i = 0; i < n; ++i) {
    sum += x[size_t(i)];
    var += (i - 100.0) * (i - 100.0) * x[size_t(i)];
  }
  EXPECT_NEAR(sum, 1.0, 1e-3);
  EXPECT_NEAR(var, 28.0, 4.0);
  EXPECT_GT(x[100], x[95]);
  // Equal values at 95 and 105 show the forward and backward passes leave the bell symmetric.
  EXPECT_NEAR(x[95], x[105], 1e-6);

  // A constant stays constant (mirrored ends).
  std::vector<float> k(60, 100.0f);
  ieproc::YvVFilter1D(k.data(), 60, 1, c, scratch.data());
  for (float v : k) EXPECT_NEAR(v, 100.0f, 1e-2);
}

TEST(ProcRetinex, BlockedPlaneFilterEqualsRowThenColumnFilter) {
  const int W = 19, H = 13;
  std::vector<float> src(size_t(W * H)), fast(src.size()), ref(src.size());
  for (int i = 0; i < W * H; ++i) src[size_t(i)] = float(tkproc::Noise(i, 3).g + 1);
  // The blocked filter is compared with EXPECT_EQ, so it must give bit-identical floats to a row
  // pass with stride 1 followed by a column pass with stride W.
  ieproc::YvVGauss(src.data(), fast.data(), W, H, 3.5f);
  const ieproc::TYvVCoefs c = ieproc::YvVCoefficients(3.5f);
  std::vector<float> scratch(3 * size_t(W + H));
  ref = src;
  for (int y = 0; y < H; ++y) ieproc::YvVFilter1D(&ref[size_t(y * W)], W, 1, c, scratch.data());
  for (int x = 0; x < W; ++x) ieproc::YvVFilter1D(&ref[size_t(x)], H, W, c, scratch.data());
  EXPECT_EQ(fast, ref);
}

TEST(ProcRetinex, LuminanceModeKeepsEachPixelsChroma) {
  TIEBitmap b, orig;
  Fill24(b, 24, 20, tkproc::Noise);
  orig.Assign(&b);
  IERetinex(b, 3, 2, 1.8f, 20, true, nullptr, nullptr);
  int changed = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 24; ++x) {
      const TRGB o = Px(orig, x, y), n = Px(b, x, y);
      int Y, Cb, Cr;
      ieproc::RGB2YCbCr(o.r, o.g, o.b, Y, Cb, Cr);
      // The new pixel is the back-conversion of some Y' with the pixel's own Cb and Cr.
      bool found = false;
      // The new luminance is unknown, so every Y' is tried with the original Cb and Cr.
      for (int yy = 0; yy < 256 && !found; ++yy) {
        uint8_t r, g, bb;
        ieproc::YCbCr2RGB(yy, Cb, Cr, r, g, bb);
        found = r == n.r && g == n.g && bb == n.b;
      }
      EXPECT_TRUE(found) << x << "," << y;
      changed += !(o == n);
    }
  // More than 100 of the 480 pixels must differ, so the filter did act.
  EXPECT_GT(changed, 100);
}

TEST(ProcLuminance, BlurCoefficientsAndSteadyState) {
  // sigma 3: q = 0.0561 * 9 + 0.5784 * 3 - 0.2568 = 1.9833
  const ieproc::TYvVGCoefs c = ieproc::YvVGCoefficients(3.0);
  EXPECT_NEAR(c.q, 1.9833, 1e-12);
  // Bn is one minus the feedback coefficients, giving unit gain for a constant.
  EXPECT_NEAR(1 - c.a1 - c.a2 - c.a3, c.Bn, 1e-6);
  EXPECT_NEAR(ieproc::YvVGCoefficients(5.0).q, 0.9804 * (5 - 3.556) + 2.5091, 1e-12);
  // The boundary conditions keep a constant plane constant; every row but the last gets K.
  const int W = 20, H = 16;
  std::vector<float> L(size_t(W * H), 0.5f), out;
  // With K 0.25 the constant 0.5 comes out as 0.75 on every row but the last, which stays 0.5.
  ieproc::YvVGBlur(L, out, W, H, 3.0, 0.25);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) EXPECT_NEAR(out[size_t(y * W + x)], y == H - 1 ? 0.5 : 0.75, 1e-4);
}

TEST(ProcLuminance, ToneCurves) {
  const auto id = ieproc::ToneCurve(1.0);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(id[size_t(i)], i);
  EXPECT_EQ(ieproc::ToneCurve(2.2)[128], 186); // 255 * (128/255)^(1/2.2) = 186.415
}

TEST(ProcLuminance, InvalidGammaSaturationAndAlpha) {
  TIEBasicView view;
  TImageProc proc;
  proc.SetAttachedView(&view);
  TIEBitmap& b = *view.IEBitmap();
  Fill24(b, 12, 9, tkproc::Noise);
  TIEBitmap orig;
  orig.Assign(&b);
  try {
    // A gamma of 0 is rejected before any pixel changes, as the comparison below checks.
    proc.AutoImageEnhance3(0, 80);
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Invalid Gamma value");
  }
  EXPECT_TRUE(tkproc::SameImage(orig, b));

  TProgressRec rec;
  // Saturation 100 leaves the image as it was; 0 replaces each pixel by its rounded grey 0.3 r +
  // 0.59 g + 0.11 b.
  IEAdjustSaturation(b, 100, rec);
  EXPECT_TRUE(tkproc::SameImage(orig, b));
  IEAdjustSaturation(b, 0, rec);
  const TRGB o = Px(orig, 3, 4), n = Px(b, 3, 4);
  const int Y = int(std::nearbyint(0.3 * o.r + 0.59 * o.g + 0.11 * o.b));
  EXPECT_EQ(n, (TRGB{uint8_t(Y), uint8_t(Y), uint8_t(Y)}));

  // Refill, since saturation 0 turned the image grey.
  Fill24(b, 12, 9, tkproc::Noise);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 12; ++x) b.SetAlpha(x, y, uint8_t(x * 20));
  proc.AutoImageEnhance3(0.35, 80);
  EXPECT_EQ(b.Width(), 12);
  EXPECT_EQ(b.Height(), 9);
  ASSERT_TRUE(b.HasAlphaChannel());
  // Alpha was set to x * 20, so column 11 must still read 220 after the enhancement.
  EXPECT_EQ(b.GetAlpha(11, 8), 220);
  EXPECT_FALSE(tkproc::SameImage(orig, b));
}
