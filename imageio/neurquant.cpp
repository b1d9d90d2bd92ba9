/*
 * Builds a palette of at most n colours for a bitmap and maps colours to indices in it. The
 * constructor chooses one strategy and records it in fKind: the source palette for 8-bit paletted
 * images, a gray ramp for colourless images, the exact colour list when the image holds at most n
 * distinct colours, and otherwise either a NeuQuant network (TQState::NeuLearn, then
 * NeuUnbiasAndIndex) or a variance-driven box split of a 5-bit-per-channel histogram. GetRGBIndex
 * and GetRGBIndexRow switch on fKind, so they need the state that the constructor built for that
 * kind. IEQuantizeToPalette runs the whole path from the palette to the index rows.
 */
#include "imageio/neurquant.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "imageio/conv1bit.h"
#include "imageio/iebitmap.h"

namespace {

// Round half to even.
inline double RoundEven(double v) {
  // nearbyint follows the current rounding mode, so halves go to even only under the default mode:
  // 2.5 gives 2 and 3.5 gives 4.
  return std::nearbyint(v);
}

// Packs a colour into 24 bits as red, green, blue bytes; for example (r 1, g 2, b 3) gives
// 0x010203.
inline uint32_t Key(TRGB c) {
  return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b;
}

// True when every pixel (or palette entry) has equal red, green and blue; true for formats
// without colour.
bool IsGrayScale(const TIEBitmap& bmp) {
  const int w = bmp.Width(), h = bmp.Height();
  switch (bmp.PixelFormat()) {
  case ie24RGB:
    for (int y = 0; y < h; ++y) {
      const TRGB* p = reinterpret_cast<const TRGB*>(bmp.GetScanLine(y));
      for (int x = 0; x < w; ++x)
        if (p[x].r != p[x].g || p[x].g != p[x].b) return false;
    }
    return true;
  case ie48RGB:
    for (int y = 0; y < h; ++y) {
      const uint8_t* p = bmp.GetScanLine(y);
      for (int x = 0; x < w; ++x) {
        uint16_t c[3];
        // The copy through memcpy lets the three 16-bit samples be read at any alignment.
        std::memcpy(c, p + size_t(x) * 6, 6);
        if (c[0] != c[1] || c[1] != c[2]) return false;
      }
    }
    return true;
  // Only the first three bytes of each 4-byte pixel are compared; the fourth is ignored.
  case ie32RGB:
    for (int y = 0; y < h; ++y) {
      const uint8_t* p = bmp.GetScanLine(y);
      for (int x = 0; x < w; ++x)
        if (p[4 * x] != p[4 * x + 1] || p[4 * x + 1] != p[4 * x + 2]) return false;
    }
    return true;
  // Paletted images are judged by their palette entries, including entries no pixel uses.
  case ie8p:
    for (int i = 0; i < bmp.PaletteLength(); ++i) {
      const TRGB c = bmp.GetPalette(i);
      if (c.r != c.g || c.g != c.b) return false;
    }
    return true;
  // Other formats count as gray, which sends them to the gray ramp in the constructor.
  default:
    return true;
  }
}

} // namespace

// ---- Exact colour list
// ---------------------------------------------------------------------------

struct TIEQuantizer::TExactColors {
  // Order of first insertion; a colour's position here is its palette index.
  std::vector<TRGB> Colors;
  // Open-addressing table: key + 1 (0 = empty) and position in Colors.
  std::vector<uint32_t> Keys;
  // Positions are stored as 16 bits.
  std::vector<uint16_t> Index;
  uint32_t Mask = 0;

  // The table size is a power of two, at least 1024 and at least 4n (n 256 gives 1024, n 300 gives
  // 2048). At most n colours are added, so at least three quarters of the slots stay empty and
  // every probe chain ends.
  explicit TExactColors(int n) {
    size_t size = 1024;
    while (size < size_t(n) * 4) size <<= 1;
    Keys.assign(size, 0);
    Index.assign(size, 0);
    Mask = uint32_t(size - 1);
  }
  // Multiplicative hash; Mask keeps the low bits of the shifted product.
  static uint32_t Hash(uint32_t k) { return (k * 2654435761u) >> 8; }
  // Position of the colour, or -1.
  int Find(uint32_t k) const {
    for (uint32_t s = Hash(k) & Mask;; s = (s + 1) & Mask) {
      if (Keys[s] == 0) return -1;
      if (Keys[s] == k + 1) return Index[s];
    }
  }
  // No duplicate check is made, so callers must Find the key first.
  void Add(uint32_t k, TRGB c) {
    uint32_t s = Hash(k) & Mask;
    while (Keys[s] != 0) s = (s + 1) & Mask;
    Keys[s] = k + 1;
    Index[s] = uint16_t(Colors.size());
    Colors.push_back(c);
  }
};

