#include "platform/iesavedialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QVBoxLayout>

#include "imageio/iefformat.h"

namespace {

// The format a file name's extension saves to: a format of the table that has a writer.
int32_t ExtToType(QString ext) {
  if (ext.startsWith('.')) ext.remove(0, 1);
  if (ext.isEmpty()) return ioUnknown;
  const TIEFileFormatInfo* f = IEFileFormatGetInfo(ext.toLower().toStdString());
  return f && f->HasWriter ? f->FileType : ioUnknown;
}

QString ColorText(TRGB c) {
  return QString::asprintf("#%02X%02X%02X", c.r, c.g, c.b);
}
TRGB ParseColor(const QString& s, TRGB def) {
  static const QRegularExpression re("^#?([0-9A-Fa-f]{6})$");
  const auto m = re.match(s.trimmed());
  if (!m.hasMatch()) return def;
  const uint v = m.captured(1).toUInt(nullptr, 16);
  return CreateRGB(uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v));
}

// Colour depth choices: (caption, bits per sample, samples per pixel).
struct TDepth {
  const char* Caption;
  int Bits, Samples;
};

} // namespace

struct TIEIOParamsDialog::TBinder {};

bool TIEIOParamsDialog::HasPage(int32_t t) {
  return t == ioJPEG || t == ioTIFF || t == ioGIF || t == ioBMP || t == ioPCX || t == ioPNG ||
         t == ioTGA || t == ioJP2 || t == ioJ2K;
}

