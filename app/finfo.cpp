/*
 * Turns a loaded image and its metadata record into what the window shows about it.
 * TKComputeHistogram counts four 256-bin histograms. TKPhotoSummary builds the status-bar line and
 * TKExifFields the labelled rows; both share small formatters for exposure, aperture, focal
 * length, ISO, camera and capture time. Each formatter returns an empty string when the record
 * lacks the value, and both callers drop empty strings. TKHistogramView paints a histogram, and
 * TFormInfoPanel stacks that view over a scrollable rich-text table, filling both in ShowImage.
 */
#include "app/finfo.h"

#include <QDate>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

#include "imageio/iebitmap.h"
#include "imageio/iecommon.h"
#include "imageio/ioparams.h"

namespace {

// Decodes the record's UTF-8 text and trims surrounding whitespace, so fields holding only padding
// count as empty.
QString Text(const std::string& s) {
  return QString::fromUtf8(s.c_str()).trimmed();
}

QString Exposure(double t) {
  if (t <= 0) return QString();
  if (t >= 0.3) return QString::number(t, 'g', 3) + " s";
  return QString("1/%1 s").arg(std::lround(1.0 / t));
}

// One decimal place, so 5.6 gives "f/5.6" and 8 gives "f/8.0". Zero or less is unknown.
QString Aperture(double f) {
  return f > 0 ? "f/" + QString::number(f, 'f', 1) : QString();
}

// Up to four significant digits, so 50 gives "50 mm" and 18.5 gives "18.5 mm".
QString Focal(double mm) {
  return mm > 0 ? QString::number(mm, 'g', 4) + " mm" : QString();
}

// Only the first ISO entry of the record is used.
QString Iso(const TIOParams& p) {
  return p.EXIF_ISOSpeedRatings[0] > 0 ? QString("ISO %1").arg(p.EXIF_ISOSpeedRatings[0])
                                       : QString();
}

// "YYYY:MM:DD HH:MM:SS" as "YYYY-MM-DD HH:MM:SS"; other texts as they stand.
QString CaptureTime(const TIOParams& p) {
  // DateTime is the fallback when DateTimeOriginal is empty. Only positions 4 and 7 change, so the
  // colons of the time stay.
  QString t = Text(p.EXIF_DateTimeOriginal);
  if (t.isEmpty()) t = Text(p.EXIF_DateTime);
  if (t.size() >= 10 && t[4] == ':' && t[7] == ':') {
    t[4] = '-';
    t[7] = '-';
  }
  return t;
}

// A model that does not start with the make's first word gets the make in front: make "Maker Co"
// and model "Z5" give "Maker Co Z5". A missing model falls back to the RAW camera name.
QString Camera(const TIOParams& p) {
  QString make = Text(p.EXIF_Make), model = Text(p.EXIF_Model);
  if (model.isEmpty()) model = Text(p.RAW_Camera);
  // models usually repeat the make ("NIKON CORPORATION" / "NIKON D1")
  if (!make.isEmpty() && model.startsWith(make.section(' ', 0, 0), Qt::CaseInsensitive))
    return model;
  return (make + " " + model).trimmed();
}

} // namespace

