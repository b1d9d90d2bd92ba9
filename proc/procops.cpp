// The converter's --op runner: NAME[:ARG,...] with the Image menu's arguments as defaults.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "proc/imageproc.h"
#include "proc/procops.h"

namespace {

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

bool ParseInt(const std::string& s, int& v) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long r = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || r < -2147483647L - 1 || r > 2147483647L) return false;
  v = int(r);
  return true;
}

bool ParseDouble(const std::string& s, double& v) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double r = std::strtod(s.c_str(), &end);
  if (*end != '\0' || errno != 0 || r != r) return false;
  v = r;
  return true;
}

bool ParseBool(const std::string& s, bool& v) {
  if (s == "1" || s == "true" || s == "yes") return v = true, true;
  if (s == "0" || s == "false" || s == "no") return v = false, true;
  return false;
}

} // namespace

bool TKRunOperation(TIEBitmap& Bitmap, const std::string& Spec, std::string& Error) {
  const size_t colon = Spec.find(':');
  std::string name = Spec.substr(0, colon);
  for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> args;
  if (colon != std::string::npos) args = SplitArgs(Spec.substr(colon + 1));

  auto bad = [&](const std::string& why) {
    Error = "Operation \"" + Spec + "\": " + why;
    return false;
  };
  auto tooMany = [&](size_t n) { return args.size() > n; };

  try {
    TIEBasicView view(&Bitmap);
    TImageProc proc(false); // no undo copies in the converter
    proc.SetAttachedView(&view);

    if (name == "adjustgainoffset" || name == "histautoequalize" ||
        name == "whitebalance_autowhite" || name == "whitebalance_grayworld" ||
        name == "negative") {
      if (!args.empty()) return bad("takes no arguments");
      if (name == "adjustgainoffset") proc.AdjustGainOffset();
      if (name == "histautoequalize") proc.HistAutoEqualize();
      if (name == "whitebalance_autowhite") proc.WhiteBalance_AutoWhite();
      if (name == "whitebalance_grayworld") proc.WhiteBalance_GrayWorld();
      if (name == "negative") proc.Negative();
    } else if (name == "autoimageenhance1") {
      int v[4] = {60, 20, 25, 2};
      if (tooMany(4)) return bad("expects at most 4 arguments");
      for (size_t i = 0; i < args.size(); ++i)
        if (!ParseInt(args[i], v[i]))
          return bad("argument " + std::to_string(i + 1) + " is not an integer");
      proc.AutoImageEnhance1(v[0], v[1], v[2], v[3]);
    } else if (name == "autoimageenhance2") {
      int count = 3, curve = 2, high = 200;
      double variance = 1.8;
      bool lum = true;
      if (tooMany(5)) return bad("expects at most 5 arguments");
      if (args.size() > 0 && !ParseInt(args[0], count)) return bad("ScaleCount is not an integer");
      if (args.size() > 1 && !ParseInt(args[1], curve)) return bad("ScaleCurve is not an integer");
      if (args.size() > 2 && !ParseDouble(args[2], variance))
        return bad("Variance is not a number");
      if (args.size() > 3 && !ParseInt(args[3], high)) return bad("ScaleHigh is not an integer");
      if (args.size() > 4 && !ParseBool(args[4], lum)) return bad("Luminance is not 0 or 1");
      proc.AutoImageEnhance2(count, curve, variance, high, lum);
    } else if (name == "autoimageenhance3") {
      double gamma = 0.35;
      int sat = 80;
      if (tooMany(2)) return bad("expects at most 2 arguments");
      if (args.size() > 0 && !ParseDouble(args[0], gamma)) return bad("Gamma is not a number");
      if (args.size() > 1 && !ParseInt(args[1], sat)) return bad("Saturation is not an integer");
      proc.AutoImageEnhance3(gamma, sat);
    } else if (name == "autosharp") {
      int intensity = 68;
      double rate = 0.035;
      if (tooMany(2)) return bad("expects at most 2 arguments");
      if (args.size() > 0 && !ParseInt(args[0], intensity))
        return bad("Intensity is not an integer");
      if (args.size() > 1 && !ParseDouble(args[1], rate)) return bad("Rate is not a number");
      proc.AutoSharp(intensity, rate);
    } else if (name == "crop") {
      int v[4];
      if (args.size() != 4) return bad("expects X,Y,W,H");
      for (size_t i = 0; i < 4; ++i)
        if (!ParseInt(args[i], v[i]))
          return bad("argument " + std::to_string(i + 1) + " is not an integer");
      if (v[2] <= 0 || v[3] <= 0) return bad("width and height must be positive");
      const int64_t x2 = int64_t(v[0]) + v[2] - 1, y2 = int64_t(v[1]) + v[3] - 1;
      if (v[0] < 0 || v[1] < 0 || v[0] >= Bitmap.Width() || v[1] >= Bitmap.Height())
        return bad("the rectangle starts outside the image");
      view.SelectRect(v[0], v[1], int(std::min<int64_t>(x2, Bitmap.Width() - 1)),
                      int(std::min<int64_t>(y2, Bitmap.Height() - 1)));
      proc.CropSel(false);
    } else {
      Error = "Unknown operation: " + Spec;
      return false;
    }
  } catch (const std::exception& e) {
    Error = e.what();
    return false;
  }
  return true;
}
