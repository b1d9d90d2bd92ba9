// What the window tells about the shown photo: a one-line summary for the status bar and the
// information panel (EXIF fields and histograms of the image), toggled with I.
#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

class TIEBitmap;
class TIOParams;
class QLabel;

// Histograms of red, green, blue and luminance (grey coefficients of the settings object), 256
// bins each, of a 24-bit or 48-bit image (other formats through a 24-bit copy).
struct TKHistogram {
  std::array<std::array<uint32_t, 256>, 4> Bins{}; // 0 red, 1 green, 2 blue, 3 luminance
  uint32_t Peak = 0;                               // the largest bin of the four
};
TKHistogram TKComputeHistogram(const TIEBitmap& Image);

// "NAME  ·  W × H  ·  CAMERA  ·  1/250 s  ·  f/5.6  ·  ISO 200  ·  50 mm  ·  2000-11-19 13:01:50",
// leaving out what the file does not tell.
QString TKPhotoSummary(const QString& FileName, const TIEBitmap& Image, const TIOParams& Params);

// The EXIF fields worth showing, as (label, value) pairs in display order; empty values left out.
std::vector<std::pair<QString, QString>> TKExifFields(const TIOParams& Params);

class TKHistogramView : public QWidget {
  Q_OBJECT
public:
  explicit TKHistogramView(QWidget* Parent = nullptr);
  void SetHistogram(const TKHistogram& H);
  const TKHistogram& Histogram() const { return fHist; }
  QSize sizeHint() const override { return QSize(256, 120); }

protected:
  void paintEvent(class QPaintEvent*) override;

private:
  TKHistogram fHist;
};

class TFormInfoPanel : public QWidget {
  Q_OBJECT
public:
  explicit TFormInfoPanel(QWidget* Parent = nullptr);
  // Fills the panel from the shown image and its record (an empty image clears it).
  void ShowImage(TIEBitmap* Image, const TIOParams& Params);
  QLabel* Fields;
  TKHistogramView* HistogramView;
};
