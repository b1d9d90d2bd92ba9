/*
 * Builds a single table describing every operation that can be named in a request: Image-menu
 * commands carry a Run that drives a TImageProc, and preview-page effects carry a Make that
 * returns a new bitmap from a source and a preview scale. Requests of the form NAME[:ARG,...] are
 * parsed against each entry's argument descriptors. Arguments are positional, so missing trailing
 * ones keep their defaults and every value is range-checked before anything runs. TKRunOperation
 * wraps the target bitmap in a temporary viewer and processor, then routes the request to Run or
 * Make depending on which one the entry has.
 */
#include "proc/procops.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "proc/ieeffects.h"
#include "proc/ieview.h"

namespace {

// Marks an argument with no upper bound; RangeText and the usage text test Max against it to
// choose their wording.
constexpr double kNoMax = INT_MAX;

TKOpArg Int(std::string Name, int Default, int Min, int Max) {
  return {std::move(Name), TKArgKind::Int, double(Default), double(Min), double(Max), {}, false};
}
// A required argument has no real default, so its Min fills the Default slot and its Max is left
// open; ParseValues refuses any request that leaves it out.
TKOpArg Required(std::string Name, int Min) {
  return {std::move(Name), TKArgKind::Int, double(Min), double(Min), kNoMax, {}, true};
}
TKOpArg Dbl(std::string Name, double Default, double Min, double Max) {
  return {std::move(Name), TKArgKind::Double, Default, Min, Max, {}, false};
}
TKOpArg Flag(std::string Name, bool Default) {
  return {std::move(Name), TKArgKind::Bool, Default ? 1.0 : 0.0, 0, 1, {}, false};
}
// The valid range is the choice index, so four choices give 0..3.
TKOpArg Choice(std::string Name, int Default, std::vector<std::string> Choices) {
  const double max = double(Choices.size()) - 1;
  return {std::move(Name), TKArgKind::Choice, double(Default), 0, max, std::move(Choices), false};
}

// A bad argument found by the call itself (it needs the image to tell).
struct EArgument : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int I(const TKOpValues& v, size_t i) {
  return int(v[i]);
}
// A size-dependent argument on a reduced preview (never 0 unless it was 0).
int Scaled(const TKOpValues& v, size_t i, double scale) {
  // Scales a length from full size down to the preview, rounding, and keeps a non-zero length at
  // least 1. With scale 0.25, Radius 3 gives lround(0.75)=1 and Radius 1 gives lround(0.25)=0,
  // which is raised to 1. A value of 0 stays 0.
  return std::max(v[i] == 0 ? 0 : 1, int(std::lround(v[i] * scale)));
}

using TRun = std::function<void(TImageProc&, const TKOpValues&)>;
using TMake = decltype(TKOperation::Make);

// A menu entry sets only Run; TKRunOperation treats an entry without Run as a preview page and
// calls Make.
TKOperation Menu(std::string Name, std::string Caption, std::vector<TKOpArg> Args, TRun Run) {
  TKOperation op;
  op.Name = std::move(Name);
  op.Caption = std::move(Caption);
  op.Args = std::move(Args);
  op.Run = std::move(Run);
  return op;
}
// A page entry sets Page and Make but no Run, so TKRunMenuOperation refuses it.
TKOperation Page(std::string Name, TPreviewEffect Effect, std::string Caption,
                 std::vector<TKOpArg> Args, TMake Make) {
  TKOperation op;
  op.Name = std::move(Name);
  op.Caption = std::move(Caption);
  op.Args = std::move(Args);
  op.Page = Effect;
  op.Make = std::move(Make);
  return op;
}

// The order of entries here is the order in which the usage text lists them, once the final sort
// has grouped them by Page.
std::vector<TKOperation> MakeOperations() {
  using namespace tkmenu;
  std::vector<TKOperation> t;
  // ---- the Image menu ----
  t.push_back(Menu("adjustgainoffset", "AdjustGainOffset", {},
                   [](TImageProc& p, const TKOpValues&) { p.AdjustGainOffset(); }));
  t.push_back(
      Menu("autoimageenhance1", "Auto Image Enhance 1",
           {Int("SubsampledSize", kACESubsampledSize, 1, 256), Int("Slope", kACESlope, 0, 89),
            Int("Cut", kACECut, 0, 100), Int("Neighbour", kACENeighbour, 0, 64)},
           [](TImageProc& p, const TKOpValues& v) {
             p.AutoImageEnhance1(I(v, 0), I(v, 1), I(v, 2), I(v, 3));
           }));
  t.push_back(Menu(
      "autoimageenhance2", "Auto Image Enhance 2",
      {Int("ScaleCount", kRetinexScaleCount, 1, 16), Int("ScaleCurve", kRetinexScaleCurve, 0, 2),
       Dbl("Variance", kRetinexVariance, 0.01, 100), Int("ScaleHigh", kRetinexScaleHigh, 3, 1000),
       Flag("Luminance", kRetinexLuminance)},
      [](TImageProc& p, const TKOpValues& v) {
        // Flags are stored as 0.0 or 1.0 like every other value, so they are turned back into bool
        // by comparing with 0.
        p.AutoImageEnhance2(I(v, 0), I(v, 1), v[2], I(v, 3), v[4] != 0);
      }));
  // a Gamma of 0 is refused by the routine itself, with its own message
  t.push_back(Menu(
      "autoimageenhance3", "Auto Image Enhance 3",
      {Dbl("Gamma", kLuminanceGamma, 0, 10), Int("Saturation", kLuminanceSaturation, -100, 100)},
      [](TImageProc& p, const TKOpValues& v) { p.AutoImageEnhance3(v[0], I(v, 1)); }));
  t.push_back(Menu("autosharp", "Auto Sharp",
                   {Int("Intensity", kSharpIntensity, 0, 255), Dbl("Rate", kSharpRate, 0, 1)},
                   [](TImageProc& p, const TKOpValues& v) { p.AutoSharp(I(v, 0), v[1]); }));
  t.push_back(Menu("histautoequalize", "Histogram Auto Equalize", {},
                   [](TImageProc& p, const TKOpValues&) { p.HistAutoEqualize(); }));
  t.push_back(Menu("whitebalance_autowhite", "White Balance [Auto White]", {},
                   [](TImageProc& p, const TKOpValues&) { p.WhiteBalance_AutoWhite(); }));
  t.push_back(Menu("whitebalance_grayworld", "White Balance [Gray World]", {},
                   [](TImageProc& p, const TKOpValues&) { p.WhiteBalance_GrayWorld(); }));
  t.push_back(
      Menu("negative", "Negative", {}, [](TImageProc& p, const TKOpValues&) { p.Negative(); }));
  t.push_back(Menu("crop", "Crop to a rectangle",
                   {Required("X", 0), Required("Y", 0), Required("W", 1), Required("H", 1)},
                   [](TImageProc& p, const TKOpValues& v) {
                     // Rejects a missing image before its size is read below.
                     p.CheckHaveValidBitmap();
                     auto* view = dynamic_cast<TIEBasicView*>(p.AttachedView());
                     if (!view) throw std::logic_error("crop needs a viewer with a selection");
                     const TIEBitmap& b = *p.IEBitmap();
                     // X and Y are at least 0 from their range, so only the far edges need
                     // checking here against the image.
                     const int x = I(v, 0), y = I(v, 1);
                     if (x >= b.Width() || y >= b.Height())
                       throw EArgument("the rectangle starts outside the image");
                     // Computed in 64 bits because W and H may be as large as INT_MAX. The right
                     // and bottom edges are clipped to the image, so on a 40-pixel-wide image
                     // X=10, W=50 gives x2=59, which is clipped to 39.
                     const int64_t x2 = int64_t(x) + I(v, 2) - 1, y2 = int64_t(y) + I(v, 3) - 1;
                     view->SelectRect(x, y, int(std::min<int64_t>(x2, b.Width() - 1)),
                                      int(std::min<int64_t>(y2, b.Height() - 1)));
                     // Crops to the rectangle that was just selected.
                     p.CropSel(false);
                   }));

  // ---- the preview pages ----
  t.push_back(Page("contrast", peContrast, "Contrast",
                   {Int("Contrast", 0, -100, 100), Int("Brightness", 0, -255, 255)},
                   [](const TIEBitmap& s, const TKOpValues& v, double) {
                     return IEFxContrast(s, I(v, 0), I(v, 1));
                   }));
  t.push_back(
      Page("hsv", peHSV, "HSV",
           {Int("Hue", 0, -180, 180), Int("Saturation", 0, -100, 100), Int("Value", 0, -100, 100)},
           [](const TIEBitmap& s, const TKOpValues& v, double) {
             return IEFxHSV(s, I(v, 0), I(v, 1), I(v, 2));
           }));
  t.push_back(Page(
      "hsl", peHSL, "HSL",
      {Int("Hue", 0, -180, 180), Int("Saturation", 0, -100, 100), Int("Lightness", 0, -100, 100)},
      [](const TIEBitmap& s, const TKOpValues& v, double) {
        return IEFxHSL(s, I(v, 0), I(v, 1), I(v, 2));
      }));
  t.push_back(
      Page("rgb", peRGB, "RGB",
           {Int("Red", 0, -255, 255), Int("Green", 0, -255, 255), Int("Blue", 0, -255, 255)},
           [](const TIEBitmap& s, const TKOpValues& v, double) {
             return IEFxRGB(s, I(v, 0), I(v, 1), I(v, 2));
           }));
  {
    // a sharpening kernel to start from
    const int k[9] = {0, -1, 0, -1, 5, -1, 0, -1, 0};
    std::vector<TKOpArg> args;
    // Arguments k1..k9 are indices 0..8 in row order, with Divisor at index 9 and Bias at index
    // 10, as the Make below reads them.
    for (int i = 0; i < 9; ++i) args.push_back(Int("k" + std::to_string(i + 1), k[i], -20, 20));
    args.push_back(Int("Divisor", 1, 1, 100));
    args.push_back(Int("Bias", 0, -255, 255));
    t.push_back(Page("userfilter", peUserFilt, "User filter", std::move(args),
                     [](const TIEBitmap& s, const TKOpValues& v, double) {
                       int kk[9];
                       for (size_t i = 0; i < 9; ++i) kk[i] = I(v, i);
                       return IEFxConvolve3(s, kk, I(v, 9), I(v, 10));
                     }));
  }
  t.push_back(Page(
      "equalize", peEqualize, "Equalize", {Int("Amount (%)", 100, 0, 100)},
      [](const TIEBitmap& s, const TKOpValues& v, double) { return IEFxEqualize(s, I(v, 0)); }));
  t.push_back(Page("bumpmap", peBumpMap, "Bump map",
                   {Int("Angle", 135, 0, 359), Int("Elevation", 45, 1, 90), Int("Depth", 3, 1, 20)},
                   [](const TIEBitmap& s, const TKOpValues& v, double) {
                     return IEFxBumpMap(s, I(v, 0), I(v, 1), v[2]);
                   }));
  t.push_back(Page("lens", peLens, "Lens",
                   {Int("Radius (%)", 50, 10, 100), Int("Refraction (x10)", 20, 10, 50)},
                   [](const TIEBitmap& s, const TKOpValues& v, double) {
                     // The argument is entered in tenths, so the default 20 gives a refraction of
                     // 2.0. The Gamma pages below use hundredths in the same way, where 100 means
                     // 1.0.
                     return IEFxLens(s, I(v, 0), v[1] / 10.0);
                   }));
  t.push_back(
      Page("morph", peMorph, "Morph",
           {Choice("Operation", 0, {"Erode (minimum)", "Dilate (maximum)", "Open", "Close"}),
            Int("Window", 1, 1, 10)},
           [](const TIEBitmap& s, const TKOpValues& v, double scale) {
             // Only the window size depends on the image size, so only it is scaled for the
             // preview.
             return IEFxMorph(s, TIEMorphOp(I(v, 0)), Scaled(v, 1, scale));
           }));
  t.push_back(Page("rotate", peRotate, "Rotate",
                   {Int("Angle", 90, -360, 360), Flag("Smooth", true)},
                   [](const TIEBitmap& s, const TKOpValues& v, double) {
                     return IEFxRotate(s, v[0], v[1] != 0);
                   }));
  t.push_back(Page("fft", peFFT, "FFT",
                   {Choice("Filter", 0, {"Low pass", "High pass"}), Int("Radius (%)", 30, 1, 100)},
                   [](const TIEBitmap& s, const TKOpValues& v, double) {
                     return IEFxFFTFilter(s, I(v, 0) == 1, I(v, 1));
                   }));
  t.push_back(Page(
      "gamma", peGamma, "Gamma", {Int("Gamma (x100)", 100, 10, 500)},
      [](const TIEBitmap& s, const TKOpValues& v, double) { return IEFxGamma(s, v[0] / 100.0); }));
  t.push_back(Page("sharpen", peSharpen, "Sharpen",
                   {Int("Amount (%)", 100, 0, 300), Int("Radius", 1, 1, 10)},
                   [](const TIEBitmap& s, const TKOpValues& v, double scale) {
                     return IEFxSharpen(s, I(v, 0), Scaled(v, 1, scale));
                   }));
  t.push_back(Page("resize", peResize, "Resize",
                   {Int("Width (%)", 50, 1, 400), Int("Height (%)", 50, 1, 400),
                    Flag("Keep aspect", true), Flag("Smooth", true)},
                   [](const TIEBitmap& s, const TKOpValues& v, double) {
                     // With Keep aspect set, the width percentage is used for both axes. A 200x100
                     // source at 50% gives 100x50, and each side is at least 1 pixel.
                     const double pw = v[0], ph = v[2] != 0 ? pw : v[1];
                     const int w = std::max(1, int(std::lround(s.Width() * pw / 100.0)));
                     const int h = std::max(1, int(std::lround(s.Height() * ph / 100.0)));
                     return IEFxResize(s, w, h, v[3] != 0);
                   }));
  t.push_back(Page("softshadow", peSoftShadow, "Soft shadow",
                   {Int("Radius", 5, 1, 30), Int("Offset X", 5, -50, 50),
                    Int("Offset Y", 5, -50, 50), Int("Intensity (%)", 60, 0, 100)},
                   [](const TIEBitmap& s, const TKOpValues& v, double scale) {
                     return IEFxSoftShadow(s, Scaled(v, 0, scale), int(std::lround(v[1] * scale)),
                                           int(std::lround(v[2] * scale)), I(v, 3));
                   }));
  t.push_back(
      Page("autoenhance", peAutoEnhance, "Auto enhance",
           {Choice("Method", 0, {"Auto levels", "Adaptive contrast", "Retinex", "Luminance"})},
           [](const TIEBitmap& s, const TKOpValues& v, double) {
             return IEFxAutoEnhance(s, TIEAutoEnhanceMethod(I(v, 0)));
           }));
  t.push_back(Page("cropmargins", peCrop, "Crop",
                   {Int("Left", 10, 0, 10000), Int("Top", 10, 0, 10000), Int("Right", 10, 0, 10000),
                    Int("Bottom", 10, 0, 10000)},
                   [](const TIEBitmap& s, const TKOpValues& v, double scale) {
                     // Margins are scaled and truncated rather than rounded, so 10 at scale 0.3
                     // gives 3 and very small scales give 0.
                     return IEFxCropMargins(s, int(v[0] * scale), int(v[1] * scale),
                                            int(v[2] * scale), int(v[3] * scale));
                   }));
  t.push_back(Page("colorcurve", peColorCurve, "Color curve",
                   {Int("Shadows (in 64)", 64, 0, 255), Int("Highlights (in 192)", 192, 0, 255)},
                   [](const TIEBitmap& s, const TKOpValues& v, double) {
                     return IEFxColorCurve(s, I(v, 0), I(v, 1));
                   }));
  t.push_back(Page("levels", peLevels, "Levels",
                   {Int("Input black", 0, 0, 254), Int("Input white", 255, 1, 255),
                    Int("Gamma (x100)", 100, 10, 500), Int("Output black", 0, 0, 255),
                    Int("Output white", 255, 0, 255)},
                   [](const TIEBitmap& s, const TKOpValues& v, double) {
                     return IEFxLevels(s, I(v, 0), I(v, 1), v[2] / 100.0, I(v, 3), I(v, 4));
                   }));
  t.push_back(Page("smoothing", peSmoothing, "Smoothing", {Int("Radius", 2, 1, 20)},
                   [](const TIEBitmap& s, const TKOpValues& v, double scale) {
                     // The radius is kept at 0.5 or more, so Radius 2 at scale 0.1 becomes 0.5
                     // rather than 0.2.
                     return IEFxSmooth(s, std::max(0.5, v[0] * scale));
                   }));
  t.push_back(Page("pixelize", pePixelize, "Pixelize", {Int("Block size", 8, 2, 64)},
                   [](const TIEBitmap& s, const TKOpValues& v, double scale) {
                     return IEFxPixelize(s, std::max(1, Scaled(v, 0, scale)));
                   }));
  t.push_back(Page("othercolor", peOtherColor, "Other colour",
                   {Choice("Effect", 0, {"Grey scale", "Sepia", "Negative", "Posterize"}),
                    Int("Levels", 4, 2, 64)},
                   [](const TIEBitmap& s, const TKOpValues& v, double) {
                     return IEFxOtherColor(s, TIEOtherColor(I(v, 0)), I(v, 1));
                   }));
  t.push_back(Page("othereffects", peOtherEffects, "Other effects",
                   {Choice("Effect", 0, {"Flip horizontal", "Flip vertical", "Emboss", "Noise"}),
                    Int("Amount", 20, 0, 100)},
                   [](const TIEBitmap& s, const TKOpValues& v, double) {
                     return IEFxOtherEffect(s, TIEOtherEffect(I(v, 0)), I(v, 1));
                   }));
  // A stable sort groups entries by Page while keeping the insertion order among equal pages.
  // TKPageOperation returns the first entry of a page.
  std::stable_sort(t.begin(), t.end(),
                   [](const TKOperation& a, const TKOperation& b) { return a.Page < b.Page; });
  return t;
}

// Splits on every comma and keeps empty pieces. An empty string gives one empty piece, and "1,,2"
// gives three pieces.
std::vector<std::string> SplitArgs(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Empty text is refused up front, because strtol would read it as 0 without error.
bool ParseInt(const std::string& s, double& v) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long r = std::strtol(s.c_str(), &end, 10);
  // Refuses trailing characters, overflow of long (ERANGE) and values that fit in long but not in
  // int. strtol still skips leading whitespace.
  if (*end != '\0' || errno != 0 || r < INT_MIN || r > INT_MAX) return false;
  v = double(r);
  return true;
}

// Numbers are written with a decimal point whatever the locale.
bool ParseDouble(const std::string& s, double& v) {
  const char* b = s.c_str();
  const char* e = b + s.size();
  // from_chars does not take a leading '+', so one is skipped here. The b == e test below then
  // refuses both "" and a lone "+".
  if (b != e && *b == '+') ++b;
  double r = 0;
  const auto [end, ec] = std::from_chars(b, e, r);
  // from_chars accepts "inf" and "nan", so values that are not finite are refused separately.
  if (b == e || ec != std::errc() || end != e || !std::isfinite(r)) return false;
  v = r;
  return true;
}

bool ParseBool(const std::string& s, double& v) {
  // Matching is case-sensitive, so "True" is refused.
  if (s == "1" || s == "true" || s == "yes") return v = 1, true;
  if (s == "0" || s == "false" || s == "no") return v = 0, true;
  return false;
}

// Gives the shortest text that reads back to the same double, such as "0.035" or "2147483647", and
// gives "?" only if the buffer were too small.
std::string Number(double v) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

// "must be ..." of a range; ranges without an upper end are given by their lower end.
std::string RangeText(const TKOpArg& a) {
  // Open ranges are worded from their minimum: Crop's W gives "positive" and its X gives "at least
  // 0".
  if (a.Max < kNoMax) return "between " + Number(a.Min) + " and " + Number(a.Max);
  if (a.Min == 1) return "positive";
  return "at least " + Number(a.Min);
}

// Parses and checks the given values over the defaults; an empty result means success.
std::string ParseValues(const TKOperation& op, const std::vector<std::string>& args,
                        TKOpValues& v) {
  // The rules are tested in order and the first one that fails supplies the message. An operation
  // whose arguments are all required, such as crop, needs exactly that many.
  const size_t required =
      size_t(std::count_if(op.Args.begin(), op.Args.end(), [](auto& a) { return a.Required; }));
  // A trailing colon counts as one empty argument, so "negative:" also ends up here.
  if (op.Args.empty() && !args.empty()) return "takes no arguments";
  if (required == op.Args.size() && args.size() != required) {
    std::string names;
    for (const auto& a : op.Args) names += (names.empty() ? "" : ",") + a.Name;
    return "expects " + names;
  }
  // When only some arguments are required, up to the full count may be given and any that are left
  // out keep their defaults.
  if (args.size() > op.Args.size())
    return "expects at most " + std::to_string(op.Args.size()) + " arguments";
  if (args.size() < required) return "expects at least " + std::to_string(required) + " arguments";
  // Defaults are filled first so that the values of omitted trailing arguments are already in
  // place.
  v = TKDefaults(op);
  for (size_t i = 0; i < args.size(); ++i) {
    const TKOpArg& a = op.Args[i];
    switch (a.Kind) {
    case TKArgKind::Double:
      if (!ParseDouble(args[i], v[i])) return a.Name + " is not a number";
      break;
    case TKArgKind::Bool:
      if (!ParseBool(args[i], v[i])) return a.Name + " is not 0 or 1";
      break;
    default:
      // Int and Choice arguments are both parsed as integers.
      if (!ParseInt(args[i], v[i])) return a.Name + " is not an integer";
    }
    // Applies to every kind. For a Choice it enforces 0..n-1, and a Double such as Gamma may be
    // exactly its Min.
    if (v[i] < a.Min || v[i] > a.Max) return a.Name + " must be " + RangeText(a);
  }
  return {};
}

} // namespace

