#include "platform/iepreviews.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "proc/ieeffects.h"

namespace {

using Bmp = TIEBitmapPtr;

QImage ToQImage(const TIEBitmap& s) {
  QImage q(s.Width(), s.Height(), QImage::Format_BGR888);
  for (int y = 0; y < s.Height(); ++y)
    std::memcpy(q.scanLine(y), s.GetScanLine(y), size_t(s.Width()) * 3);
  return q;
}

int V(const TIEPageValues& v, const char* n) {
  auto it = v.find(n);
  return it == v.end() ? 0 : it->second;
}
int Scaled(int v, double scale) {
  return std::max(v == 0 ? 0 : 1, int(std::lround(v * scale)));
}

const QStringList kCheck = {"", ""};

std::vector<TIEPreviewPage> MakePages() {
  std::vector<TIEPreviewPage> p;
  p.push_back({peContrast,
               "Contrast",
               {{"Contrast", -100, 100, 0, {}}, {"Brightness", -255, 255, 0, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 return IEFxContrast(s, V(v, "Contrast"), V(v, "Brightness"));
               }});
  p.push_back(
      {peHSV,
       "HSV",
       {{"Hue", -180, 180, 0, {}}, {"Saturation", -100, 100, 0, {}}, {"Value", -100, 100, 0, {}}},
       [](const TIEBitmap& s, const TIEPageValues& v, double) {
         return IEFxHSV(s, V(v, "Hue"), V(v, "Saturation"), V(v, "Value"));
       }});
  p.push_back({peHSL,
               "HSL",
               {{"Hue", -180, 180, 0, {}},
                {"Saturation", -100, 100, 0, {}},
                {"Lightness", -100, 100, 0, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 return IEFxHSL(s, V(v, "Hue"), V(v, "Saturation"), V(v, "Lightness"));
               }});
  p.push_back({peRGB,
               "RGB",
               {{"Red", -255, 255, 0, {}}, {"Green", -255, 255, 0, {}}, {"Blue", -255, 255, 0, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 return IEFxRGB(s, V(v, "Red"), V(v, "Green"), V(v, "Blue"));
               }});
  p.push_back({peUserFilt,
               "User filter",
               {{"k1", -20, 20, 0, {}},
                {"k2", -20, 20, -1, {}},
                {"k3", -20, 20, 0, {}},
                {"k4", -20, 20, -1, {}},
                {"k5", -20, 20, 5, {}},
                {"k6", -20, 20, -1, {}},
                {"k7", -20, 20, 0, {}},
                {"k8", -20, 20, -1, {}},
                {"k9", -20, 20, 0, {}},
                {"Divisor", 1, 100, 1, {}},
                {"Bias", -255, 255, 0, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 int k[9];
                 for (int i = 0; i < 9; ++i) k[i] = V(v, ("k" + std::to_string(i + 1)).c_str());
                 return IEFxConvolve3(s, k, V(v, "Divisor"), V(v, "Bias"));
               }});
  p.push_back({peEqualize,
               "Equalize",
               {{"Amount (%)", 0, 100, 100, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 return IEFxEqualize(s, V(v, "Amount (%)"));
               }});
  p.push_back({peBumpMap,
               "Bump map",
               {{"Angle", 0, 359, 135, {}}, {"Elevation", 1, 90, 45, {}}, {"Depth", 1, 20, 3, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 return IEFxBumpMap(s, V(v, "Angle"), V(v, "Elevation"), V(v, "Depth"));
               }});
  p.push_back({peLens,
               "Lens",
               {{"Radius (%)", 10, 100, 50, {}}, {"Refraction (x10)", 10, 50, 20, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 return IEFxLens(s, V(v, "Radius (%)"), V(v, "Refraction (x10)") / 10.0);
               }});
  p.push_back({peMorph,
               "Morph",
               {{"Operation", 0, 3, 0, {"Erode (minimum)", "Dilate (maximum)", "Open", "Close"}},
                {"Window", 1, 10, 1, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double scale) {
                 return IEFxMorph(s, TIEMorphOp(V(v, "Operation")), Scaled(V(v, "Window"), scale));
               }});
  p.push_back({peRotate,
               "Rotate",
               {{"Angle", -360, 360, 90, {}}, {"Smooth", 0, 1, 1, kCheck}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 return IEFxRotate(s, V(v, "Angle"), V(v, "Smooth") != 0);
               }});
  p.push_back({peFFT,
               "FFT",
               {{"Filter", 0, 1, 0, {"Low pass", "High pass"}}, {"Radius (%)", 1, 100, 30, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 return IEFxFFTFilter(s, V(v, "Filter") == 1, V(v, "Radius (%)"));
               }});
  p.push_back({peGamma,
               "Gamma",
               {{"Gamma (x100)", 10, 500, 100, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 return IEFxGamma(s, V(v, "Gamma (x100)") / 100.0);
               }});
  p.push_back({peSharpen,
               "Sharpen",
               {{"Amount (%)", 0, 300, 100, {}}, {"Radius", 1, 10, 1, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double scale) {
                 return IEFxSharpen(s, V(v, "Amount (%)"), Scaled(V(v, "Radius"), scale));
               }});
  p.push_back({peResize,
               "Resize",
               {{"Width (%)", 1, 400, 50, {}},
                {"Height (%)", 1, 400, 50, {}},
                {"Keep aspect", 0, 1, 1, kCheck},
                {"Smooth", 0, 1, 1, kCheck}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 const int pw = V(v, "Width (%)");
                 const int ph = V(v, "Keep aspect") ? pw : V(v, "Height (%)");
                 const int w = std::max(1, int(std::lround(s.Width() * pw / 100.0)));
                 const int h = std::max(1, int(std::lround(s.Height() * ph / 100.0)));
                 return IEFxResize(s, w, h, V(v, "Smooth") != 0);
               }});
  p.push_back({peSoftShadow,
               "Soft shadow",
               {{"Radius", 1, 30, 5, {}},
                {"Offset X", -50, 50, 5, {}},
                {"Offset Y", -50, 50, 5, {}},
                {"Intensity (%)", 0, 100, 60, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double scale) {
                 return IEFxSoftShadow(
                     s, Scaled(V(v, "Radius"), scale), int(std::lround(V(v, "Offset X") * scale)),
                     int(std::lround(V(v, "Offset Y") * scale)), V(v, "Intensity (%)"));
               }});
  p.push_back({peAutoEnhance,
               "Auto enhance",
               {{"Method", 0, 3, 0, {"Auto levels", "Adaptive contrast", "Retinex", "Luminance"}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 return IEFxAutoEnhance(s, TIEAutoEnhanceMethod(V(v, "Method")));
               }});
  p.push_back({peCrop,
               "Crop",
               {{"Left", 0, 10000, 10, {}},
                {"Top", 0, 10000, 10, {}},
                {"Right", 0, 10000, 10, {}},
                {"Bottom", 0, 10000, 10, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double scale) {
                 return IEFxCropMargins(s, int(V(v, "Left") * scale), int(V(v, "Top") * scale),
                                        int(V(v, "Right") * scale), int(V(v, "Bottom") * scale));
               }});
  p.push_back({peColorCurve,
               "Color curve",
               {{"Shadows (in 64)", 0, 255, 64, {}}, {"Highlights (in 192)", 0, 255, 192, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 return IEFxColorCurve(s, V(v, "Shadows (in 64)"), V(v, "Highlights (in 192)"));
               }});
  p.push_back({peLevels,
               "Levels",
               {{"Input black", 0, 254, 0, {}},
                {"Input white", 1, 255, 255, {}},
                {"Gamma (x100)", 10, 500, 100, {}},
                {"Output black", 0, 255, 0, {}},
                {"Output white", 0, 255, 255, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 return IEFxLevels(s, V(v, "Input black"), V(v, "Input white"),
                                   V(v, "Gamma (x100)") / 100.0, V(v, "Output black"),
                                   V(v, "Output white"));
               }});
  p.push_back({peSmoothing,
               "Smoothing",
               {{"Radius", 1, 20, 2, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double scale) {
                 return IEFxSmooth(s, std::max(0.5, V(v, "Radius") * scale));
               }});
  p.push_back({pePixelize,
               "Pixelize",
               {{"Block size", 2, 64, 8, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double scale) {
                 return IEFxPixelize(s, std::max(1, Scaled(V(v, "Block size"), scale)));
               }});
  p.push_back({peOtherColor,
               "Other colour",
               {{"Effect", 0, 3, 0, {"Grey scale", "Sepia", "Negative", "Posterize"}},
                {"Levels", 2, 64, 4, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 return IEFxOtherColor(s, TIEOtherColor(V(v, "Effect")), V(v, "Levels"));
               }});
  p.push_back({peOtherEffects,
               "Other effects",
               {{"Effect", 0, 3, 0, {"Flip horizontal", "Flip vertical", "Emboss", "Noise"}},
                {"Amount", 0, 100, 20, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 return IEFxOtherEffect(s, TIEOtherEffect(V(v, "Effect")), V(v, "Amount"));
               }});
  std::sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.Effect < b.Effect; });
  return p;
}

// A reduced copy for the live preview (at most Max pixels on the long side).
Bmp Reduced(const TIEBitmap& s, int Max, double& Scale) {
  Scale = std::min(1.0, double(Max) / std::max(s.Width(), s.Height()));
  const int w = std::max(1, int(s.Width() * Scale)), h = std::max(1, int(s.Height() * Scale));
  return IEFxResize(s, w, h, true);
}

} // namespace

const std::vector<TIEPreviewPage>& IEPreviewPages() {
  static const std::vector<TIEPreviewPage> pages = MakePages();
  return pages;
}

const TIEPreviewPage* IEPreviewPage(TPreviewEffect e) {
  for (const auto& p : IEPreviewPages())
    if (p.Effect == e) return &p;
  return nullptr;
}

TIEPageValues IEPageDefaults(const TIEPreviewPage& Page) {
  TIEPageValues v;
  for (const auto& p : Page.Params) v[p.Name] = p.Default;
  return v;
}

bool TIEQtPreviewsDialog::Execute(TIEPreviewsDialogData& Data) {
  if (!Data.Source || Data.Source->IsEmpty()) return false;
  QDialog dlg(fParent);
  dlg.setObjectName("PreviewsDialog");
  dlg.setWindowTitle(QObject::tr("Preview"));
  if (Data.Width > 0 && Data.Height > 0) dlg.resize(Data.Width, Data.Height);
  if (Data.Left >= 0 && Data.Top >= 0) dlg.move(Data.Left, Data.Top);
  if (!Data.IsResizeable) dlg.setFixedSize(dlg.size());
  auto* top = new QVBoxLayout(&dlg);
  auto* tabs = new QTabWidget(&dlg);
  tabs->setObjectName("Pages");
  top->addWidget(tabs, 1);
  auto* previews = new QHBoxLayout();
  auto* before = new QLabel(&dlg);
  auto* after = new QLabel(&dlg);
  after->setObjectName("PreviewResult");
  before->setAlignment(Qt::AlignCenter);
  after->setAlignment(Qt::AlignCenter);
  // room for the largest preview, so a page that turns the picture does not resize the dialog
  before->setFixedSize(244, 244);
  after->setFixedSize(244, 244);
  previews->addWidget(before);
  previews->addWidget(after);
  top->addLayout(previews, 2);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
  top->addWidget(box);
  QObject::connect(box, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);

  double scale = 1;
  const Bmp small = Reduced(*Data.Source, 240, scale);
  before->setPixmap(QPixmap::fromImage(ToQImage(*small)));

  struct TPageState {
    const TIEPreviewPage* Page;
    std::vector<std::function<int()>> Get;
  };
  std::vector<TPageState> states;
  for (const auto& page : IEPreviewPages()) {
    if (!(Data.Pages & (1u << page.Effect))) continue;
    auto* w = new QWidget(tabs);
    w->setObjectName(QString("page%1").arg(int(page.Effect)));
    auto* form = new QFormLayout(w);
    TPageState st{&page, {}};
    for (const auto& prm : page.Params) {
      if (prm.Choices == kCheck) {
        auto* c = new QCheckBox(prm.Name, w);
        c->setObjectName(prm.Name);
        c->setChecked(prm.Default != 0);
        form->addRow(QString(), c);
        st.Get.push_back([c] { return c->isChecked() ? 1 : 0; });
      } else if (!prm.Choices.isEmpty()) {
        auto* c = new QComboBox(w);
        c->setObjectName(prm.Name);
        c->addItems(prm.Choices);
        c->setCurrentIndex(prm.Default);
        form->addRow(prm.Name, c);
        st.Get.push_back([c] { return c->currentIndex(); });
      } else {
        auto* c = new QSpinBox(w);
        c->setObjectName(prm.Name);
        c->setRange(prm.Min, prm.Max);
        c->setValue(prm.Default);
        form->addRow(prm.Name, c);
        st.Get.push_back([c] { return c->value(); });
      }
    }
    tabs->addTab(w, QObject::tr(page.Title.toUtf8().constData()));
    states.push_back(std::move(st));
  }
  if (states.empty()) return false;
  auto values = [&](int i) {
    TIEPageValues v;
    for (size_t k = 0; k < states[size_t(i)].Page->Params.size(); ++k)
      v[states[size_t(i)].Page->Params[k].Name] = states[size_t(i)].Get[k]();
    return v;
  };
  // the live preview, coalesced: a change schedules one refresh
  QTimer refresh;
  refresh.setSingleShot(true);
  refresh.setInterval(0);
  QObject::connect(&refresh, &QTimer::timeout, &dlg, [&] {
    const int i = tabs->currentIndex();
    if (i < 0) return;
    try {
      Bmp r = states[size_t(i)].Page->Apply(*small, values(i), scale);
      after->setPixmap(QPixmap::fromImage(ToQImage(*r)).scaled(240, 240, Qt::KeepAspectRatio));
    } catch (const std::exception& e) {
      after->setText(QString::fromUtf8(e.what()));
    }
  });
  for (auto* sb : tabs->findChildren<QSpinBox*>())
    QObject::connect(sb, &QSpinBox::valueChanged, &refresh, qOverload<>(&QTimer::start));
  for (auto* cb : tabs->findChildren<QComboBox*>())
    QObject::connect(cb, &QComboBox::currentIndexChanged, &refresh, qOverload<>(&QTimer::start));
  for (auto* cb : tabs->findChildren<QCheckBox*>())
    QObject::connect(cb, &QCheckBox::toggled, &refresh, qOverload<>(&QTimer::start));
  QObject::connect(tabs, &QTabWidget::currentChanged, &refresh, qOverload<>(&QTimer::start));
  if (Data.ActivePage >= 0) {
    for (size_t i = 0; i < states.size(); ++i)
      if (states[i].Page->Effect == Data.ActivePage) tabs->setCurrentIndex(int(i));
  }
  refresh.start();
  if (OnShow)
    QMetaObject::invokeMethod(
        &dlg, [&] { OnShow(dlg); }, Qt::QueuedConnection);
  const bool ok = dlg.exec() == QDialog::Accepted;
  const int i = tabs->currentIndex();
  Data.ActivePage = i >= 0 ? int(states[size_t(i)].Page->Effect) : -1;
  Data.Width = dlg.width();
  Data.Height = dlg.height();
  Data.Left = dlg.x();
  Data.Top = dlg.y();
  if (!ok || i < 0) return false;
  Data.Result = states[size_t(i)].Page->Apply(*Data.Source, values(i), 1.0);
  Data.UndoCaption = states[size_t(i)].Page->Title.toStdString();
  return true;
}
