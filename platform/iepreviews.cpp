/*
 * Runs a modal preview dialog with one tab per operation of TKOperations() that has a Make
 * function and whose page bit is set in Data.Pages. Each tab keeps its argument editors as getter
 * closures in a TPageState. The left label shows a copy reduced to at most 240 pixels on the long
 * side. The right label shows the current tab's Make applied to that copy, redrawn by a
 * zero-interval single-shot timer that every editor change and tab switch restarts. On OK the same
 * operation runs on the full source at scale 1.0, and its result and caption go into Data.
 */
#include "platform/iepreviews.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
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
#include <cstring>
#include <vector>

#include "proc/ieeffects.h"
#include "proc/procops.h"

namespace {

using Bmp = TIEBitmapPtr;

// Copies Width*3 bytes of each scanline, so source rows are read as blue-green-red triples. The
// copy goes row by row because QImage rows are padded to a 4-byte boundary; any padding at the end
// of a source row is left out.
QImage ToQImage(const TIEBitmap& s) {
  QImage q(s.Width(), s.Height(), QImage::Format_BGR888);
  for (int y = 0; y < s.Height(); ++y)
    std::memcpy(q.scanLine(y), s.GetScanLine(y), size_t(s.Width()) * 3);
  return q;
}

// A reduced copy for the live preview (at most Max pixels on the long side).
Bmp Reduced(const TIEBitmap& s, int Max, double& Scale) {
  // Scale never exceeds 1, so small sources keep their size. Example: a 1000x500 source with Max
  // 240 gives Scale 0.24 and a 240x120 copy; a 1000x2 source gives a height of int(0.48) = 0,
  // which is raised to 1.
  Scale = std::min(1.0, double(Max) / std::max(s.Width(), s.Height()));
  const int w = std::max(1, int(s.Width() * Scale)), h = std::max(1, int(s.Height() * Scale));
  return IEFxResize(s, w, h, true);
}

} // namespace