// An empty image yields all-zero bins and Peak 0, which the view paints as a blank area. Formats
// other than 24-bit and 48-bit are counted from a converted copy, leaving the caller's image
// untouched.
TKHistogram TKComputeHistogram(const TIEBitmap& Image) {
  TKHistogram h;
  if (Image.IsEmpty()) return h;
  const TIEBitmap* src = &Image;
  std::unique_ptr<TIEBitmap> tmp;
  const bool deep = Image.PixelFormat() == ie48RGB;
  if (!deep && Image.PixelFormat() != ie24RGB) {
    tmp = std::make_unique<TIEBitmap>();
    tmp->AssignEx(&Image, false);
    tmp->ConvertToPixelFormat(ie24RGB);
    src = tmp.get();
  }
  const TIEGlobalSettings& g = IEGlobalSettings();
  // Luminance is the coefficient-weighted mean of the three channels. With coefficients 1, 2, 1
  // (sum 4) and pixel (200, 100, 40), it is (200 + 200 + 40) / 4 = 110. The max(1, …) guard avoids
  // a division by zero when all coefficients are 0.
  const int cr = g.RedToGrayCoef, cg = g.GreenToGrayCoef, cb = g.BlueToGrayCoef;
  const int sum = std::max(1, cr + cg + cb);
  auto& R = h.Bins[0];
  auto& G = h.Bins[1];
  auto& B = h.Bins[2];
  auto& L = h.Bins[3];
  const int w = src->Width();
  for (int y = 0; y < src->Height(); ++y) {
    const uint8_t* row = src->GetScanLine(y);
    if (deep) {
      const auto* p = reinterpret_cast<const uint16_t*>(row);
      for (int x = 0; x < w; ++x, p += 3) {
        // TRGB48 is red, green, blue
        const int r = p[0] >> 8, gg = p[1] >> 8, b = p[2] >> 8;
        ++R[r];
        ++G[gg];
        ++B[b];
        ++L[(r * cr + gg * cg + b * cb) / sum];
      }
    } else {
      for (int x = 0; x < w; ++x, row += 3) {
        // 24-bit scan lines hold blue, green, red in that order.
        const int b = row[0], gg = row[1], r = row[2];
        ++R[r];
        ++G[gg];
        ++B[b];
        ++L[(r * cr + gg * cg + b * cb) / sum];
      }
    }
  }
  // Peak is the largest count over all four channels, so one scale fits them all.
  for (const auto& ch : h.Bins)
    for (uint32_t v : ch) h.Peak = std::max(h.Peak, v);
  return h;
}

// Gives the name without its folder, then the size, then the non-empty EXIF items, joined by a
// spaced middle dot.
QString TKPhotoSummary(const QString& FileName, const TIEBitmap& Image, const TIOParams& Params) {
  QStringList parts;
  if (!FileName.isEmpty()) parts << QFileInfo(FileName).fileName();
  if (!Image.IsEmpty()) parts << QString("%1 \u00d7 %2").arg(Image.Width()).arg(Image.Height());
  for (const QString& s :
       {Camera(Params), Exposure(Params.EXIF_ExposureTime), Aperture(Params.EXIF_FNumber),
        Iso(Params), Focal(Params.EXIF_FocalLength), CaptureTime(Params)})
    if (!s.isEmpty()) parts << s;
  return parts.join(QString::fromUtf8("  \u00b7  "));
}

// Rows come back in the order the add calls appear below. The add helper skips any empty value.
std::vector<std::pair<QString, QString>> TKExifFields(const TIOParams& p) {
  std::vector<std::pair<QString, QString>> f;
  auto add = [&f](const QString& label, const QString& value) {
    if (!value.isEmpty()) f.emplace_back(label, value);
  };
  add("Make", Text(p.EXIF_Make));
  // Like Camera, the model falls back to the RAW camera name, but here the make is never merged
  // into it.
  add("Model", Text(p.EXIF_Model).isEmpty() ? Text(p.RAW_Camera) : Text(p.EXIF_Model));
  add("Lens", Text(p.EXIF_LensModel));
  add("Captured", CaptureTime(p));
  add("Exposure", Exposure(p.EXIF_ExposureTime));
  add("Aperture", Aperture(p.EXIF_FNumber));
  add("ISO",
      p.EXIF_ISOSpeedRatings[0] > 0 ? QString::number(p.EXIF_ISOSpeedRatings[0]) : QString());
  add("Focal length", Focal(p.EXIF_FocalLength));
  add("Focal length (35 mm)", p.EXIF_FocalLengthIn35mmFilm > 0
                                  ? QString::number(p.EXIF_FocalLengthIn35mmFilm) + " mm"
                                  : QString());
  // Values of -1000 and below are treated as not recorded.
  add("Exposure bias", p.EXIF_ExposureBiasValue > -1000
                           ? QString::number(p.EXIF_ExposureBiasValue, 'g', 3) + " EV"
                           : QString());
  // A negative value means absent. Otherwise bit 0 decides: 0x19 gives "fired" and 0x10 gives "did
  // not fire".
  add("Flash", p.EXIF_Flash >= 0 ? ((p.EXIF_Flash & 1) ? QString("fired") : QString("did not fire"))
                                 : QString());
  add("Software", Text(p.EXIF_Software));
  add("Artist", Text(p.EXIF_Artist));
  add("Description", Text(p.EXIF_ImageDescription));
  add("Serial number", Text(p.EXIF_BodySerialNumber));
  return f;
}

