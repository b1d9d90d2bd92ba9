// The Image menu (enabling, undo, crop, zoom, selection), the preview dialogs' pages and the image
// viewer itself.
#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <cstring>

#include "apptest.h"
#include "platform/ieimageview.h"
#include "platform/iepreviews.h"
#include "proc/imageproc.h"
#include "proc/procops.h"

namespace {

// A busy pattern (no operation of the dialogs leaves it unchanged by accident).
void FillPattern(TIEBitmap& b, int w, int h) {
  // The three channels vary differently with x and y, and the third forms a checkerboard of
  // 8-pixel blocks: pixel (0,0) gets 25 and pixel (8,0) gets 230.
  QVERIFY(b.Allocate(w, h, ie24RGB));
  for (int y = 0; y < h; ++y) {
    uint8_t* p = b.GetScanLine(y);
    for (int x = 0; x < w; ++x) {
      p[x * 3 + 0] = uint8_t((x * x + y * 7) ^ (x * y));
      p[x * 3 + 1] = uint8_t(20 + (x * 3 + y * 5) % 200);
      p[x * 3 + 2] = uint8_t((x / 8 + y / 8) % 2 ? 230 : 25);
    }
  }
}

// Snapshot used for comparisons. Width and height are kept only as their low byte, and each row
// copies three bytes per pixel, matching ie24RGB.
std::vector<uint8_t> Pixels(TIEBitmap& b) {
  std::vector<uint8_t> v;
  v.push_back(uint8_t(b.Width()));
  v.push_back(uint8_t(b.Height()));
  for (int y = 0; y < b.Height(); ++y)
    v.insert(v.end(), b.GetScanLine(y), b.GetScanLine(y) + b.Width() * 3);
  return v;
}

// Shows the window and waits until it is exposed, so the view has its final size before the
// generated w by h image is fitted.
struct TWindow {
  TFormMain f;
  explicit TWindow(int w = 120, int h = 80) {
    f.resize(1000, 700);
    f.setWindowState(Qt::WindowNoState);
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    FillPattern(*f.ImageView1->IEBitmap(), w, h);
    f.ImageView1->Update();
    f.ImageView1->Fit(true);
  }
  // Emitting aboutToShow runs the menu's enabling code without opening the menu.
  void OpenMenu() { emit f.Image1->aboutToShow(); }
};

} // namespace

class TMenuTest : public QObject {
  Q_OBJECT
private slots:
  // Dragging from image point (20,10) to (70,50) selects columns 20 to 69 and rows 10 to 49, the
  // end point left out, as the mask checks show, so the crop is 50 by 40.
  void cropEnabledOnlyWithSelection() {
    TWindow w;
    w.OpenMenu();
    QVERIFY(!w.f.Cropselected1->isEnabled());
    w.f.Select1->trigger();
    QCOMPARE(w.f.ImageView1->MouseInteract(), IEMI(miSelect));
    // draw a selection with the mouse
    const QPoint a = w.f.ImageView1->ImageToScreen(QPoint(20, 10));
    const QPoint b = w.f.ImageView1->ImageToScreen(QPoint(70, 50));
    QTest::mousePress(w.f.ImageView1, Qt::LeftButton, {}, a);
    // An intermediate move makes the view treat the gesture as a drag rather than a click.
    QTest::mouseMove(w.f.ImageView1, (a + b) / 2);
    QTest::mouseMove(w.f.ImageView1, b);
    QTest::mouseRelease(w.f.ImageView1, Qt::LeftButton, {}, b);
    QVERIFY(w.f.ImageView1->Selected());
    TIEMask* m = w.f.ImageView1->SelectionMask();
    QCOMPARE(m->BitsPerPixel(), 1);
    QVERIFY(m->GetPixel(20, 10) && m->GetPixel(69, 49));
    QVERIFY(!m->GetPixel(19, 10) && !m->GetPixel(70, 49));
    w.OpenMenu();
    QVERIFY(w.f.Cropselected1->isEnabled());
    w.f.ProgressBar1->setValue(30);
    w.f.Cropselected1->trigger();
    QCOMPARE(w.f.ViewBitmap()->Width(), 50);
    QCOMPARE(w.f.ViewBitmap()->Height(), 40);
    QVERIFY(!w.f.ImageView1->Selected());
    // After the crop, the selection is gone and the mouse mode is back to scrolling.
    QCOMPARE(w.f.ImageView1->MouseInteract(), IEMI(miScroll));
    QCOMPARE(w.f.ProgressBar1->value(), 0);
    w.OpenMenu();
    QVERIFY(!w.f.Cropselected1->isEnabled());
  }