// ---- Palette builders
// ----------------------------------------------------------------------------

struct TIEQuantizer::TQState {
  // NeuQuant network: blue, green, red, original index per neuron.
  std::vector<int32_t> Net; // 4 values per neuron
  // NetSize is both the neuron count and the palette size. During learning the colours in Net are
  // scaled by 16; after NeuUnbiasAndIndex they are 0..255 and sorted by green.
  int NetSize = 0;
  // NetIndex[g] is the sorted position where NeuSearch starts for green value g.
  int NetIndex[256] = {};
  // Box split: cell (r, g, b levels 0..31) to palette index.
  std::vector<uint8_t> BoxMap;

  // ---- NeuQuant ----
  void NeuLearn(const TIEBitmap& img, int f);
  int NeuContest(int b, int g, int r);
  void NeuUnbiasAndIndex();
  int NeuSearch(int b, int g, int r) const;
  // Only needed while learning; the constructor clears them afterwards.
  std::vector<int32_t> Bias, Freq;

  // ---- Box split ----
  void BoxSplit(const TIEBitmap& img, int n, TRGB* palette);
};

// With an explicit quality, 100 gives 1 and 0 gives 30; 50 gives trunc(14.5) + 1 = 15. Without
// one, the factor grows with pixel count: 150000 pixels give 13 + 2 = 15, and it reaches the cap
// of 30 from about 321000 pixels.
int TIEQuantizer::SamplingFactor(int64_t Pixels, int Quality) {
  if (Quality != -1) {
    const int q = std::clamp(Quality, 0, 100);
    return int(std::trunc((100 - q) / 100.0 * 29)) + 1;
  }
  if (Pixels < 2000) return 1;
  const double f = RoundEven(double(Pixels - 2000) * 13 / 148000 + 2);
  return int(std::clamp(f, 1.0, 30.0));
}

