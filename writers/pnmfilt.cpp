// The portable bitmap writer: raw P4, P5 and P6 files. The variant follows the parameter record
// and the pixel format, never the file name.
#include "writers/pnmfilt.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/conv1bit.h"

namespace {

// Chosen once per call from BitsPerSample, SamplesPerPixel and the buffer's format; it fixes the
// magic number, the maximum sample value and the bytes in each row.
enum class TPXMVariant { P4, P5, P6_16From8, P6_48, P6_8 };

} // namespace

void PXMWriteStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams,
                    TProgressRec& Progress) {
  bool* aborting = Progress.Aborting;
  if (Bitmap.IsEmpty()) {
    if (aborting) *aborting = true;
    return;
  }
  const int w = Bitmap.Width(), h = Bitmap.Height();
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  const int bps = IOParams.BitsPerSample, spp = IOParams.SamplesPerPixel;

  // Tested in order, so a one-bit buffer always goes to P4 whatever the record asks. For example,
  // 16 bits and 3 samples on ie24RGB gives P6_16From8 (six bytes per pixel, maximum 65535), while
  // the same request on ie48RGB gives P6_48.
  TPXMVariant v;
  if ((bps == 1 && spp == 1) || pf == ie1g)
    v = TPXMVariant::P4;
  else if (bps == 8 && spp == 1)
    v = TPXMVariant::P5;
  else if (bps == 16 && spp == 3 && pf == ie24RGB)
    v = TPXMVariant::P6_16From8;
  else if (pf == ie48RGB)
    v = TPXMVariant::P6_48;
  else
    v = TPXMVariant::P6_8; // ie24RGB, and any other format read through its colours

  // A one-bit request on a colour buffer writes a converted one-bit image: the two colours of a
  // two-colour image (darker as black), otherwise the buffer's standard conversion.
  std::unique_ptr<TIEBitmap> bits;
  // Points at Bitmap or, for P4, at the converted image owned by bits, which must stay alive
  // through the row loop.
  const TIEBitmap* src = &Bitmap;
  if (v == TPXMVariant::P4) {
    TRGB c0, c1;
    src = IEOneBitImage(Bitmap, bits, c0, c1);
    if (!src) {
      if (aborting) *aborting = true;
      return;
    }
  }

  // Each finished row adds 100 / h percent, so the last row reports 100.
  Progress.per1 = 100.0 / h;
  Progress.val = 0;

  std::string header;
  switch (v) {
  case TPXMVariant::P4:
    header = "P4 ";
    break;
  case TPXMVariant::P5:
    header = "P5 ";
    break;
  default:
    header = "P6 ";
    break;
  }
  // Each comment goes on its own line between the magic number and the dimensions.
  for (const std::string& c : IOParams.PXM_Comments) header += "\n# " + c + "\n";
  header += std::to_string(w) + " " + std::to_string(h);
  if (v == TPXMVariant::P5 || v == TPXMVariant::P6_8)
    header += " 255";
  else if (v != TPXMVariant::P4)
    header += " 65535";
  header += "\n";
  SafeStreamWrite(Stream, aborting, header.data(), int64_t(header.size()));

  const TIEGlobalSettings& gs = IEGlobalSettings();
  // rgb is a scratch row for the colour-reading paths. out holds one packed output row: (w + 7) /
  // 8 bytes for P4, w for P5, 3w for 8-bit P6 and 6w for both 16-bit P6 variants.
  std::vector<TRGB> rgb(static_cast<size_t>(w));
  std::vector<uint8_t> out;
  switch (v) {
  case TPXMVariant::P4:
    out.resize(size_t((w + 7) / 8));
    break;
  case TPXMVariant::P5:
    out.resize(static_cast<size_t>(w));
    break;
  case TPXMVariant::P6_8:
    out.resize(size_t(w) * 3);
    break;
  default:
    out.resize(size_t(w) * 6);
    break;
  }
  for (int y = 0; y < h; ++y) {
    switch (v) {
    case TPXMVariant::P4: {
      const uint8_t* s = src->GetScanLine(y);
      // The bits are written inverted, so a set source bit becomes 0, which PBM reads as white.
      // The mask then clears the unused low bits of the last byte: w = 10 gives 0xFF00 >> 2, whose
      // low byte 0xC0 keeps two pixels.
      for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(~s[i]);
      if (w & 7) out.back() &= uint8_t(0xFF00 >> (w & 7)); // padding bits stay 0
      break;
    }
    case TPXMVariant::P5:
      IEGetRowAsRGB(*src, y, rgb.data());
      // Grey is the weighted sum of the three channels using the global coefficients, divided by
      // 100 and truncated.
      for (int x = 0; x < w; ++x)
        out[size_t(x)] =
            uint8_t((rgb[size_t(x)].r * gs.RedToGrayCoef + rgb[size_t(x)].g * gs.GreenToGrayCoef +
                     rgb[size_t(x)].b * gs.BlueToGrayCoef) /
                    100);
      break;
    case TPXMVariant::P6_16From8: {
      const TRGB* s = reinterpret_cast<const TRGB*>(src->GetScanLine(y));
      uint8_t* d = out.data();
      for (int x = 0; x < w; ++x, d += 6) {
        d[0] = d[1] = s[x].r; // v * 257, most significant byte first
        d[2] = d[3] = s[x].g;
        d[4] = d[5] = s[x].b;
      }
      break;
    }
    case TPXMVariant::P6_48: {
      const uint8_t* s = src->GetScanLine(y);
      uint8_t* d = out.data();
      for (int i = 0; i < w * 3; ++i) {
        uint16_t c;
        // Each 16-bit sample is read in host order and written high byte first, as samples with a
        // 65535 maximum are stored.
        std::memcpy(&c, s + 2 * size_t(i), 2);
        d[2 * i] = uint8_t(c >> 8);
        d[2 * i + 1] = uint8_t(c);
      }
      break;
    }
    case TPXMVariant::P6_8: {
      const TRGB* s;
      // Only ie24RGB rows are read in place; other formats are first converted into the scratch
      // row.
      if (src->PixelFormat() == ie24RGB)
        s = reinterpret_cast<const TRGB*>(src->GetScanLine(y));
      else {
        IEGetRowAsRGB(*src, y, rgb.data());
        s = rgb.data();
      }
      uint8_t* d = out.data();
      for (int x = 0; x < w; ++x, d += 3) {
        d[0] = s[x].r;
        d[1] = s[x].g;
        d[2] = s[x].b;
      }
      break;
    }
    }
    SafeStreamWrite(Stream, aborting, out.data(), int64_t(out.size()));
    ++Progress.val;
    DoProgress(Progress, int(std::trunc(Progress.val * Progress.per1)));
  }
}
