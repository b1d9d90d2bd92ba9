/*
 * Implements the viewer widget: the buffer is turned into a 24-bit display image once per change
 * (BuildFull), reduced once per zoom below 100 % (EnsureScaled), and each paint copies only the
 * part that lies inside the widget. The view origin fViewX, fViewY is in zoomed pixels; it is
 * clamped, and the scroll bars are synced, through ClampView after zooms, resizes and scrolls.
 * ImageChanged must follow any change to the buffer: it drops both display copies and refits or
 * reclamps. Press, move and release track a rubber-band selection, drag scrolling or click
 * zooming, and a ticket counter holds back a click's deselection until a double click is ruled
 * out.
 */
#include "platform/ieimageview.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
// Manhattan distance in widget pixels that the mouse must move after a press before it counts as a
// drag, so a slightly shaky click still zooms or deselects.
constexpr int kDragThreshold = 3;
} // namespace

TIEImageView::TIEImageView(QWidget* Parent)
    : QWidget(Parent), fBitmap(std::make_unique<TIEBitmap>()) {
  setMouseTracking(false);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(16, 16);
  fHBar = new QScrollBar(Qt::Horizontal, this);
  fVBar = new QScrollBar(Qt::Vertical, this);
  fHBar->setObjectName("HorizontalScrollBar");
  fVBar->setObjectName("VerticalScrollBar");
  for (QScrollBar* b : {fHBar, fVBar}) {
    b->hide();
    b->setCursor(Qt::ArrowCursor);
    connect(b, &QScrollBar::valueChanged, this, [this] {
      // While UpdateScrollBars writes the values, fSyncingBars is set, so only user moves of a bar
      // scroll the view; without it setValue would re-enter SetViewOrigin.
      if (fSyncingBars) return;
      SetViewOrigin(fHBar->value(), fVBar->value());
    });
  }
}

void TIEImageView::SetPlaceholderText(const QString& Text) {
  if (Text == fPlaceholder) return;
  fPlaceholder = Text;
  update();
}

// The bars lie over the right and bottom edges of the view; they follow the visible part.
void TIEImageView::UpdateScrollBars() {
  const bool empty = fBitmap->IsEmpty();
  // The range is how far the zoomed image exceeds the view: a 1000-pixel-wide image at 150 % in an
  // 800-pixel view gives 1500 − 800 = 700.
  const int rangeX = empty ? 0 : std::max(0, ScaledW() - width());
  const int rangeY = empty ? 0 : std::max(0, ScaledH() - height());
  const int ext = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  fSyncingBars = true;
  fHBar->setRange(0, rangeX);
  fHBar->setPageStep(std::max(1, width()));
  fHBar->setSingleStep(std::max(1, width() / 20));
  fHBar->setValue(fViewX);
  fVBar->setRange(0, rangeY);
  fVBar->setPageStep(std::max(1, height()));
  fVBar->setSingleStep(std::max(1, height() / 20));
  fVBar->setValue(fViewY);
  fSyncingBars = false;
  // Each bar is shortened by the other's thickness only while the other is shown, so the two do
  // not overlap in the corner.
  fHBar->setGeometry(0, height() - ext, width() - (rangeY > 0 ? ext : 0), ext);
  fVBar->setGeometry(width() - ext, 0, ext, height() - (rangeX > 0 ? ext : 0));
  fHBar->setVisible(rangeX > 0);
  fVBar->setVisible(rangeY > 0);
}

TIEImageView::~TIEImageView() = default;

TIEMask* TIEImageView::SelectionMask() {
  // The mask is reallocated whenever its size differs from the buffer's, so callers always get a
  // mask of the image's size.
  if (fMask.Width() != fBitmap->Width() || fMask.Height() != fBitmap->Height())
    fMask.AllocateBits(fBitmap->Width(), fBitmap->Height(), 1);
  return &fMask;
}

void TIEImageView::Deselect() {
  const bool was = fSelected;
  fSelected = false;
  fSelecting = false;
  if (fMask.Width() > 0) fMask.Empty();
  // selectionChanged fires only when a selection existed, but the view always repaints, which also
  // removes a rubber band that is in progress.
  if (was) emit selectionChanged();
  update();
}

TColor TIEImageView::Background() {
  const QColor c = palette().color(QPalette::Button);
  // Red goes in the low byte, then green, then blue: (255, 128, 0) gives 0x0080FF.
  return TColor(c.red()) | (TColor(c.green()) << 8) | (TColor(c.blue()) << 16);
}

void TIEImageView::UnlockPaint() {
  // Extra unlocks are ignored, and any call that leaves the count at zero repaints.
  if (fPaintLock > 0) --fPaintLock;
  if (fPaintLock == 0) update();
}