// Trains the network on every f-th pixel of a 24-bit image. Each sample pulls the winning neuron,
// and its neighbours by index, towards the sample colour. The learning rate and the neighbourhood
// radius shrink in 100 steps.
void TIEQuantizer::TQState::NeuLearn(const TIEBitmap& img, int f) {
  const int N = NetSize;
  Net.assign(size_t(N) * 4, 0);
  Bias.assign(size_t(N), 0);
  Freq.assign(size_t(N), 0);
  for (int i = 0; i < N; ++i) {
    // Neurons start evenly spaced along the gray diagonal in the scaled range.
    const int v = i * 4096 / N;
    Net[size_t(i) * 4] = Net[size_t(i) * 4 + 1] = Net[size_t(i) * 4 + 2] = v;
    Freq[size_t(i)] = 65536 / N;
  }
  const int w = img.Width();
  const int64_t npix = int64_t(w) * img.Height();
  const int64_t L = npix * 3;
  // The number of samples is the pixel count divided by f.
  const int64_t samples = L / (3 * int64_t(f));
  // Decay happens every delta samples, so about 100 times over the run.
  const int64_t delta = std::max<int64_t>(samples / 100, 1);
  // Larger sampling factors decay alpha more slowly; f 1 removes 1/30 of alpha per step.
  const int alphadec = 30 + (f - 1) / 3;
  int alpha = 1024;
  // Radius is kept times 64; it is active only while radius / 64 is at least 2, which needs at
  // least 16 neurons at the start.
  int radius = (N / 8) * 64;
  int rad = 0;
  std::vector<int64_t> radpower(size_t(std::max(N / 8, 1)) + 1, 0);
  // radpower[i] = alpha * (rad² - i²) * 256 / rad²; with rad 4 and alpha 1024, i 0 gives 262144
  // and i 2 gives 196608.
  auto setRad = [&] {
    rad = radius >= 128 ? radius / 64 : 0;
    for (int i = 0; i < rad; ++i)
      radpower[size_t(i)] =
          int64_t(alpha) * (((int64_t(rad) * rad - int64_t(i) * i) * 256) / (int64_t(rad) * rad));
  };
  setRad();
  int64_t step;
  // Picks the first of these primes that does not divide three times the pixel count, used as the
  // stride through the pixels.
  if (L % 499 != 0)
    step = 499;
  else if (L % 491 != 0)
    step = 491;
  else if (L % 487 != 0)
    step = 487;
  else
    step = 503;
  step %= npix; // a step of a whole image (or more) wraps at once

  int64_t pos = 0;
  int lastRow = -1;
  const TRGB* row = nullptr;
  for (int64_t i = 0; i < samples;) {
    const int y = int(pos / w), x = int(pos % w);
    if (y != lastRow) {
      row = reinterpret_cast<const TRGB*>(img.GetScanLine(y));
      lastRow = y;
    }
    // Samples are scaled by 16 to match the neuron values.
    const int b = row[x].b << 4, g = row[x].g << 4, r = row[x].r << 4;
    const int j = NeuContest(b, g, r);
    int32_t* n = &Net[size_t(j) * 4];
    // alpha 1024 moves the winner fully onto the sample; smaller alpha moves it a fraction alpha /
    // 1024 of the way.
    n[0] -= (n[0] - b) * alpha / 1024;
    n[1] -= (n[1] - g) * alpha / 1024;
    n[2] -= (n[2] - r) * alpha / 1024;
    if (rad > 0) {
      // Neighbours strictly within rad positions of the winner are updated, nearest first, using
      // radpower[1], [2], ...
      const int lo = std::max(j - rad, -1), hi = std::min(j + rad, N);
      int jj = j + 1, k = j - 1, m = 1;
      while (jj < hi || k > lo) {
        const int64_t a = radpower[size_t(m++)];
        if (jj < hi) {
          int32_t* p = &Net[size_t(jj) * 4];
          // 262144 is 1024 (alpha scale) times 256 (radpower scale), so a factor of 262144 moves a
          // neuron fully onto the sample.
          p[0] -= int32_t(a * (p[0] - b) / 262144);
          p[1] -= int32_t(a * (p[1] - g) / 262144);
          p[2] -= int32_t(a * (p[2] - r) / 262144);
          ++jj;
        }
        if (k > lo) {
          int32_t* p = &Net[size_t(k) * 4];
          p[0] -= int32_t(a * (p[0] - b) / 262144);
          p[1] -= int32_t(a * (p[1] - g) / 262144);
          p[2] -= int32_t(a * (p[2] - r) / 262144);
          --k;
        }
      }
    }
    pos += step;
    // The position wraps around the image, so sampling continues past the end.
    if (pos >= npix) pos -= npix;
    ++i;
    if (i % delta == 0) {
      alpha -= alpha / alphadec;
      radius -= radius / 30;
      setRad();
    }
  }
}

// Returns the neuron with the smallest L1 distance minus its bias, which favours rarely winning
// neurons. The neuron nearest by plain distance gets more frequency and less bias.
int TIEQuantizer::TQState::NeuContest(int b, int g, int r) {
  int bestd = 0x7FFFFFFF, bestbiasd = 0x7FFFFFFF, bestpos = -1, bestbiaspos = -1;
  const int N = NetSize;
  int32_t* net = Net.data();
  int32_t* bias = Bias.data();
  int32_t* freq = Freq.data();
  for (int i = 0; i < N; ++i) {
    const int32_t* n = net + size_t(i) * 4;
    const int dist = std::abs(n[0] - b) + std::abs(n[1] - g) + std::abs(n[2] - r);
    if (dist < bestd) {
      bestd = dist;
      bestpos = i;
    }
    // The bias is read as an unsigned number before the shift.
    const int biasdist = dist - int(uint32_t(bias[i]) >> 12);
    if (biasdist < bestbiasd) {
      bestbiasd = biasdist;
      bestbiaspos = i;
    }
    // Each call decays every neuron's frequency by 1/1024 and adds the removed amount, scaled by
    // 1024, to its bias.
    const int betafreq = freq[i] >> 10;
    freq[i] -= betafreq;
    bias[i] += betafreq << 10;
  }
  freq[bestpos] += 64;
  bias[bestpos] -= 65536;
  return bestbiaspos;
}