  void threeAdjustmentsThreeUndos() {
    TWindow w;
    const auto original = Pixels(*w.f.ViewBitmap());
    std::vector<std::vector<uint8_t>> states{original};
    // Each of the three operations must change the image; states keeps the original plus one
    // snapshot after each.
    for (QAction* a : {w.f.Negative1, w.f.WhiteBalanceGrayWorld1, w.f.AutoSharp1}) {
      a->trigger();
      states.push_back(Pixels(*w.f.ViewBitmap()));
      QVERIFY(states.back() != states[states.size() - 2]);
    }
    w.OpenMenu();
    QVERIFY(w.f.Undo1->isEnabled());
    // After the undo for step i, the image must equal states[i-1], so the last undo restores the
    // original.
    for (int i = 3; i >= 1; --i) {
      w.f.Undo1->trigger();
      QVERIFY(Pixels(*w.f.ViewBitmap()) == states[size_t(i) - 1]);
    }
    w.OpenMenu();
    QVERIFY(!w.f.Undo1->isEnabled());
    QCOMPARE(w.f.ImageProc1().GetRedoCount(), 0); // undo does not feed a redo store
  }

  void undoKeepsFiveSteps() {
    TWindow w;
    // Seven operations leave five undo steps; the two oldest are dropped.
    for (int i = 0; i < 7; ++i) w.f.Negative1->trigger();
    QCOMPARE(w.f.ImageProc1().GetUndoCount(), 5);
  }

  void doubleClickCropsOnlyWithSelection() {
    TWindow w;
    QTest::mouseDClick(w.f.ImageView1, Qt::LeftButton, {}, w.f.ImageView1->rect().center());
    QCOMPARE(w.f.ViewBitmap()->Width(), 120);
    // SelectRect includes both corners: 59-10+1 gives 50 columns and 39-10+1 gives 30 rows.
    w.f.ImageView1->SelectRect(10, 10, 59, 39);
    QTest::mouseDClick(w.f.ImageView1, Qt::LeftButton, {}, w.f.ImageView1->rect().center());
    QCOMPARE(w.f.ViewBitmap()->Width(), 50);
    QCOMPARE(w.f.ViewBitmap()->Height(), 30);
    QVERIFY(!w.f.ImageView1->Selected());
    QCOMPARE(w.f.ImageView1->MouseInteract(), IEMI(miScroll));
  }

  // The selection tool's own double click: the first click must not remove the selection.
  void doubleClickWithTheSelectionToolCrops() {
    TWindow w;
    w.f.Select1->trigger();
    const QPoint a = w.f.ImageView1->ImageToScreen(QPoint(10, 10));
    const QPoint b = w.f.ImageView1->ImageToScreen(QPoint(40, 30));
    QTest::mousePress(w.f.ImageView1, Qt::LeftButton, {}, a);
    QTest::mouseMove(w.f.ImageView1, b);
    QTest::mouseRelease(w.f.ImageView1, Qt::LeftButton, {}, b);
    QVERIFY(w.f.ImageView1->Selected());
    // Dragging from (10,10) to (40,30) leaves the end out, so the crop is 30 by 20.
    QTest::mouseDClick(w.f.ImageView1, Qt::LeftButton, {}, (a + b) / 2);
    QCOMPARE(w.f.ViewBitmap()->Width(), 30);
    QCOMPARE(w.f.ViewBitmap()->Height(), 20);
    // with the selection tool, a single click removes a selection
    w.f.Select1->trigger();
    w.f.ImageView1->SelectRect(1, 1, 5, 5);
    QTest::mouseClick(w.f.ImageView1, Qt::LeftButton, {},
                      w.f.ImageView1->ImageToScreen(QPoint(20, 15)));
    // QTRY allows the selection to be removed after the click handling has returned.
    QTRY_VERIFY(!w.f.ImageView1->Selected());
  }