bool TIEQtPreviewsDialog::Execute(TIEPreviewsDialogData& Data) {
  // Nothing is shown when there is no source or the source is empty.
  if (!Data.Source || Data.Source->IsEmpty()) return false;
  QDialog dlg(fParent);
  dlg.setObjectName("PreviewsDialog");
  dlg.setWindowTitle(QObject::tr("Preview"));
  // A stored size is applied only when both sides are positive, and a stored position only when
  // both coordinates are non-negative; otherwise Qt's defaults stay.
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

  // The reduced copy is built once and every preview works on it with this scale, while the final
  // run at OK passes 1.0 on the full source.
  double scale = 1;
  const Bmp small = Reduced(*Data.Source, 240, scale);
  before->setPixmap(QPixmap::fromImage(ToQImage(*small)));

  // Get holds one closure per entry of Op->Args, in the same order, so values() yields a
  // TKOpValues aligned with the arguments: a check box gives 0 or 1, a combo box its index, a spin
  // box its value.
  struct TPageState {
    const TKOperation* Op;
    std::vector<std::function<double()>> Get;
  };
  std::vector<TPageState> states;
  for (const TKOperation& op : TKOperations()) {
    // Tabs are added and states pushed together, so a tab index is also an index into states; the
    // refresh and the final run rely on this. peAll, pages whose bit is clear in Data.Pages, and
    // operations without Make get no tab.
    if (op.Page == peAll || !(Data.Pages & (1u << op.Page)) || !op.Make) continue;
    auto* w = new QWidget(tabs);
    w->setObjectName(QString("page%1").arg(int(op.Page)));
    auto* form = new QFormLayout(w);
    TPageState st{&op, {}};
    for (const TKOpArg& a : op.Args) {
      const QString name = QString::fromStdString(a.Name);
      switch (a.Kind) {
      case TKArgKind::Bool: {
        auto* c = new QCheckBox(name, w);
        c->setObjectName(name);
        c->setChecked(a.Default != 0);
        form->addRow(QString(), c);
        st.Get.push_back([c] { return c->isChecked() ? 1.0 : 0.0; });
        break;
      }
      case TKArgKind::Choice: {
        auto* c = new QComboBox(w);
        c->setObjectName(name);
        for (const std::string& choice : a.Choices) c->addItem(QString::fromStdString(choice));
        c->setCurrentIndex(int(a.Default));
        form->addRow(name, c);
        st.Get.push_back([c] { return double(c->currentIndex()); });
        break;
      }
      case TKArgKind::Double: {
        auto* c = new QDoubleSpinBox(w);
        c->setObjectName(name);
        c->setDecimals(3);
        c->setRange(a.Min, a.Max);
        c->setValue(a.Default);
        form->addRow(name, c);
        st.Get.push_back([c] { return c->value(); });
        break;
      }
      default: {
        auto* c = new QSpinBox(w);
        c->setObjectName(name);
        c->setRange(int(a.Min), int(a.Max));
        c->setValue(int(a.Default));
        form->addRow(name, c);
        st.Get.push_back([c] { return double(c->value()); });
      }
      }
    }
    tabs->addTab(w, QObject::tr(op.Caption.c_str()));
    states.push_back(std::move(st));
  }
  // With no matching operation the dialog is never shown.
  if (states.empty()) return false;
  auto values = [&](int i) {
    TKOpValues v;
    for (const auto& get : states[size_t(i)].Get) v.push_back(get());
    return v;
  };
  // the live preview, coalesced: a change schedules one refresh
  QTimer refresh;
  // Starting a single-shot timer that is already running restarts it, so a burst of changes
  // handled in one pass of the event loop gives a single preview. The connections are made after
  // every editor has its initial value, so building the pages triggers nothing.
  refresh.setSingleShot(true);
  refresh.setInterval(0);
  QObject::connect(&refresh, &QTimer::timeout, &dlg, [&] {
    const int i = tabs->currentIndex();
    if (i < 0) return;
    // An exception from Make replaces the right picture with its message. The preview is scaled
    // into a 240x240 box keeping its aspect, since the operation may change the picture's size.
    try {
      Bmp r = states[size_t(i)].Op->Make(*small, values(i), scale);
      after->setPixmap(QPixmap::fromImage(ToQImage(*r)).scaled(240, 240, Qt::KeepAspectRatio));
    } catch (const std::exception& e) {
      after->setText(QString::fromUtf8(e.what()));
    }
  });
  for (auto* sb : tabs->findChildren<QSpinBox*>())
    QObject::connect(sb, &QSpinBox::valueChanged, &refresh, qOverload<>(&QTimer::start));
  for (auto* sb : tabs->findChildren<QDoubleSpinBox*>())
    QObject::connect(sb, &QDoubleSpinBox::valueChanged, &refresh, qOverload<>(&QTimer::start));
  for (auto* cb : tabs->findChildren<QComboBox*>())
    QObject::connect(cb, &QComboBox::currentIndexChanged, &refresh, qOverload<>(&QTimer::start));
  for (auto* cb : tabs->findChildren<QCheckBox*>())
    QObject::connect(cb, &QCheckBox::toggled, &refresh, qOverload<>(&QTimer::start));
  QObject::connect(tabs, &QTabWidget::currentChanged, &refresh, qOverload<>(&QTimer::start));
  // The loop does not stop at the first match, so when several tabs share the stored page the last
  // one is selected; selecting it also restarts the timer.
  if (Data.ActivePage >= 0) {
    for (size_t i = 0; i < states.size(); ++i)
      if (states[i].Op->Page == Data.ActivePage) tabs->setCurrentIndex(int(i));
  }
  refresh.start();
  // Queued, so OnShow runs from inside exec's event loop once the dialog is up, not before it is
  // shown.
  if (OnShow)
    QMetaObject::invokeMethod(
        &dlg, [&] { OnShow(dlg); }, Qt::QueuedConnection);
  const bool ok = dlg.exec() == QDialog::Accepted;
  // The current page and the geometry are written back whether the user confirmed or cancelled.
  const int i = tabs->currentIndex();
  Data.ActivePage = i >= 0 ? int(states[size_t(i)].Op->Page) : -1;
  Data.Width = dlg.width();
  Data.Height = dlg.height();
  Data.Left = dlg.x();
  Data.Top = dlg.y();
  if (!ok || i < 0) return false;
  // Make runs here outside any try block, so an exception from the full-size run leaves Execute
  // with ActivePage and geometry already updated but Result unchanged.
  Data.Result = states[size_t(i)].Op->Make(*Data.Source, values(i), 1.0);
  Data.UndoCaption = states[size_t(i)].Op->Caption;
  return true;
}