// Converts the scaled values back to 0..255, stores each neuron's pre-sort index, sorts neurons by
// green and builds NetIndex for NeuSearch.
void TIEQuantizer::TQState::NeuUnbiasAndIndex() {
  const int N = NetSize;
  for (int i = 0; i < N; ++i) {
    int32_t* n = &Net[size_t(i) * 4];
    // Adding 8 before dividing by 16 rounds to nearest; the result is capped at 255.
    for (int j = 0; j < 3; ++j) n[j] = std::min((n[j] + 8) / 16, 255);
    n[3] = i;
  }
  // Sort by green (selection sort) and index the starting neuron of each green value.
  int previouscol = 0, startpos = 0;
  for (int i = 0; i < N; ++i) {
    int32_t* p = &Net[size_t(i) * 4];
    int smallpos = i, smallval = p[1];
    for (int j = i + 1; j < N; ++j) {
      const int32_t* q = &Net[size_t(j) * 4];
      if (q[1] < smallval) {
        smallpos = j;
        smallval = q[1];
      }
    }
    if (i != smallpos) {
      int32_t* q = &Net[size_t(smallpos) * 4];
      for (int j = 0; j < 4; ++j) std::swap(p[j], q[j]);
    }
    // For sorted greens [10, 10, 12], NetIndex[0..9] = 0, NetIndex[10] = (0 + 2) >> 1 = 1 (the
    // middle of the run), NetIndex[11] = 2, and the final step sets NetIndex[12..255] = 2.
    if (smallval != previouscol) {
      NetIndex[previouscol] = (startpos + i) >> 1;
      for (int j = previouscol + 1; j < smallval; ++j) NetIndex[j] = i;
      previouscol = smallval;
      startpos = i;
    }
  }
  const int maxnetpos = N - 1;
  // Closes the last run; greens above it start at the last neuron.
  NetIndex[previouscol] = (startpos + maxnetpos) >> 1;
  for (int j = previouscol + 1; j < 256; ++j) NetIndex[j] = maxnetpos;
}

// Searches outward in both directions from NetIndex[g] for the smallest L1 distance and returns
// the neuron's pre-sort index, which is its palette entry.
int TIEQuantizer::TQState::NeuSearch(int b, int g, int r) const {
  const int N = NetSize;
  // 1000 exceeds the largest possible distance of 765, so the first neuron examined always becomes
  // the best.
  int bestd = 1000, best = -1;
  int i = NetIndex[g], j = i - 1;
  const int32_t* net = Net.data();
  while (i < N || j >= 0) {
    if (i < N) {
      const int32_t* p = net + size_t(i) * 4;
      int dist = p[1] - g;
      // The neurons are sorted by green, so once the green difference alone reaches bestd, no
      // neuron further in this direction can be closer.
      if (dist >= bestd)
        i = N;
      else {
        ++i;
        if (dist < 0) dist = -dist;
        dist += std::abs(p[0] - b);
        if (dist < bestd) {
          dist += std::abs(p[2] - r);
          if (dist < bestd) {
            bestd = dist;
            best = p[3];
          }
        }
      }
    }
    if (j >= 0) {
      const int32_t* p = net + size_t(j) * 4;
      int dist = g - p[1];
      if (dist >= bestd)
        j = -1;
      else {
        --j;
        if (dist < 0) dist = -dist;
        dist += std::abs(p[0] - b);
        if (dist < bestd) {
          dist += std::abs(p[2] - r);
          if (dist < bestd) {
            bestd = dist;
            best = p[3];
          }
        }
      }
    }
  }
  // Falls back to entry 0 when no neuron was examined.
  return best < 0 ? 0 : best;
}

// ---- Box split ----