// Built once on first use, and the static initialisation is thread-safe. The returned pointers
// into it stay valid for the whole program.
const std::vector<TKOperation>& TKOperations() {
  static const std::vector<TKOperation> table = MakeOperations();
  return table;
}

const TKOperation* TKFindOperation(std::string_view Name) {
  std::string n(Name);
  // Table names are lower case, so any capitalisation of the name matches, such as "Negative".
  for (auto& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& op : TKOperations())
    if (op.Name == n) return &op;
  return nullptr;
}

// peAll stands for every page rather than one effect, so it never names an entry.
const TKOperation* TKPageOperation(TPreviewEffect Page) {
  if (Page == peAll) return nullptr;
  for (const auto& op : TKOperations())
    if (op.Page == Page) return &op;
  return nullptr;
}

// One value per argument in declaration order; these are the positions the Run and Make lambdas
// index.
TKOpValues TKDefaults(const TKOperation& Op) {
  TKOpValues v;
  for (const auto& a : Op.Args) v.push_back(a.Default);
  return v;
}

std::string TKOperationsUsage() {
  std::string out;
  for (const auto& op : TKOperations()) {
    std::string head = "  " + op.Name;
    // Pads the name to column 26, or uses one space when "  "+name is already 26 or longer. For
    // "crop" the head is 6 characters, so 20 spaces follow.
    head += std::string(head.size() < 26 ? 26 - head.size() : 1, ' ');
    out += head + op.Caption + "\n";
    std::string line;
    for (size_t i = 0; i < op.Args.size(); ++i) {
      const TKOpArg& a = op.Args[i];
      std::string item = a.Name;
      if (!a.Required) item += "=" + Number(a.Default);
      if (a.Kind == TKArgKind::Choice) {
        std::string c;
        for (size_t k = 0; k < a.Choices.size(); ++k)
          c += (k ? ", " : "") + std::to_string(k) + " " + a.Choices[k];
        item += " (" + c + ")";
      } else if (a.Kind == TKArgKind::Bool) {
        item += " (0 or 1)";
      } else if (a.Max >= kNoMax) {
        item += " (" + RangeText(a) + ")";
      } else {
        item += " (" + Number(a.Min) + ".." + Number(a.Max) + ")";
      }
      if (i + 1 < op.Args.size()) item += ",";
      // Wraps a new item onto the next line when it would pass column 100 after the 26-column
      // indent. An item that is too long on its own still gets a line of its own.
      if (!line.empty() && 26 + line.size() + 1 + item.size() > 100) {
        out += std::string(26, ' ') + line + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + item;
    }
    if (!line.empty()) out += std::string(26, ' ') + line + "\n";
  }
  return out;
}

// Runs an Image-menu command with all its defaults. This works only for entries without required
// arguments, since a required argument's default is just its minimum.
void TKRunMenuOperation(TImageProc& Proc, std::string_view Name) {
  const TKOperation* op = TKFindOperation(Name);
  // Preview pages have no Run and are refused here like unknown names.
  if (!op || !op->Run) throw std::logic_error("no Image-menu operation " + std::string(Name));
  op->Run(Proc, TKDefaults(*op));
}

namespace {

// The operation and its values of NAME[:ARG,...]; null with the message in Error when bad.
const TKOperation* ParseRequest(const std::string& Request, TKOpValues& V, std::string& Error) {
  // Without a colon the whole request is the name and there are no arguments.
  const size_t colon = Request.find(':');
  const TKOperation* op = TKFindOperation(Request.substr(0, colon));
  if (!op) {
    Error = "Unknown operation: " + Request;
    return nullptr;
  }
  std::vector<std::string> args;
  if (colon != std::string::npos) args = SplitArgs(Request.substr(colon + 1));
  // On failure the message quotes the whole request, including its arguments.
  if (std::string why = ParseValues(*op, args, V); !why.empty()) {
    Error = "Operation \"" + Request + "\": " + why;
    return nullptr;
  }
  return op;
}

} // namespace

// Parses and checks the request without needing an image, so errors that depend on the image, such
// as a crop outside it, surface only when it runs.
bool TKCheckOperation(const std::string& Request, std::string& Error) {
  TKOpValues v;
  return ParseRequest(Request, v, Error) != nullptr;
}

bool TKRunOperation(TIEBitmap& Bitmap, const std::string& Request, std::string& Error) {
  TKOpValues v;
  const TKOperation* op = ParseRequest(Request, v, Error);
  if (!op) return false;

  try {
    // The viewer is declared before the processor, so the processor is destroyed first and never
    // outlives the viewer it is attached to. A TIEBasicView also lets the crop entry's
    // dynamic_cast succeed.
    TIEBasicView view(&Bitmap);
    // Without an owner AutoUndo starts off, so no undo copies are written.
    TImageProc proc(false); // no undo copies in the converter
    proc.SetAttachedView(&view);
    if (op->Run) {
      op->Run(proc, v);
    } else {
      // Page effects bypass TImageProc's frame, so the image check and the conversion to ie24RGB
      // that the preview dialog would supply are done here. Make runs at full scale 1.0.
      proc.CheckHaveValidBitmap();
      if (Bitmap.PixelFormat() != ie24RGB) Bitmap.ConvertToPixelFormat(ie24RGB);
      const std::unique_ptr<TIEBitmap> result = op->Make(Bitmap, v, 1.0);
      Bitmap.AssignEx(result.get(), false);
    }
  } catch (const EArgument& e) {
    Error = "Operation \"" + Request + "\": " + e.what();
    return false;
  } catch (const std::exception& e) {
    Error = e.what();
    return false;
  }
  return true;
}