void TIEImageView::SetLegacyBitmap(bool v) {
  fBitmap->SetLocation(v ? ieTBitmap : ieFile);
}

void TIEImageView::ImageChanged() {
  fFullValid = false;
  fFull = QImage();
  fScaled = QImage();
  // A selection survives only while the mask still has the buffer's size.
  if (fSelected && (fMask.Width() != fBitmap->Width() || fMask.Height() != fBitmap->Height()))
    Deselect();
  if (fFitMode)
    Fit(fFitStretch);
  else
    ClampView();
  update();
}

// Copies the buffer into a display image through row pointers (other pixel formats go through a
// 24-bit working copy first).
void TIEImageView::BuildFull() {
  if (fFullValid) return;
  // The flag is set before the work, so an empty image or a failed allocation is not retried until
  // ImageChanged clears it.
  fFullValid = true;
  fScaled = QImage();
  fFull = QImage();
  if (fBitmap->IsEmpty()) return;
  ++fBuilds;
  const TIEBitmap* src = fBitmap.get();
  std::unique_ptr<TIEBitmap> tmp;
  if (src->PixelFormat() != ie24RGB) {
    tmp = std::make_unique<TIEBitmap>();
    // The conversion works on a copy, so the viewer's buffer keeps its own pixel format.
    tmp->AssignEx(fBitmap.get(), false);
    tmp->ConvertToPixelFormat(ie24RGB);
    src = tmp.get();
  }
  const int w = src->Width(), h = src->Height();
  fFull = QImage(w, h, QImage::Format_BGR888);
  // A null image, which means the allocation failed, leaves fFull null, and painting then draws
  // only the background.
  if (fFull.isNull()) return;
  for (int y = 0; y < h; ++y) {
    // TRGB is blue, green, red in memory; Format_BGR888 stores the same byte order.
    std::memcpy(fFull.scanLine(y), src->GetScanLine(y), size_t(w) * 3);
  }
}

int TIEImageView::ScaledW() const {
  // The zoomed size is rounded and is at least 1: a width of 333 at 50 % gives lround(166.5) =
  // 167.
  return std::max(1, int(std::lround(fBitmap->Width() * fZoom / 100.0)));
}
int TIEImageView::ScaledH() const {
  return std::max(1, int(std::lround(fBitmap->Height() * fZoom / 100.0)));
}

// The reduced copy for zooms below 100 %, built once per zoom.
void TIEImageView::EnsureScaled() {
  BuildFull();
  // At 100 % and above, painting scales fFull as it draws, so no reduced copy is kept.
  if (fFull.isNull() || fZoom >= 100) {
    fScaled = QImage();
    return;
  }
  const int sw = ScaledW(), sh = ScaledH();
  // The copy is rebuilt only when the zoomed size changed; SetSmoothZoom and BuildFull clear it to
  // force a rebuild.
  if (!fScaled.isNull() && fScaled.width() == sw && fScaled.height() == sh) return;
  ++fBuilds;
  fScaled = fFull.scaled(sw, sh, Qt::IgnoreAspectRatio,
                         fSmooth ? Qt::SmoothTransformation : Qt::FastTransformation);
}

QRect TIEImageView::ImageRectOnScreen() const {
  const int sw = ScaledW(), sh = ScaledH();
  // On an axis where the zoomed image is smaller than the widget, it is centred (600 wide in an
  // 800-wide widget starts at x 100); otherwise it is shifted by the view origin.
  const int x = sw < width() ? (width() - sw) / 2 : -fViewX;
  const int y = sh < height() ? (height() - sh) / 2 : -fViewY;
  return QRect(x, y, sw, sh);
}

void TIEImageView::ClampView() {
  if (fBitmap->IsEmpty()) {
    fViewX = fViewY = 0;
  } else {
    // The origin runs from 0 to the zoomed size minus the view size, so the image's far edge never
    // moves inside the widget's edge.
    fViewX = std::clamp(fViewX, 0, std::max(0, ScaledW() - width()));
    fViewY = std::clamp(fViewY, 0, std::max(0, ScaledH() - height()));
  }
  UpdateScrollBars();
}

void TIEImageView::SetViewOrigin(int x, int y) {
  fViewX = x;
  fViewY = y;
  ClampView();
  update();
}

void TIEImageView::SetZoom(double Percent) {
  // A zoom request leaves fit mode even when the zoom ends up unchanged.
  fFitMode = false;
  Percent = std::clamp(Percent, 0.1, 6400.0);
  if (Percent == fZoom) return;
  // keep the centre of the view in place
  const double cx = (fViewX + width() / 2.0) / fZoom, cy = (fViewY + height() / 2.0) / fZoom;
  fZoom = Percent;
  fViewX = int(cx * fZoom - width() / 2.0);
  fViewY = int(cy * fZoom - height() / 2.0);
  ClampView();
  emit zoomChanged(fZoom);
  update();
}