TIEIOParamsDialog::TIEIOParamsDialog(TIOParams& Params, int32_t FileType, QWidget* Parent)
    : QDialog(Parent), fParams(Params) {
  setObjectName("IOParamsDialog");
  auto* top = new QVBoxLayout(this);
  auto* form = new QFormLayout();
  top->addLayout(form);
  auto& st = fStores;

  auto spin = [&](const char* name, const QString& cap, int lo, int hi, int v,
                  std::function<void(TIOParams&, int)> set) {
    auto* w = new QSpinBox(this);
    w->setObjectName(name);
    w->setRange(lo, hi);
    w->setValue(v);
    form->addRow(cap, w);
    st.push_back([w, set](TIOParams& p) { set(p, w->value()); });
  };
  auto check = [&](const char* name, const QString& cap, bool v,
                   std::function<void(TIOParams&, bool)> set) {
    auto* w = new QCheckBox(cap, this);
    w->setObjectName(name);
    w->setChecked(v);
    form->addRow(QString(), w);
    st.push_back([w, set](TIOParams& p) { set(p, w->isChecked()); });
  };
  auto combo = [&](const char* name, const QString& cap, const QStringList& items, int v,
                   std::function<void(TIOParams&, int)> set) {
    auto* w = new QComboBox(this);
    w->setObjectName(name);
    w->addItems(items);
    w->setCurrentIndex(std::clamp(v, 0, int(items.size()) - 1));
    form->addRow(cap, w);
    st.push_back([w, set](TIOParams& p) { set(p, w->currentIndex()); });
  };
  auto text = [&](const char* name, const QString& cap, const std::string& v,
                  std::function<void(TIOParams&, const std::string&)> set) {
    auto* w = new QLineEdit(QString::fromStdString(v), this);
    w->setObjectName(name);
    form->addRow(cap, w);
    st.push_back([w, set](TIOParams& p) { set(p, w->text().toStdString()); });
  };
  auto color = [&](const char* name, const QString& cap, TRGB v,
                   std::function<void(TIOParams&, TRGB)> set) {
    auto* w = new QLineEdit(ColorText(v), this);
    w->setObjectName(name);
    w->setInputMask("\\#HHHHHH");
    form->addRow(cap, w);
    st.push_back([w, set, v](TIOParams& p) { set(p, ParseColor(w->text(), v)); });
  };
  auto depth = [&](const std::vector<TDepth>& choices) {
    QStringList items;
    int cur = int(choices.size()) - 1;
    for (size_t i = 0; i < choices.size(); ++i) {
      items << choices[i].Caption;
      if (choices[i].Bits == Params.BitsPerSample && choices[i].Samples == Params.SamplesPerPixel)
        cur = int(i);
    }
    combo("Colors", tr("Colors"), items, cur, [choices](TIOParams& p, int i) {
      p.BitsPerSample = choices[size_t(i)].Bits;
      p.SamplesPerPixel = choices[size_t(i)].Samples;
    });
  };

  switch (FileType) {
  case ioJPEG:
    setWindowTitle(tr("JPEG options"));
    spin("JPEG_Quality", tr("Quality"), 1, 100, Params.JPEG_Quality,
         [](TIOParams& p, int v) { p.JPEG_Quality = v; });
    check("JPEG_Progressive", tr("Progressive"), Params.JPEG_Progressive,
          [](TIOParams& p, bool v) { p.JPEG_Progressive = v; });
    check("JPEG_OptimalHuffman", tr("Optimised Huffman tables"), Params.JPEG_OptimalHuffman,
          [](TIOParams& p, bool v) { p.JPEG_OptimalHuffman = v; });
    spin("JPEG_Smooth", tr("Smoothing"), 0, 100, Params.JPEG_Smooth,
         [](TIOParams& p, int v) { p.JPEG_Smooth = v; });
    combo("JPEG_DCTMethod", tr("DCT method"),
          {tr("Integer (accurate)"), tr("Integer (fast)"), tr("Floating point")},
          Params.JPEG_DCTMethod,
          [](TIOParams& p, int v) { p.JPEG_DCTMethod = TIOJPEGDctMethod(v); });
    combo("JPEG_CromaSubsampling", tr("Chroma subsampling"),
          {tr("4:2:2"), tr("4:2:0"), tr("4:4:4 (none)")}, Params.JPEG_CromaSubsampling,
          [](TIOParams& p, int v) { p.JPEG_CromaSubsampling = TIOJPEGCromaSubsampling(v); });
    break;
  case ioTIFF:
    setWindowTitle(tr("TIFF options"));
    combo("TIFF_Compression", tr("Compression"),
          {tr("Uncompressed"), tr("CCITT 1D"), tr("Fax group 3 1D"), tr("Fax group 3 2D"),
           tr("Fax group 4"), tr("LZW"), tr("Old JPEG"), tr("JPEG"), tr("PackBits"), tr("ZIP"),
           tr("Deflate")},
          Params.TIFF_Compression,
          [](TIOParams& p, int v) { p.TIFF_Compression = TIOTIFFCompression(v); });
    depth({{"2 (black/white)", 1, 1},
           {"16", 4, 1},
           {"256", 8, 1},
           {"65536 grey (16 bit)", 16, 1},
           {"16M (24 bit)", 8, 3},
           {"32 bit (alpha)", 8, 4},
           {"48 bit", 16, 3}});
    combo("TIFF_PhotometInterpret", tr("Photometric"),
          {tr("White is zero"), tr("Black is zero"), tr("RGB"), tr("RGB palette"),
           tr("Transparency mask"), tr("CMYK"), tr("YCbCr"), tr("CIE L*a*b*")},
          Params.TIFF_PhotometInterpret,
          [](TIOParams& p, int v) { p.TIFF_PhotometInterpret = TIOTIFFPhotometInterpret(v); });
    text("TIFF_DocumentName", tr("Document name"), Params.TIFF_DocumentName,
         [](TIOParams& p, const std::string& v) { p.TIFF_DocumentName = v; });
    text("TIFF_ImageDescription", tr("Description"), Params.TIFF_ImageDescription,
         [](TIOParams& p, const std::string& v) { p.TIFF_ImageDescription = v; });
    text("TIFF_PageName", tr("Page name"), Params.TIFF_PageName,
         [](TIOParams& p, const std::string& v) { p.TIFF_PageName = v; });
    spin("TIFF_PageNumber", tr("Page number"), -1, 65535, Params.TIFF_PageNumber,
         [](TIOParams& p, int v) { p.TIFF_PageNumber = v; });
    spin("TIFF_PageCount", tr("Page count"), -1, 65535, Params.TIFF_PageCount,
         [](TIOParams& p, int v) { p.TIFF_PageCount = v; });
    break;
  case ioGIF:
    setWindowTitle(tr("GIF options"));
    depth({{"2", 1, 1},
           {"4", 2, 1},
           {"8", 3, 1},
           {"16", 4, 1},
           {"32", 5, 1},
           {"64", 6, 1},
           {"128", 7, 1},
           {"256", 8, 1}});
    check("GIF_Interlaced", tr("Interlaced"), Params.GIF_Interlaced,
          [](TIOParams& p, bool v) { p.GIF_Interlaced = v; });
    check("GIF_FlagTranspColor", tr("Transparent colour"), Params.GIF_FlagTranspColor,
          [](TIOParams& p, bool v) { p.GIF_FlagTranspColor = v; });
    color("GIF_TranspColor", tr("Transparent"), Params.GIF_TranspColor,
          [](TIOParams& p, TRGB v) { p.GIF_TranspColor = v; });
    color("GIF_Background", tr("Background"), Params.GIF_Background,
          [](TIOParams& p, TRGB v) { p.GIF_Background = v; });
    break;
  case ioBMP:
    setWindowTitle(tr("BMP options"));
    depth({{"2", 1, 1}, {"16", 4, 1}, {"256", 8, 1}, {"16M (24 bit)", 8, 3}, {"32 bit", 8, 4}});
    combo("BMP_Compression", tr("Compression"), {tr("Uncompressed"), tr("RLE")},
          Params.BMP_Compression,
          [](TIOParams& p, int v) { p.BMP_Compression = TIOBMPCompression(v); });
    combo("BMP_Version", tr("Version"),
          {"Windows 2", "Windows 3", "OS/2 1", "OS/2 2", "Windows 3 (V3)", "V4", "V5"},
          Params.BMP_Version, [](TIOParams& p, int v) { p.BMP_Version = TIOBMPVersion(v); });
    break;
  case ioPCX:
    setWindowTitle(tr("PCX options"));
    depth({{"2", 1, 1}, {"16", 4, 1}, {"256", 8, 1}, {"16M (24 bit)", 8, 3}});
    combo("PCX_Compression", tr("Compression"), {tr("Uncompressed"), tr("RLE")},
          Params.PCX_Compression,
          [](TIOParams& p, int v) { p.PCX_Compression = TIOPCXCompression(v); });
    break;
  case ioPNG:
    setWindowTitle(tr("PNG options"));
    depth({{"2", 1, 1},
           {"256", 8, 1},
           {"16M (24 bit)", 8, 3},
           {"32 bit (alpha)", 8, 4},
           {"48 bit", 16, 3}});
    check("PNG_Interlaced", tr("Interlaced"), Params.PNG_Interlaced,
          [](TIOParams& p, bool v) { p.PNG_Interlaced = v; });
    combo("PNG_Filter", tr("Filter"),
          {tr("None"), tr("Sub"), tr("Paeth"), tr("Up"), tr("Average"), tr("All")},
          Params.PNG_Filter, [](TIOParams& p, int v) { p.PNG_Filter = TIOPNGFilter(v); });
    spin("PNG_Compression", tr("Compression"), 0, 9, Params.PNG_Compression,
         [](TIOParams& p, int v) { p.PNG_Compression = v; });
    color("PNG_Background", tr("Background"), Params.PNG_Background,
          [](TIOParams& p, TRGB v) { p.PNG_Background = v; });
    break;
  case ioTGA:
    setWindowTitle(tr("Targa options"));
    depth({{"2", 1, 1}, {"256", 8, 1}, {"16M (24 bit)", 8, 3}, {"32 bit (alpha)", 8, 4}});
    check("TGA_Compressed", tr("Compressed"), Params.TGA_Compressed,
          [](TIOParams& p, bool v) { p.TGA_Compressed = v; });
    check("TGA_GrayLevel", tr("Grey levels"), Params.TGA_GrayLevel,
          [](TIOParams& p, bool v) { p.TGA_GrayLevel = v; });
    text("TGA_ImageName", tr("Name"), Params.TGA_ImageName,
         [](TIOParams& p, const std::string& v) { p.TGA_ImageName = v; });
    text("TGA_Descriptor", tr("Descriptor"), Params.TGA_Descriptor,
         [](TIOParams& p, const std::string& v) { p.TGA_Descriptor = v; });
    color("TGA_Background", tr("Background"), Params.TGA_Background,
          [](TIOParams& p, TRGB v) { p.TGA_Background = v; });
    break;
  case ioJP2:
  case ioJ2K: {
    setWindowTitle(tr("JPEG 2000 options"));
    combo("J2000_ColorSpace", tr("Colour space"), {tr("Grey levels"), tr("RGB"), tr("YCbCr")},
          Params.J2000_ColorSpace,
          [](TIOParams& p, int v) { p.J2000_ColorSpace = TIOJ2000ColorSpace(v); });
    auto* rate = new QDoubleSpinBox(this);
    rate->setObjectName("J2000_Rate");
    rate->setRange(0.01, 1.0);
    rate->setDecimals(2);
    rate->setSingleStep(0.05);
    rate->setValue(Params.J2000_Rate);
    form->addRow(tr("Rate"), rate);
    st.push_back([rate](TIOParams& p) { p.J2000_Rate = rate->value(); });
    combo("J2000_ScalableBy", tr("Scalable by"), {tr("Rate"), tr("Resolution")},
          Params.J2000_ScalableBy,
          [](TIOParams& p, int v) { p.J2000_ScalableBy = TIOJ2000ScalableBy(v); });
    break;
  }
  default:
    setWindowTitle(tr("Options"));
    form->addRow(new QLabel(tr("This format has no options."), this));
    break;
  }
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  top->addWidget(box);
}