  void afterCropDraggingScrollsAndClicksDoNotZoom() {
    // The fitted 3000 by 2000 image starts in zoom-and-scroll mode, so a click zooms in.
    TWindow w(3000, 2000);
    QCOMPARE(w.f.ImageView1->MouseInteract(), IEMI(miZoom) | IEMI(miScroll));
    // before: a click zooms
    const double fit = w.f.ImageView1->Zoom();
    QTest::mouseClick(w.f.ImageView1, Qt::LeftButton, {}, w.f.ImageView1->rect().center());
    QVERIFY(w.f.ImageView1->Zoom() > fit);
    // Both corners included: the crop is 2500 by 1800, and the view is then set to 100%.
    w.f.ImageView1->SelectRect(0, 0, 2499, 1799);
    w.f.Cropselected1->trigger();
    w.f.Zoom100->trigger();
    QCOMPARE(w.f.ImageView1->Zoom(), 100.0);
    const QPoint c = w.f.ImageView1->rect().center();
    const QPoint before = w.f.ImageView1->ViewOrigin();
    QTest::mousePress(w.f.ImageView1, Qt::LeftButton, {}, c);
    QTest::mouseMove(w.f.ImageView1, c - QPoint(60, 40));
    QTest::mouseRelease(w.f.ImageView1, Qt::LeftButton, {}, c - QPoint(60, 40));
    // Dragging by (-60,-40) moves the origin by (+60,+40), so the image follows the mouse.
    QCOMPARE(w.f.ImageView1->ViewOrigin(), before + QPoint(60, 40));
    QTest::mouseClick(w.f.ImageView1, Qt::LeftButton, {}, c);
    QCOMPARE(w.f.ImageView1->Zoom(), 100.0);
  }

  void zoomAndFit() {
    TWindow w(50, 30);
    TIEImageView* v = w.f.ImageView1;
    // Fit uses the smaller of the two axis ratios; a 600 by 300 view, for example, gives min(1200,
    // 1000) = 1000.
    const double expect = std::min(v->width() * 100.0 / 50, v->height() * 100.0 / 30);
    QCOMPARE(v->Zoom(), expect); // small images are stretched to fit
    w.f.Zoom100->trigger();
    QCOMPARE(v->Zoom(), 100.0);
    v->Fit(false);
    // Fit(false) keeps 100% for an image smaller than the view; TWindow's Fit(true) is what
    // stretches it.
    QCOMPARE(v->Zoom(), 100.0);
    w.f.FitAction->trigger();
    QCOMPARE(v->Zoom(), expect);
  }

  // Repaints reuse the display copy; a changed image or zoom rebuilds it once.
  void paintsReuseTheDisplayCopy() {
    TWindow w(2400, 1600);
    TIEImageView* v = w.f.ImageView1;
    QImage target(v->size(), QImage::Format_RGB32);
    {
      QPainter p(&target);
      v->PaintTo(p);
    }
    // DisplayBuilds counts how often the reduced display copy is rebuilt; the three repaints below
    // must not add to it.
    const int builds = v->DisplayBuilds();
    QVERIFY(v->DisplayCopy().width() < 2400); // reduced to the zoom
    for (int i = 0; i < 3; ++i) {
      QPainter p(&target);
      v->PaintTo(p);
    }
    QCOMPARE(v->DisplayBuilds(), builds);
    // the painted picture shows the image's colours (centre pixel against the buffer)
    const QPoint mid = v->ImageToScreen(QPoint(1200, 800));
    // Mapping back gives the source pixel that this screen point actually shows after rounding.
    const QPoint px = v->ScreenToImage(mid);
    const uint8_t* src = w.f.ViewBitmap()->GetScanLine(px.y()) + px.x() * 3;
    const QRgb got = target.pixel(mid);
    // Red is compared with the third byte of each pixel. The wide tolerance allows for smoothing
    // across the checkerboard edges.
    QVERIFY(std::abs(qRed(got) - src[2]) < 90); // smoothed, so only roughly
  }

