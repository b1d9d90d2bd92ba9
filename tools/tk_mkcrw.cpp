// tk-mkcrw: writes a synthetic CIFF heap (see tkfixtures.h).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/tkfixtures.h"

// Accepts two decimal integers joined by 'x', each from 0 to 65535, with nothing after them. For
// example, "160x120" sets 160 and 120, while "160x120px" or "-1x5" return false and leave both
// outputs untouched.
static bool Pair(const char* s, int& a, int& b) {
  char* end = nullptr;
  long x = std::strtol(s, &end, 10);
  if (*end != 'x') return false;
  long y = std::strtol(end + 1, &end, 10);
  if (*end || x < 0 || y < 0 || x > 65535 || y > 65535) return false;
  a = int(x);
  b = int(y);
  return true;
}

int main(int argc, char** argv) {
  tkfix::TKCRWOptions o;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the option as its value. If none is left, the program exits with
    // status 2 at once instead of going through the ok check.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tk-mkcrw: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    bool ok = true;
    if (a == "--help" || a == "-h") {
      std::puts(
          "usage: tk-mkcrw OUTPUT [--thumb WxH] [--preview WxH] [--mm] [--padding N] [--loop]\n"
          "  --thumb, --preview  JPEG records (defaults 160x120 and 2048x1360; 0x0 for none)\n"
          "  --mm                big-endian heap\n"
          "  --padding N         N extra in-entry records in the root heap\n"
          "  --loop              sub-heaps that point back at their enclosing heap");
      return 0;
    } else if (a == "--thumb")
      ok = Pair(next(), o.ThumbWidth, o.ThumbHeight);
    else if (a == "--preview")
      ok = Pair(next(), o.PreviewWidth, o.PreviewHeight);
    else if (a == "--mm")
      o.BigEndian = true;
    else if (a == "--padding")
      o.PaddingEntries = std::atoi(next());
    else if (a == "--loop")
      o.LoopSubHeap = true;
    else if (!a.empty() && a[0] != '-' && out.empty())
      out = a;
    else
      ok = false;
    // Status 2 means a bad command line; status 1 is kept for a failed write.
    if (!ok) {
      std::fprintf(stderr, "tk-mkcrw: bad argument \"%s\"\n", a.c_str());
      return 2;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: tk-mkcrw OUTPUT [options]; --help for more\n");
    return 2;
  }
  // TKWriteFile reports failure if opening, writing or closing the file fails.
  if (!tkfix::TKWriteFile(out, tkfix::TKMakeCRW(o))) {
    std::fprintf(stderr, "tk-mkcrw: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