void TIEImageView::Fit(bool StretchSmall) {
  fFitMode = true;
  fFitStretch = StretchSmall;
  if (fBitmap->IsEmpty() || width() <= 0 || height() <= 0) {
    UpdateScrollBars();
    return;
  }
  // This is the largest zoom at which both sides fit: 2000×1000 in 800×600 gives min(40, 60) = 40
  // %. Without StretchSmall it never goes above 100 %.
  double z = std::min(width() * 100.0 / fBitmap->Width(), height() * 100.0 / fBitmap->Height());
  if (!StretchSmall) z = std::min(z, 100.0);
  if (z != fZoom) {
    fZoom = std::max(z, 0.1);
    emit zoomChanged(fZoom);
  }
  // A fitted image needs no scrolling, so the origin goes back to the corner.
  fViewX = fViewY = 0;
  UpdateScrollBars();
  update();
}

void TIEImageView::SetSmoothZoom(bool v) {
  if (v == fSmooth) return;
  fSmooth = v;
  // Dropping the reduced copy makes it rebuild with the new filter.
  fScaled = QImage();
  update();
}

QPoint TIEImageView::ScreenToImage(QPoint p) const {
  const QRect r = ImageRectOnScreen();
  // floor sends points left of or above the image to negative pixels: at 200 %, one widget pixel
  // to the left gives −0.5 → −1 rather than 0.
  return QPoint(int(std::floor((p.x() - r.x()) * 100.0 / fZoom)),
                int(std::floor((p.y() - r.y()) * 100.0 / fZoom)));
}

QPoint TIEImageView::ImageToScreen(QPoint p) const {
  const QRect r = ImageRectOnScreen();
  return QPoint(r.x() + int(std::lround(p.x() * fZoom / 100.0)),
                r.y() + int(std::lround(p.y() * fZoom / 100.0)));
}

void TIEImageView::SetMouseInteract(TIEMouseInteract v) {
  fInteract = v;
  setCursor(v & IEMI(miSelect) ? Qt::CrossCursor : Qt::ArrowCursor);
}

void TIEImageView::SelectRect(int x1, int y1, int x2, int y2) {
  if (fBitmap->IsEmpty()) return;
  // The corners may come in either order; if clipping leaves nothing inside the image, the
  // selection is removed.
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, fBitmap->Width() - 1);
  y2 = std::min(y2, fBitmap->Height() - 1);
  if (x2 < x1 || y2 < y1) {
    Deselect();
    return;
  }
  fMask.AllocateBits(fBitmap->Width(), fBitmap->Height(), 1);
  fMask.SelectRectangle(x1, y1, x2, y2, 1);
  fSelected = true;
  emit selectionChanged();
  update();
}

void TIEImageView::PaintTo(QPainter& p) {
  p.fillRect(rect(), palette().color(QPalette::Button));
  if (fBitmap->IsEmpty()) {
    if (!fPlaceholder.isEmpty()) {
      p.setPen(palette().color(QPalette::ButtonText));
      p.drawText(rect().adjusted(4, 4, -4, -4), Qt::AlignCenter | Qt::TextWordWrap, fPlaceholder);
    }
    return;
  }
  EnsureScaled();
  if (fFull.isNull()) return;
  const QRect img = ImageRectOnScreen();
  const QRect vis = img.intersected(rect());
  if (vis.isEmpty()) return;
  if (!fScaled.isNull()) {
    // 1:1 copy of the visible part of the reduced image
    p.drawImage(vis.topLeft(), fScaled, vis.translated(-img.topLeft()));
  } else {
    // Zooms of 100 % and above map the visible widget rectangle back to a fractional source
    // rectangle: at 400 %, a visible part 100 pixels wide reads 25 source pixels.
    const double f = 100.0 / fZoom;
    const QRectF src((vis.x() - img.x()) * f, (vis.y() - img.y()) * f, vis.width() * f,
                     vis.height() * f);
    // At exactly 100 % the copy is 1:1, so smoothing is turned off.
    p.setRenderHint(QPainter::SmoothPixmapTransform, fSmooth && fZoom != 100);
    p.drawImage(QRectF(vis), fFull, src);
  }
  QRect sel;
  // While dragging, the rubber band spans the two image points. Otherwise it is the mask's
  // inclusive bounds fX1..fX2, fY1..fY2, hence the +1 on the far corner and the −1 adjustment.
  if (fSelecting) {
    sel = QRect(ImageToScreen(fSelStart), ImageToScreen(fSelEnd)).normalized();
  } else if (fSelected && !fMask.IsEmpty()) {
    sel = QRect(ImageToScreen(QPoint(fMask.fX1, fMask.fY1)),
                ImageToScreen(QPoint(fMask.fX2 + 1, fMask.fY2 + 1)))
              .adjusted(0, 0, -1, -1);
  }
  if (!sel.isNull()) {
    // The outline is drawn twice, a solid white line under a dashed black one, so that it shows on
    // both light and dark images.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(Qt::white, 1, Qt::SolidLine));
    p.drawRect(sel);
    p.setPen(QPen(Qt::black, 1, Qt::DashLine));
    p.drawRect(sel);
  }
}