namespace {

// An axis-aligned box of 5-bit levels with its pixel count, its per-axis means in levels and its
// variance.
struct TBox {
  int lo[3], hi[3];             // level ranges [lo, hi) for red, green, blue
  std::vector<int64_t> hist[3]; // marginal histograms, 32 levels each
  int64_t count = 0;
  double mean[3] = {0, 0, 0};
  double variance = 0;
};

// Hist is indexed [r][g][b] (32 levels each).
inline int64_t Cell(const std::vector<uint32_t>& hist, int r, int g, int b) {
  return hist[(size_t(r) << 10) | (size_t(g) << 5) | size_t(b)];
}

// variance is the box's summed squared deviation over all three axes, divided by the image's pixel
// count rather than the box's.
void ComputeStats(TBox& bx, double totalPixels) {
  double var = 0;
  for (int a = 0; a < 3; ++a) {
    double s1 = 0, s2 = 0;
    for (int l = bx.lo[a]; l < bx.hi[a]; ++l) {
      s1 += double(l) * double(bx.hist[a][size_t(l)]);
      s2 += double(l) * l * double(bx.hist[a][size_t(l)]);
    }
    const double m = bx.count > 0 ? s1 / double(bx.count) : 0;
    bx.mean[a] = m;
    // s2 - m²·count equals the sum over levels of h·(l - m)².
    var += s2 - m * m * double(bx.count);
  }
  bx.variance = totalPixels > 0 ? var / totalPixels : 0;
}

// Recomputes the marginals and count of a box from the histogram cells within its ranges, then
// shrinks the ranges to levels that hold pixels. False when the box is empty.
bool Rebuild(TBox& bx, const std::vector<uint32_t>& hist, double totalPixels) {
  // The marginals are rebuilt from the 3-D cells, so they cover only pixels inside all three
  // ranges.
  for (auto& h : bx.hist) h.assign(32, 0);
  int64_t count = 0;
  for (int r = bx.lo[0]; r < bx.hi[0]; ++r)
    for (int g = bx.lo[1]; g < bx.hi[1]; ++g)
      for (int b = bx.lo[2]; b < bx.hi[2]; ++b) {
        const int64_t c = Cell(hist, r, g, b);
        if (c == 0) continue;
        bx.hist[0][size_t(r)] += c;
        bx.hist[1][size_t(g)] += c;
        bx.hist[2][size_t(b)] += c;
        count += c;
      }
  bx.count = count;
  if (count == 0) return false;
  // With count > 0, every axis has a non-empty level, so both loops stop inside the range.
  for (int a = 0; a < 3; ++a) {
    while (bx.hist[a][size_t(bx.lo[a])] == 0) ++bx.lo[a];
    while (bx.hist[a][size_t(bx.hi[a] - 1)] == 0) --bx.hi[a];
  }
  ComputeStats(bx, totalPixels);
  return true;
}

// Splits Box along Axis into First and Second. False when it cannot be split.
bool TrySplit(const TBox& bx, int axis, const std::vector<uint32_t>& hist, double totalPixels,
              TBox& first, TBox& second) {
  // Cut candidates lie between round((lo + m) / 2) and round((m + hi) / 2); for lo 0, hi 4 and m
  // 1.5 these are levels 1 to 3. Cut e puts levels lo..e in first and the rest in second.
  const int lo = bx.lo[axis], hi = bx.hi[axis];
  if (hi <= lo + 1) return false;
  const double m = bx.mean[axis];
  const double count = double(bx.count);
  const std::vector<int64_t>& h = bx.hist[axis];
  const int a = int(RoundEven((lo + m) / 2));
  const int b = int(RoundEven((m + hi) / 2));
  int64_t running = 0;
  for (int l = lo; l < a && l < hi; ++l) running += h[size_t(l)];
  double t = 0, bestScore = -1;
  int cut = -1;
  for (int e = std::max(a, lo); e <= b && e < hi; ++e) {
    running += h[size_t(e)];
    // A cut that leaves second empty, and any later one, is not a candidate.
    if (running == bx.count) break;
    t += double(h[size_t(e)]) * e / count;
    // The score is running / (count - running) times (m - t)², where t sums h·e / count only from
    // the first candidate level onward.
    const double score = double(running) / (count - double(running)) * (m - t) * (m - t);
    if (score > bestScore) {
      bestScore = score;
      cut = e;
    }
  }
  if (cut < 0) return false;
  first.lo[0] = second.lo[0] = bx.lo[0];
  first.lo[1] = second.lo[1] = bx.lo[1];
  first.lo[2] = second.lo[2] = bx.lo[2];
  first.hi[0] = second.hi[0] = bx.hi[0];
  first.hi[1] = second.hi[1] = bx.hi[1];
  first.hi[2] = second.hi[2] = bx.hi[2];
  first.hi[axis] = cut + 1;
  second.lo[axis] = cut + 1;
  if (!Rebuild(first, hist, totalPixels)) return false;
  if (!Rebuild(second, hist, totalPixels)) return false;
  return true;
}

} // namespace