TIEIOParamsDialog::~TIEIOParamsDialog() = default;

void TIEIOParamsDialog::accept() {
  for (auto& s : fStores) s(fParams);
  QDialog::accept();
}

// ---------------------------------------------------------------------------------------------

TSaveImageDialog::TSaveImageDialog(QWidget* Parent) : QObject(Parent), fParent(Parent) {}
TSaveImageDialog::~TSaveImageDialog() = default;

QList<QPair<QString, QString>> TSaveImageDialog::FilterEntries(const QString& Filter) {
  QList<QPair<QString, QString>> out;
  const QStringList parts = Filter.split('|');
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString ext = parts[i + 1].split(';').first().trimmed();
    if (ext.startsWith("*.")) ext = ext.mid(2);
    out.append({parts[i], ext});
  }
  return out;
}

int32_t TSaveImageDialog::CurrentFileType() const {
  QString name = FileName;
  if (fDialog) {
    const auto* edit = fDialog->findChild<QLineEdit*>("fileNameEdit");
    if (edit) name = edit->text();
  }
  const QString ext = QFileInfo(name).suffix();
  if (int32_t t = ExtToType(ext)) return t;
  const auto entries = FilterEntries(Filter);
  int idx = FilterIndex - 1;
  if (fDialog) {
    const int sel = fDialog->nameFilters().indexOf(fDialog->selectedNameFilter());
    if (sel >= 0) idx = sel;
  }
  if (idx >= 0 && idx < entries.size())
    if (int32_t t = ExtToType(entries[idx].second)) return t;
  return ExtToType(DefaultExt);
}

