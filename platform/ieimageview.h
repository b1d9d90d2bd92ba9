// TIEImageView: the image viewer widget. It shows a TIEBitmap at a zoom given in percent, fits it
// into the widget (optionally enlarging small images), scrolls by dragging, zooms by clicking and
// draws a rectangular selection kept as a one-bit TIEMask of the image's size.
//
// Painting never scales the whole buffer: the viewer keeps a display copy of the image and, for
// zooms below 100 %, a copy reduced to the current zoom; a repaint copies only the visible part.
#pragma once

#include <QImage>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "imageio/iebitmap.h"
#include "platform/iedisplaysink.h"
#include "proc/ieview.h"

// Mouse interaction items (bit n of the set for item n).
enum TIEMouseInteractItem : uint8_t { miZoom = 0, miScroll = 1, miSelect = 3 };
using TIEMouseInteract = uint32_t;
constexpr TIEMouseInteract IEMI(TIEMouseInteractItem i) {
  return 1u << i;
}

class TIEImageView : public QWidget, public TIEView, public TIEDisplaySink {
  Q_OBJECT
public:
  explicit TIEImageView(QWidget* Parent = nullptr);
  ~TIEImageView() override;

  // ---- TIEView ----
  TIEBitmap* IEBitmap() override { return fBitmap.get(); }
  bool Selected() override { return fSelected; }
  TIEMask* SelectionMask() override;
  void Deselect() override;
  TColor Background() override;
  void Update() override { ImageChanged(); }
  void ImageChange() override { ImageChanged(); }
  void LockPaint() override { ++fPaintLock; }
  void UnlockPaint() override;

  // ---- TIEDisplaySink ----
  TIEBitmap* SinkBitmap() override { return fBitmap.get(); }
  void SinkImageChanged() override { ImageChanged(); }

  // Keeps the buffer in a device-independent bitmap (ieTBitmap) instead of the default place.
  void SetLegacyBitmap(bool v);
  bool LegacyBitmap() const { return fBitmap->Location() == ieTBitmap; }

  // ---- Zoom and scrolling ----
  double Zoom() const { return fZoom; }
  void SetZoom(double Percent);
  // Zoom so that the whole image is visible; StretchSmall also enlarges small images.
  void Fit(bool StretchSmall = true);
  // Linear filtering when the zoom is not 100 % (off: nearest neighbour).
  void SetSmoothZoom(bool v);
  bool SmoothZoom() const { return fSmooth; }
  // Top-left of the visible part, in zoomed pixels.
  QPoint ViewOrigin() const { return QPoint(fViewX, fViewY); }
  void SetViewOrigin(int x, int y);
  // Widget point to image pixel (may lie outside the image).
  QPoint ScreenToImage(QPoint p) const;
  QPoint ImageToScreen(QPoint p) const;

  // Text drawn in the middle while the viewer holds no image ("no preview", a load failure).
  void SetPlaceholderText(const QString& Text);
  QString PlaceholderText() const { return fPlaceholder; }
  // Scroll bars, shown while the zoomed image is larger than the view.
  class QScrollBar* HorizontalScrollBar() const {
    return fHBar;
  }
  class QScrollBar* VerticalScrollBar() const {
    return fVBar;
  }

  // ---- Mouse interaction and selection ----
  TIEMouseInteract MouseInteract() const { return fInteract; }
  void SetMouseInteract(TIEMouseInteract v);
  // Selects the inclusive rectangle x1..x2, y1..y2 of image pixels (clipped).
  void SelectRect(int x1, int y1, int x2, int y2);

  // The reduced display copy in use (null image when none): for tests and benchmarks.
  const QImage& DisplayCopy() const { return fScaled.isNull() ? fFull : fScaled; }
  // Number of display rebuilds (tests check that paints reuse the copy).
  int DisplayBuilds() const { return fBuilds; }
  // Paints the current view into a painter of the widget's size (the benchmark drives this).
  void PaintTo(class QPainter& p);

signals:
  void clicked();
  void doubleClicked();
  void mouseEntered();
  void selectionChanged();
  void zoomChanged(double Percent);

protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void wheelEvent(QWheelEvent*) override;

private:
  void ImageChanged();
  void BuildFull();
  void EnsureScaled();
  void ClampView();
  QRect ImageRectOnScreen() const;
  int ScaledW() const;
  int ScaledH() const;
  void UpdateScrollBars();

  std::unique_ptr<TIEBitmap> fBitmap;
  TIEMask fMask;
  bool fSelected = false;
  double fZoom = 100;
  bool fSmooth = true;
  bool fFitMode = false, fFitStretch = true;
  int fViewX = 0, fViewY = 0;
  TIEMouseInteract fInteract = IEMI(miZoom) | IEMI(miScroll);
  QImage fFull;   // the image as shown at 100 %
  QImage fScaled; // fFull reduced to the current zoom (zoom < 100 %)
  bool fFullValid = false;
  int fBuilds = 0;
  int fPaintLock = 0;
  // mouse state
  bool fPressed = false, fDragged = false, fSelecting = false;
  QPoint fPressPos, fPressView, fSelStart, fSelEnd;
  int fClickTicket = 0;
  QString fPlaceholder;
  class QScrollBar *fHBar, *fVBar;
  bool fSyncingBars = false;
};