  // One row per page, named by the page operation's caption: colour pages open from ColorAdjust1,
  // the others from Effects1.
  void previewPagesApplyWithUndoAndCancelKeepsTheImage_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<bool>("effects");
    for (TPreviewEffect e : {peContrast, peHSV, peHSL, peRGB, peEqualize, peFFT, peGamma, peSharpen,
                             peAutoEnhance, peColorCurve, peLevels, peOtherColor})
      QTest::newRow(TKPageOperation(e)->Caption.c_str()) << int(e) << false;
    for (TPreviewEffect e : {peUserFilt, peBumpMap, peLens, peMorph, peRotate, peResize,
                             peSoftShadow, peCrop, peOtherEffects})
      QTest::newRow(TKPageOperation(e)->Caption.c_str()) << int(e) << true;
  }
  void previewPagesApplyWithUndoAndCancelKeepsTheImage() {
    QFETCH(int, page);
    QFETCH(bool, effects);
    TWindow w;
    const auto original = Pixels(*w.f.ViewBitmap());
    QAction* open = effects ? w.f.Effects1 : w.f.ColorAdjust1;
    for (bool confirm : {false, true}) {
      bool shown = false;
      // The dialog is modal, so all checks and the final accept or reject run before trigger()
      // returns.
      w.f.PreviewsDialog().OnShow = [&](QDialog& d) {
        auto* tabs = d.findChild<QTabWidget*>("Pages");
        QWidget* pageWidget = tabs->findChild<QWidget*>(QString("page%1").arg(page));
        QVERIFY(pageWidget);
        tabs->setCurrentWidget(pageWidget);
        // every page of the other set is absent
        QCOMPARE(tabs->count(), effects ? 9 : 12);
        // the page's title and controls are those of its operation's record
        const TKOperation* op = TKPageOperation(TPreviewEffect(page));
        QCOMPARE(tabs->tabText(tabs->indexOf(pageWidget)), QString::fromStdString(op->Caption));
        for (const TKOpArg& a : op->Args) {
          auto* c = pageWidget->findChild<QWidget*>(QString::fromStdString(a.Name));
          QVERIFY2(c, a.Name.c_str());
          if (auto* sb = qobject_cast<QSpinBox*>(c)) {
            QCOMPARE(sb->value(), int(a.Default));
            QCOMPARE(sb->minimum(), int(a.Min));
            QCOMPARE(sb->maximum(), int(a.Max));
          }
        }
        // Changing the first combo and spin box, to just past the middle of its range, makes the
        // applied result differ from the original.
        if (auto* c = pageWidget->findChild<QComboBox*>()) c->setCurrentIndex(1);
        if (auto* s = pageWidget->findChild<QSpinBox*>())
          s->setValue((s->minimum() + s->maximum()) / 2 + 1);
        // The short wait lets the preview result be produced before it is checked.
        QTest::qWait(10);
        QVERIFY(!d.findChild<QLabel*>("PreviewResult")->pixmap().isNull());
        shown = true;
        if (confirm)
          d.accept();
        else
          d.reject();
      };
      w.f.ProgressBar1->setValue(50);
      open->trigger();
      QVERIFY(shown);
      QCOMPARE(w.f.ProgressBar1->value(), 0);
      // After Cancel, the image and the undo count are untouched. The confirmed pass then leaves
      // exactly one undo step, which Undo1Click reverts.
      if (!confirm) {
        QVERIFY(Pixels(*w.f.ViewBitmap()) == original);
        QCOMPARE(w.f.ImageProc1().GetUndoCount(), 0);
      }
    }
    QVERIFY(Pixels(*w.f.ViewBitmap()) != original);
    QCOMPARE(w.f.ImageProc1().GetUndoCount(), 1);
    w.f.Undo1Click();
    QVERIFY(Pixels(*w.f.ViewBitmap()) == original);
  }

  // A page that turns the preview on its side must not grow the dialog for good.
  void effectsDialogKeepsItsSizeAcrossTheRotatePage() {
    // A 120 by 60 image on its side becomes 60 by 120 on the rotate page. The dialog size must
    // match the first size both on that page and after returning to page 0.
    TWindow w(120, 60);
    bool shown = false;
    w.f.PreviewsDialog().OnShow = [&](QDialog& d) {
      QTest::qWait(20);
      const QSize before = d.size();
      auto* tabs = d.findChild<QTabWidget*>("Pages");
      QWidget* rotate = tabs->findChild<QWidget*>(QString("page%1").arg(int(peRotate)));
      tabs->setCurrentWidget(rotate);
      QTest::qWait(20);
      QCOMPARE(d.size(), before);
      tabs->setCurrentIndex(0);
      QTest::qWait(20);
      QCOMPARE(d.size(), before);
      shown = true;
      d.reject();
    };
    w.f.Effects1->trigger();
    QVERIFY(shown);
  }

  // Scroll bars appear exactly while the zoomed image is larger than the view.
  void scrollBarsWhileTheImageExceedsTheView() {
    TWindow w(2400, 1600);
    QWidget* h = w.f.ImageView1->findChild<QWidget*>("HorizontalScrollBar");
    QWidget* v = w.f.ImageView1->findChild<QWidget*>("VerticalScrollBar");
    QVERIFY(h && v);
    QVERIFY(!h->isVisible() && !v->isVisible()); // fitted
    w.f.Zoom100->trigger();
    QVERIFY(h->isVisible() && v->isVisible());
    auto* hb = static_cast<QAbstractSlider*>(h);
    // At 100% the range is the image width minus the view width; a 900-wide view, for example,
    // gives 1500.
    QCOMPARE(hb->maximum(), 2400 - w.f.ImageView1->width());
    hb->setValue(300);
    // Moving the bar scrolls the view, so the origin follows the bar value.
    QCOMPARE(w.f.ImageView1->ViewOrigin().x(), 300);
    w.f.FitAction->trigger();
    QVERIFY(!h->isVisible() && !v->isVisible());
  }
};

TK_APP_TEST_MAIN(TMenuTest)
#include "menu_test.moc"