// Builds a 32×32×32 histogram, starts with one box over the whole cube and repeatedly splits the
// box of largest variance. Each palette entry is a box mean, and BoxMap sends each cell to its
// box.
void TIEQuantizer::TQState::BoxSplit(const TIEBitmap& img, int n, TRGB* palette) {
  const int w = img.Width(), h = img.Height();
  // Cell index is r << 10 | g << 5 | b using the top 5 bits of each channel.
  std::vector<uint32_t> hist(32768, 0);
  for (int y = 0; y < h; ++y) {
    const TRGB* p = reinterpret_cast<const TRGB*>(img.GetScanLine(y));
    for (int x = 0; x < w; ++x)
      ++hist[(size_t(p[x].r >> 3) << 10) | (size_t(p[x].g >> 3) << 5) | (p[x].b >> 3)];
  }
  const double total = double(w) * h;
  std::vector<TBox> boxes;
  boxes.reserve(static_cast<size_t>(n));
  // The initial box spans all 32 levels and is not shrunk; TrySplit handles empty edge levels.
  TBox first;
  for (int a = 0; a < 3; ++a) {
    first.lo[a] = 0;
    first.hi[a] = 32;
    first.hist[a].assign(32, 0);
  }
  for (int r = 0; r < 32; ++r)
    for (int g = 0; g < 32; ++g)
      for (int b = 0; b < 32; ++b) {
        const int64_t c = Cell(hist, r, g, b);
        first.hist[0][size_t(r)] += c;
        first.hist[1][size_t(g)] += c;
        first.hist[2][size_t(b)] += c;
        first.count += c;
      }
  ComputeStats(first, total);
  boxes.push_back(std::move(first));

  while (int(boxes.size()) < n) {
    int pick = -1;
    double best = 0;
    for (size_t i = 0; i < boxes.size(); ++i)
      if (boxes[i].variance > best) {
        best = boxes[i].variance;
        pick = int(i);
      }
    // Stops early when no box has positive variance, so fewer than n entries may be filled.
    if (pick < 0) break;
    TBox bestFirst, bestSecond;
    double bestSum = 0;
    bool found = false;
    for (int axis = 0; axis < 3; ++axis) {
      TBox f, s;
      if (!TrySplit(boxes[size_t(pick)], axis, hist, total, f, s)) continue;
      const double sum = f.variance + s.variance;
      // Of the three axes, the split giving the smallest summed variance of the two halves wins.
      if (!found || sum < bestSum) {
        bestSum = sum;
        bestFirst = std::move(f);
        bestSecond = std::move(s);
        found = true;
      }
    }
    if (!found) {
      // Zero variance keeps an unsplittable box from being picked again.
      boxes[size_t(pick)].variance = 0;
      continue;
    }
    boxes[size_t(pick)] = std::move(bestFirst);
    boxes.push_back(std::move(bestSecond));
  }

  BoxMap.assign(32768, 0);
  for (size_t i = 0; i < boxes.size(); ++i) {
    const TBox& bx = boxes[i];
    // A mean level times 8 gives the low end of that level's 8-value band; level 3.4 rounds to 3
    // and gives 24. The braces pass blue, green, red means, as the NeuQuant palette does.
    palette[i] =
        TRGB{uint8_t(int(RoundEven(bx.mean[2])) * 8), uint8_t(int(RoundEven(bx.mean[1])) * 8),
             uint8_t(int(RoundEven(bx.mean[0])) * 8)};
    // Cells outside every box held no pixels and stay mapped to 0.
    for (int r = bx.lo[0]; r < bx.hi[0]; ++r)
      for (int g = bx.lo[1]; g < bx.hi[1]; ++g)
        for (int b = bx.lo[2]; b < bx.hi[2]; ++b)
          BoxMap[(size_t(r) << 10) | (size_t(g) << 5) | size_t(b)] = uint8_t(i);
  }
}

// ---- TIEQuantizer
// ----------------------------------------------------------------------------------

