// tk-mkdng: writes a synthetic DNG (see tkfixtures.h) for the tests and the main command.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/tkfixtures.h"

static void Usage() {
  std::puts("usage: tk-mkdng OUTPUT [--size WxH] [--preview WxH] [--thumb WxH] [--make TEXT]\n"
            "                [--model TEXT] [--orientation N] [--date \"YYYY:MM:DD hh:mm:ss\"]\n"
            "                [--exposure N/D] [--iso N] [--cut]\n"
            "  --size     sensor size (default 600x400)\n"
            "  --preview  embedded JPEG preview in IFD0 (default none; 0x0 for none)\n"
            "  --thumb    EXIF thumbnail in IFD1 (default 160x120; 0x0 for none)\n"
            "  --cut      end the file a few bytes into the sensor data");
}

// The same parser as tk-mkcrw's, with the separator as a parameter so that "--exposure 1/250" can
// use '/'. For example, "600x400" with 'x' sets 600 and 400; trailing text or values outside
// 0..65535 make it return false.
static bool Pair(const char* s, int& a, int& b, char sep) {
  char* end = nullptr;
  long x = std::strtol(s, &end, 10);
  if (*end != sep) return false;
  long y = std::strtol(end + 1, &end, 10);
  if (*end || x < 0 || y < 0 || x > 65535 || y > 65535) return false;
  a = int(x);
  b = int(y);
  return true;
}

int main(int argc, char** argv) {
  tkfix::TKDNGOptions o;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the option as its value. If none is left, the program exits with
    // status 2 directly.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tk-mkdng: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    bool ok = true;
    if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else if (a == "--size")
      ok = Pair(next(), o.Width, o.Height, 'x');
    else if (a == "--preview")
      ok = Pair(next(), o.PreviewWidth, o.PreviewHeight, 'x');
    else if (a == "--thumb")
      ok = Pair(next(), o.ThumbWidth, o.ThumbHeight, 'x');
    else if (a == "--make")
      o.Make = next();
    else if (a == "--model")
      o.Model = next();
    else if (a == "--orientation")
      o.Orientation = std::atoi(next());
    else if (a == "--date")
      o.DateTime = next();
    else if (a == "--iso")
      o.ISO = std::atoi(next());
    else if (a == "--exposure") {
      int n, d;
      // A zero denominator is rejected along with a malformed pair, so "1/0" is a bad argument.
      ok = Pair(next(), n, d, '/') && d > 0;
      o.ExposureNum = uint32_t(n);
      o.ExposureDen = uint32_t(d);
    } else if (a == "--cut")
      o.CutSensorData = true;
    else if (!a.empty() && a[0] != '-' && out.empty())
      out = a;
    else
      ok = false;
    if (!ok) {
      std::fprintf(stderr, "tk-mkdng: bad argument \"%s\"\n", a.c_str());
      return 2;
    }
  }
  // TKMakeDNG rounds both sizes down to even numbers and throws on zero. A width or height below 2
  // is therefore refused here: "--size 1x400" would become 0 wide, while 601x401 quietly becomes
  // 600x400.
  if (out.empty() || o.Width < 2 || o.Height < 2) {
    Usage();
    return 2;
  }
  // The whole file is built in memory first; TKMakeDNG can still throw on a bad size, but the
  // check above keeps that from happening.
  if (!tkfix::TKWriteFile(out, tkfix::TKMakeDNG(o))) {
    std::fprintf(stderr, "tk-mkdng: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