TKHistogramView::TKHistogramView(QWidget* Parent) : QWidget(Parent) {
  setMinimumSize(128, 80);
}

void TKHistogramView::SetHistogram(const TKHistogram& H) {
  fHist = H;
  update();
}

// Heights use a square-root scale. With Peak 10000, top is 100, and a bin of 2500 reaches 50/100
// of the usable height.
void TKHistogramView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(32, 32, 32));
  if (fHist.Peak == 0) return;
  p.setRenderHint(QPainter::Antialiasing, true);
  const QColor colours[4] = {QColor(230, 60, 60, 110), QColor(60, 200, 60, 110),
                             QColor(70, 110, 240, 110), QColor(235, 235, 235, 150)};
  // square-root scale, so a dominant bin does not flatten the rest
  const double top = std::sqrt(double(fHist.Peak));
  const double w = width(), h = height();
  for (int c = 0; c < 4; ++c) {
    QPainterPath path(QPointF(0, h));
    // Each point sits at the centre of its bin's slice of the width. The usable height is h - 2,
    // which leaves a thin margin at the top.
    for (int i = 0; i < 256; ++i)
      path.lineTo((i + 0.5) * w / 256.0,
                  h - std::sqrt(double(fHist.Bins[size_t(c)][size_t(i)])) / top * (h - 2));
    path.lineTo(w, h);
    path.closeSubpath();
    // Luminance is drawn last as an outline, so it stays visible over the three translucent filled
    // channels.
    if (c == 3) {
      p.setPen(QPen(colours[c], 1));
      p.setBrush(Qt::NoBrush);
    } else {
      p.setPen(Qt::NoPen);
      p.setBrush(colours[c]);
    }
    p.drawPath(path);
  }
}

TFormInfoPanel::TFormInfoPanel(QWidget* Parent) : QWidget(Parent) {
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(4, 4, 4, 4);
  HistogramView = new TKHistogramView(this);
  HistogramView->setObjectName("HistogramView");
  l->addWidget(HistogramView);
  Fields = new QLabel(this);
  Fields->setObjectName("InfoFields");
  Fields->setTextFormat(Qt::RichText);
  Fields->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  Fields->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setWidget(Fields);
  scroll->setFrameShape(QFrame::NoFrame);
  l->addWidget(scroll, 1);
  setMinimumWidth(220);
}

// A null or empty image clears both the histogram and the table.
void TFormInfoPanel::ShowImage(TIEBitmap* Image, const TIOParams& Params) {
  if (!Image || Image->IsEmpty()) {
    HistogramView->SetHistogram(TKHistogram());
    Fields->clear();
    return;
  }
  HistogramView->SetHistogram(TKComputeHistogram(*Image));
  QString html = "<table>";
  html += QString("<tr><td><b>Size</b></td><td>%1 \u00d7 %2</td></tr>")
              .arg(Image->Width())
              .arg(Image->Height());
  // Labels and values are HTML-escaped because the label renders rich text, and EXIF strings could
  // contain markup characters.
  for (const auto& [k, v] : TKExifFields(Params))
    html += QString("<tr><td><b>%1</b>&nbsp;</td><td>%2</td></tr>")
                .arg(k.toHtmlEscaped(), v.toHtmlEscaped());
  html += "</table>";
  Fields->setText(html);
}
