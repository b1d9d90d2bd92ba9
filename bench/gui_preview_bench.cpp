// Preview against full load on the real camera samples: the time the main window's selection
// handler takes to show a file's preview, and the time of the full RAW load of the same file with
// the settings panel's values. The program prints the ratio (expected at least 10).
// The bench folder builds every benchmark source; without the desktop build (no Qt) this one
// only says so.
#if __has_include(<QApplication>)
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/fmain.h"
#include "platform/iefilelist.h"

#ifndef TK_SHARED_DIR
#define TK_SHARED_DIR "/work/shared"
#endif

namespace {

const char* const kSamples[] = {"Canon_CRW_0305.CRW", "Nikon_sample.nef"};

QString SamplePath(const char* Name) {
  return QDir(TK_SHARED_DIR "/samples/raw").filePath(Name);
}

// A window showing the samples' folder with the file selected (so the thumbnail switches of the
// preview component are set, as after any earlier selection).
std::unique_ptr<TFormMain> Window(const QString& File) {
  auto f = std::make_unique<TFormMain>();
  f->OnMessage = [](const QString&, const QString&) {};
  f->resize(1300, 794);
  f->IEFolderTree1->SetFolder(QFileInfo(File).absolutePath());
  f->IEFileListBox1->SelectFile(File);
  f->IEFileListBox1SelectionChange();
  return f;
}

void BM_Preview(benchmark::State& state) {
  const QString file = SamplePath(kSamples[state.range(0)]);
  auto f = Window(file);
  for (auto _ : state) f->IEFileListBox1SelectionChange();
  state.SetLabel(kSamples[state.range(0)]);
}
void BM_FullLoad(benchmark::State& state) {
  const QString file = SamplePath(kSamples[state.range(0)]);
  auto f = Window(file);
  for (auto _ : state) f->SetAndLoad(file);
  state.SetLabel(kSamples[state.range(0)]);
}
BENCHMARK(BM_Preview)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullLoad)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

template <class F> double Median(F fn, int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    const auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::nth_element(t.begin(), t.begin() + n / 2, t.end());
  return t[size_t(n / 2)];
}

} // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  TKInitApplication();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  bool ok = true;
  for (const char* s : kSamples) {
    const QString file = SamplePath(s);
    if (!QFileInfo(file).isFile()) continue;
    auto f = Window(file);
    const double preview = Median([&] { f->IEFileListBox1SelectionChange(); }, 9);
    const double load = Median([&] { f->SetAndLoad(file); }, 5);
    std::printf("%s: preview %.2f ms, full load %.2f ms, ratio %.1f (at least 10)\n", s, preview,
                load, load / preview);
    ok = ok && load / preview >= 10;
  }
  return ok ? 0 : 1;
}

#else
#include <cstdio>
int main() {
  std::puts("this benchmark needs the desktop build (-DTK_BUILD_GUI=ON)");
  return 0;
}
#endif