int TSaveImageDialog::ShowAdvanced() {
  if (!fParams) return QDialog::Rejected;
  if (!fWork) {
    fWork = std::make_unique<TIOParams>();
    fWork->Assign(*fParams);
  }
  TIEIOParamsDialog dlg(*fWork, CurrentFileType(),
                        fDialog ? static_cast<QWidget*>(fDialog) : fParent);
  const int r = dlg.exec();
  if (r == QDialog::Accepted) fWorkChanged = true;
  return r;
}

bool TSaveImageDialog::Execute() {
  fWork.reset();
  fWorkChanged = false;
  QFileDialog dlg(fParent);
  dlg.setObjectName("SaveImageDialog");
  dlg.setOption(QFileDialog::DontUseNativeDialog, true);
  dlg.setAcceptMode(QFileDialog::AcceptSave);
  dlg.setFileMode(QFileDialog::AnyFile);
  const auto entries = FilterEntries(Filter);
  QStringList filters;
  for (const auto& e : entries) filters << QString("%1 (*.%2)").arg(e.first, e.second);
  dlg.setNameFilters(filters);
  if (FilterIndex >= 1 && FilterIndex <= filters.size())
    dlg.selectNameFilter(filters[FilterIndex - 1]);
  auto suffixFor = [&](int idx) {
    return idx >= 0 && idx < entries.size() ? entries[idx].second : DefaultExt;
  };
  if (!FileName.isEmpty()) {
    const QFileInfo fi(FileName);
    if (!fi.path().isEmpty() && fi.path() != ".") dlg.setDirectory(fi.absolutePath());
    dlg.selectFile(fi.fileName());
  }
  auto* adv = new QPushButton(tr("Advanced…"), &dlg);
  adv->setObjectName("AdvancedButton");
  adv->setAutoDefault(false);
  if (auto* grid = qobject_cast<QGridLayout*>(dlg.layout()))
    grid->addWidget(adv, grid->rowCount(), 0, 1, grid->columnCount(), Qt::AlignLeft);
  QObject::connect(adv, &QPushButton::clicked, &dlg, [this] { ShowAdvanced(); });

  fDialog = &dlg;
  struct TReset {
    QFileDialog*& d;
    ~TReset() { d = nullptr; }
  } reset{fDialog};
  if (OnShow)
    QMetaObject::invokeMethod(
        &dlg, [this] { OnShow(*this); }, Qt::QueuedConnection);
  const bool ok = dlg.exec() == QDialog::Accepted;
  if (!ok) {
    fWork.reset();
    return false;
  }
  const QStringList sel = dlg.selectedFiles();
  FileName = sel.isEmpty() ? QString() : sel.first();
  const int fi = int(filters.indexOf(dlg.selectedNameFilter()));
  if (fi >= 0) FilterIndex = fi + 1;
  // a confirmed name without extension takes the first extension of the chosen entry
  if (!FileName.isEmpty() && QFileInfo(FileName).suffix().isEmpty() &&
      !QFileInfo(FileName).isDir()) {
    const QString ext = suffixFor(FilterIndex - 1);
    if (!ext.isEmpty()) FileName += "." + ext;
  }
  if (fWorkChanged && fWork && fParams) fParams->Assign(*fWork);
  fWork.reset();
  return true;
}