TIEQuantizer::TIEQuantizer(const TIEBitmap& Image, TRGB* Palette, int PaletteSize, int NCol)
    : fNCol(NCol), fSrcBmp(&Image) {
  (void)PaletteSize;
  // At least one colour is always produced.
  const int n = std::max(NCol, 1);
  fNCol = n;
  // Entries the chosen strategy does not fill stay zero, as do all entries for an empty image.
  for (int i = 0; i < n; ++i) Palette[i] = TRGB{};
  if (Image.IsEmpty()) return;
  fGrayScale = IsGrayScale(Image);

  const TIEBitmap* img = &Image;
  std::unique_ptr<TIEBitmap> copy24;
  const TIEPixelFormat pf = Image.PixelFormat();
  if (!fGrayScale && (pf == ie48RGB || pf == ie32RGB)) {
    // Deep colour and RGBA images are quantized through a 24-bit copy.
    copy24 = std::make_unique<TIEBitmap>();
    if (!copy24->Allocate(Image.Width(), Image.Height(), ie24RGB)) return;
    for (int y = 0; y < Image.Height(); ++y) {
      std::vector<TRGB> row(static_cast<size_t>(Image.Width()));
      IEGetRowAsRGB(Image, y, row.data());
      std::memcpy(copy24->GetScanLine(y), row.data(), row.size() * 3);
    }
    img = copy24.get();
  }

  // Paletted images keep their palette, and colourless images get a gray ramp; 32-bit and 48-bit
  // colour images have already become 24-bit.
  if (fGrayScale || img->PixelFormat() != ie24RGB) {
    if (pf == ie8p) {
      const int len = Image.PaletteLength();
      fOwnPalette.assign(Image.PaletteBuffer(), Image.PaletteBuffer() + len);
      // At most n source entries are copied, but fOwnPalette keeps them all.
      for (int i = 0; i < n && i < len; ++i) Palette[i] = fOwnPalette[size_t(i)];
      fKind = qkPalette;
    } else if (fGrayScale) {
      for (int i = 0; i < n; ++i) {
        // The ramp steps by 256 / n; n 4 gives 0, 64, 128 and 192.
        const uint8_t v = uint8_t(std::min(255.0, std::trunc(256.0 / n * i)));
        Palette[i] = TRGB{v, v, v};
      }
      fKind = qkGrayRamp;
    }
    return;
  }

  // Exact colours, in order of first appearance, giving up at the (n + 1)-th.
  {
    auto sq = std::make_unique<TExactColors>(n);
    const int w = img->Width(), h = img->Height();
    bool tooMany = false;
    // No 24-bit key equals this start value. Skipping repeats of the previous pixel avoids a hash
    // lookup on runs.
    uint32_t lastKey = 0xFFFFFFFF;
    for (int y = 0; y < h && !tooMany; ++y) {
      const TRGB* p = reinterpret_cast<const TRGB*>(img->GetScanLine(y));
      for (int x = 0; x < w; ++x) {
        const uint32_t k = Key(p[x]);
        if (k == lastKey) continue;
        lastKey = k;
        if (sq->Find(k) >= 0) continue;
        // An (n + 1)-th distinct colour abandons the exact list.
        if (int(sq->Colors.size()) >= n) {
          tooMany = true;
          break;
        }
        sq->Add(k, p[x]);
      }
    }
    if (!tooMany) {
      fFoundColors = int(sq->Colors.size());
      for (int i = 0; i < fFoundColors; ++i) Palette[i] = sq->Colors[size_t(i)];
      // The list is kept only for the exact kind, where GetRGBIndex looks colours up in it.
      fSQ = std::move(sq);
      fKind = qkExact;
      return;
    }
  }

  // Setting 1 selects the box split and 0 selects NeuQuant; any other value uses the box split
  // below 128 colours.
  const int alg = IEGlobalSettings().ColorReductionAlgorithm;
  if (alg == 1)
    fMethod = 1;
  else if (alg == 0)
    fMethod = 0;
  else
    fMethod = n < 128 ? 1 : 0;

  fQT = std::make_unique<TQState>();
  if (fMethod == 0) {
    fQT->NetSize = n;
    const int f = SamplingFactor(int64_t(img->Width()) * img->Height(),
                                 IEGlobalSettings().ColorReductionQuality);
    fQT->NeuLearn(*img, f);
    fQT->NeuUnbiasAndIndex();
    // After the sort, Net[i] is no longer neuron i, so each entry is written at its pre-sort index
    // p[3].
    for (int i = 0; i < n; ++i) {
      // Entry i is the neuron whose index before the sort was i.
      const int32_t* p = &fQT->Net[size_t(i) * 4];
      Palette[p[3]] = TRGB{uint8_t(p[0]), uint8_t(p[1]), uint8_t(p[2])};
    }
    fQT->Bias.clear();
    fQT->Freq.clear();
    fKind = qkNeuQuant;
  } else {
    // Box indices are stored in bytes, so the box split makes at most 256 boxes.
    fQT->BoxSplit(*img, std::min(n, 256), Palette);
    fKind = qkBoxSplit;
  }
}

TIEQuantizer::~TIEQuantizer() = default;

int TIEQuantizer::GetRGBIndex(TRGB c) const {
  switch (fKind) {
  case qkExact: {
    const int i = fSQ->Find(Key(c));
    if (i >= 0) return i;
    // A colour the image does not hold: the nearest of its colours.
    return GetSimilColor(fSQ->Colors.data(), int(fSQ->Colors.size()), c);
  }
  case qkPalette:
    for (size_t i = 0; i < fOwnPalette.size(); ++i)
      if (fOwnPalette[i] == c) return int(i);
    // An unknown colour yields the palette length, one past the last entry.
    return int(fOwnPalette.size());
  case qkGrayRamp:
    // Inverts the ramp using red only; red 200 with 4 colours gives 800 / 256 = 3.
    return c.r * fNCol / 256;
  case qkNeuQuant:
    return fQT->NeuSearch(c.b, c.g, c.r);
  case qkBoxSplit:
    // Same cell index as the BoxSplit histogram.
    return fQT->BoxMap[(size_t(c.r >> 3) << 10) | (size_t(c.g >> 3) << 5) | size_t(c.b >> 3)];
  default:
    return 0;
  }
}

