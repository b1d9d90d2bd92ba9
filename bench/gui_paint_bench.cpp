// Repaint cost of the image viewer at fit zoom: a 24-megapixel and a 6-megapixel image in the same
// window. The viewer keeps a display copy reduced to the zoom, so a repaint costs in proportion to
// the window; the program prints the ratio of the two repaint times (expected below 1.5).
// The bench folder builds every benchmark source; without the desktop build (no Qt) this one
// only says so.
#if __has_include(<QApplication>)
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/ieimageview.h"

namespace {

std::unique_ptr<TIEImageView> MakeView(int w, int h) {
  auto v = std::make_unique<TIEImageView>();
  v->resize(1200, 800);
  TIEBitmap* b = v->IEBitmap();
  b->Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    uint8_t* p = b->GetScanLine(y);
    for (int x = 0; x < w; ++x) {
      p[x * 3] = uint8_t(x);
      p[x * 3 + 1] = uint8_t(y);
      p[x * 3 + 2] = uint8_t(x ^ y);
    }
  }
  v->Update();
  v->Fit(true);
  QImage warm(v->size(), QImage::Format_RGB32);
  QPainter p(&warm);
  v->PaintTo(p); // builds the display copy once
  return v;
}

void Repaint(TIEImageView& v, QImage& target) {
  QPainter p(&target);
  v.PaintTo(p);
}

void BM_Repaint(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  auto v = MakeView(w, h);
  QImage target(v->size(), QImage::Format_RGB32);
  for (auto _ : state) Repaint(*v, target);
  state.counters["megapixels"] = double(w) * h / 1e6;
}
BENCHMARK(BM_Repaint)->Args({6000, 4000})->Args({3000, 2000})->Unit(benchmark::kMicrosecond);

double MedianRepaint(int w, int h) {
  auto v = MakeView(w, h);
  QImage target(v->size(), QImage::Format_RGB32);
  std::vector<double> t;
  for (int i = 0; i < 41; ++i) {
    const auto a = std::chrono::steady_clock::now();
    Repaint(*v, target);
    t.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
  }
  std::nth_element(t.begin(), t.begin() + 20, t.end());
  return t[20];
}

} // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double big = MedianRepaint(6000, 4000), small = MedianRepaint(3000, 2000);
  std::printf(
      "repaint at fit zoom, window 1200x800: 24 MP %.1f us, 6 MP %.1f us, ratio %.2f (limit 1.5)\n",
      big, small, big / small);
  return big / small < 1.5 ? 0 : 1;
}

#else
#include <cstdio>
int main() {
  std::puts("this benchmark needs the desktop build (-DTK_BUILD_GUI=ON)");
  return 0;
}
#endif