void TIEImageView::paintEvent(QPaintEvent*) {
  // A locked view paints nothing, not even the background.
  if (fPaintLock > 0) return;
  QPainter p(this);
  PaintTo(p);
}

void TIEImageView::resizeEvent(QResizeEvent*) {
  if (fFitMode)
    Fit(fFitStretch);
  else
    ClampView();
}

void TIEImageView::mousePressEvent(QMouseEvent* e) {
  fPressed = true;
  fDragged = false;
  fPressPos = e->position().toPoint();
  // A drag scroll is measured from the press position and origin recorded here, not step by step.
  fPressView = QPoint(fViewX, fViewY);
  if ((fInteract & IEMI(miSelect)) && e->button() == Qt::LeftButton && !fBitmap->IsEmpty()) {
    fSelecting = true;
    fSelStart = fSelEnd = ScreenToImage(fPressPos);
  }
}

void TIEImageView::mouseMoveEvent(QMouseEvent* e) {
  if (!fPressed) return;
  const QPoint d = e->position().toPoint() - fPressPos;
  if (d.manhattanLength() > kDragThreshold) fDragged = true;
  if (fSelecting) {
    fSelEnd = ScreenToImage(e->position().toPoint());
    update();
  } else if (fInteract & IEMI(miScroll)) {
    // Scrolling by drag leaves fit mode.
    fFitMode = false;
    fViewX = fPressView.x() - d.x();
    fViewY = fPressView.y() - d.y();
    ClampView();
    update();
  }
}

void TIEImageView::mouseReleaseEvent(QMouseEvent* e) {
  if (!fPressed) return;
  fPressed = false;
  if (fSelecting) {
    fSelecting = false;
    fSelEnd = ScreenToImage(e->position().toPoint());
    if (fDragged) {
      // The end of a drag is exclusive: a drag from pixel 10 to pixel 20 selects 10..19.
      SelectRect(fSelStart.x(), fSelStart.y(), fSelEnd.x() - 1, fSelEnd.y() - 1);
    } else if (fSelected) {
      // A plain click removes the selection, unless it is the first half of a double click
      // (which crops to the selection): wait for the double-click interval first.
      const int ticket = ++fClickTicket;
      QTimer::singleShot(QApplication::doubleClickInterval(), this, [this, ticket] {
        if (ticket == fClickTicket) Deselect();
      });
    }
    update();
  } else if (!fDragged && (fInteract & IEMI(miZoom)) && !fBitmap->IsEmpty()) {
    const QPoint at = ScreenToImage(e->position().toPoint());
    // A click without a drag zooms in by 1.5, or out with the right button.
    const double z = e->button() == Qt::RightButton ? fZoom / 1.5 : fZoom * 1.5;
    // SetZoom keeps the view's centre; the next call then puts the clicked pixel under the mouse:
    // pixel 50 at 200 %, clicked at x 30, gives origin 100 − 30 = 70.
    SetZoom(z);
    // bring the clicked pixel under the mouse
    SetViewOrigin(int(at.x() * fZoom / 100.0 - e->position().x()),
                  int(at.y() * fZoom / 100.0 - e->position().y()));
  }
  // clicked is raised for any left click without a drag, including clicks in select mode.
  if (!fDragged && e->button() == Qt::LeftButton) emit clicked();
}

void TIEImageView::mouseDoubleClickEvent(QMouseEvent* e) {
  ++fClickTicket; // cancels a pending deselection
  fSelecting = false;
  // Clearing the press makes the release that follows the double click do nothing.
  fPressed = false;
  if (e->button() == Qt::LeftButton) emit doubleClicked();
}

void TIEImageView::enterEvent(QEnterEvent*) {
  emit mouseEntered();
}

void TIEImageView::wheelEvent(QWheelEvent* e) {
  if (fBitmap->IsEmpty()) return;
  if (e->modifiers() & Qt::ControlModifier) {
    // Ctrl with the wheel zooms by 1.25 per event.
    SetZoom(e->angleDelta().y() > 0 ? fZoom * 1.25 : fZoom / 1.25);
  } else {
    fFitMode = false;
    // The view scrolls by half the wheel delta, so a standard notch of 120 moves 60 zoomed pixels.
    SetViewOrigin(fViewX - e->angleDelta().x() / 2, fViewY - e->angleDelta().y() / 2);
  }
}