// Writes one byte index per pixel, with faster paths for the box, ramp and large NeuQuant cases.
void TIEQuantizer::GetRGBIndexRow(const TRGB* Row, uint8_t* Dest, int Count) const {
  switch (fKind) {
  case qkBoxSplit: {
    const uint8_t* map = fQT->BoxMap.data();
    for (int x = 0; x < Count; ++x)
      Dest[x] =
          map[(size_t(Row[x].r >> 3) << 10) | (size_t(Row[x].g >> 3) << 5) | size_t(Row[x].b >> 3)];
    return;
  }
  case qkGrayRamp:
    for (int x = 0; x < Count; ++x) Dest[x] = uint8_t(Row[x].r * fNCol / 256);
    return;
  case qkNeuQuant:
    // For sources of at least 1 << 20 pixels, NeuQuant answers are cached per 24-bit colour. Once
    // built, the cache is used for every later row.
    if (fNCol <= 256 &&
        (!fCache.empty() || int64_t(fSrcBmp->Width()) * fSrcBmp->Height() >= (1 << 20))) {
      if (fCache.empty()) {
        // One answer byte per possible colour, plus one bit per colour that records whether the
        // answer is filled in.
        fCache.assign(size_t(1) << 24, 0);
        fCached.assign((size_t(1) << 24) / 64, 0);
      }
      for (int x = 0; x < Count; ++x) {
        const uint32_t k = Key(Row[x]);
        uint64_t& word = fCached[k >> 6];
        const uint64_t bit = uint64_t(1) << (k & 63);
        if (!(word & bit)) {
          fCache[k] = uint8_t(fQT->NeuSearch(Row[x].b, Row[x].g, Row[x].r));
          word |= bit;
        }
        Dest[x] = fCache[k];
      }
      return;
    }
    // Small images, and palettes over 256 entries, use the per-pixel path below.
    [[fallthrough]];
  default: {
    // Neighbouring pixels often repeat: reuse the last answer.
    int last = -1;
    TRGB lastC{};
    for (int x = 0; x < Count; ++x) {
      if (last < 0 || !(Row[x] == lastC)) {
        lastC = Row[x];
        last = GetRGBIndex(lastC);
      }
      Dest[x] = uint8_t(last);
    }
    return;
  }
  }
}

// Nearest palette entry by L1 distance; ties go to the lowest index, and a Count of 0 returns 0.
int GetSimilColor(const TRGB* Palette, int Count, TRGB Color) {
  int best = 0, bestd = 0x7FFFFFFF;
  for (int i = 0; i < Count; ++i) {
    const int d = std::abs(Palette[i].r - Color.r) + std::abs(Palette[i].g - Color.g) +
                  std::abs(Palette[i].b - Color.b);
    if (d < bestd) {
      bestd = d;
      best = i;
    }
  }
  return best;
}

// Quantizes Source to at most Colors (clamped to 1..256) entries and writes one index byte per
// pixel into Dest, whose scan lines must hold Source's width in bytes.
void IEQuantizeToPalette(const TIEBitmap& Source, TIEBitmap& Dest, int Colors) {
  const int n = std::clamp(Colors, 1, 256);
  std::vector<TRGB> pal(static_cast<size_t>(n));
  TIEQuantizer q(Source, pal.data(), n, n);
  // The exact kind reports only the colours it found; every other kind reports n.
  const int used = q.Kind() == TIEQuantizer::qkExact ? std::max(q.fFoundColors, 1) : n;
  // All 256 entries are written, and those past used are zeroed.
  for (int i = 0; i < 256; ++i) Dest.SetPalette(i, i < used ? pal[size_t(i)] : TRGB{});
  Dest.SetPaletteUsed(used);
  const int w = Source.Width();
  std::vector<TRGB> row(static_cast<size_t>(w));
  std::vector<uint8_t> idx(static_cast<size_t>(w));
  for (int y = 0; y < Source.Height(); ++y) {
    IEGetRowAsRGB(Source, y, row.data());
    q.GetRGBIndexRow(row.data(), idx.data(), w);
    std::memcpy(Dest.GetScanLine(y), idx.data(), size_t(w));
  }
}
