/*
 * Provides the save dialog and the per-format options page it opens. The options page builds one
 * editor per name in the format record's OptionFields, each with a closure in fStores that writes
 * the editor's value back into the record; these closures run only from accept. The save dialog
 * drives a non-native QFileDialog whose filters come from the "Description|*.ext|..." string. It
 * adds an Advanced button that opens the options page on a working copy of the attached record,
 * and copies that copy back only when a page was accepted and the save confirmed. The format for
 * the page comes from the typed name's extension, then the selected filter, then DefaultExt.
 */
#include "platform/iesavedialog.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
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
#include <QSpinBox>
#include <QVBoxLayout>

#include "imageio/iefformat.h"

namespace {

// The options page of a file type: the writer's record, when it has option fields.
const TIEFileFormatInfo* PageOf(int32_t FileType) {
  // Null for an unknown type, a format without a writer, or a format without option fields.
  const TIEFileFormatInfo* f = IEFileFormatGetInfo(FileType);
  return f && f->HasWriter && !f->OptionFields.empty() ? f : nullptr;
}

QString Translated(const std::string& Text) {
  // All option captions are looked up in the "TIEIOParamsDialog" translation context.
  return QCoreApplication::translate("TIEIOParamsDialog", Text.c_str());
}

// Writes an editor's text into the record through the field, so that the field's own checks and
// couplings apply; a value the field refuses (a colour typed only in part) leaves it as it was.
void Store(const TIOParamsField& f, TIOParams& p, const std::string& Text) {
  // Only EIEException is swallowed; any other exception from Set propagates out of accept.
  try {
    f.Set(p, Text);
  } catch (const EIEException&) {
  }
}

} // namespace

struct TIEIOParamsDialog::TBinder {};

bool TIEIOParamsDialog::HasPage(int32_t t) {
  return PageOf(t) != nullptr;
}

// Example: Min 0 with MinOpen and 2 decimals gives 0.01; with a closed bound it stays 0.
double TIEIOParamsDialog::EditorMinimum(const TIOParamsField& f) {
  // an open lower bound: the smallest value above it that the editor can show
  return f.MinOpen ? f.Min + std::pow(10.0, -f.Decimals) : f.Min;
}

TIEIOParamsDialog::TIEIOParamsDialog(TIOParams& Params, int32_t FileType, QWidget* Parent)
    : QDialog(Parent), fParams(Params) {
  setObjectName("IOParamsDialog");
  auto* top = new QVBoxLayout(this);
  auto* form = new QFormLayout();
  top->addLayout(form);
  // Closures are appended in the order of OptionFields, so accept applies the fields in that order
  // and a field's Set sees what the earlier fields stored.
  auto& st = fStores;

  // Preselects the entry whose bits per sample and samples per pixel both match the record. If
  // several match, the last match wins; if none does, the last entry is chosen.
  auto depth = [&](const std::vector<TIEColourDepth>& choices) {
    auto* w = new QComboBox(this);
    w->setObjectName(kIEColourDepthField);
    int cur = int(choices.size()) - 1;
    for (size_t i = 0; i < choices.size(); ++i) {
      w->addItem(QString::fromStdString(choices[i].Caption));
      if (choices[i].BitsPerSample == Params.BitsPerSample &&
          choices[i].SamplesPerPixel == Params.SamplesPerPixel)
        cur = int(i);
    }
    w->setCurrentIndex(cur);
    form->addRow(tr("Colors"), w);
    // The choices are copied into the closure, which writes the two members directly rather than
    // through a field's Set.
    st.push_back([w, choices](TIOParams& p) {
      p.BitsPerSample = choices[size_t(w->currentIndex())].BitsPerSample;
      p.SamplesPerPixel = choices[size_t(w->currentIndex())].SamplesPerPixel;
    });
  };

  // One editor per field, chosen by the field's type; range, step and captions are the field's.
  auto editor = [&](const TIOParamsField& f) {
    const QString cap = Translated(f.Caption);
    const std::string v = f.Get(Params);
    const auto name = QString::fromStdString(f.Name);
    if (!f.EnumCaptions.empty()) {
      auto* w = new QComboBox(this);
      for (const std::string& c : f.EnumCaptions) w->addItem(Translated(c));
      // A value not among EnumNames gives the end position, one past the last index, which the
      // clamp turns into the last entry. Example: names {a, b, c} and value x give index 3, shown
      // as 2. Captions and names are taken to correspond position by position.
      const auto it = std::find(f.EnumNames.begin(), f.EnumNames.end(), v);
      w->setCurrentIndex(std::clamp(int(it - f.EnumNames.begin()), 0, w->count() - 1));
      w->setObjectName(name);
      form->addRow(cap, w);
      st.push_back([w, &f](TIOParams& p) { Store(f, p, f.EnumNames[size_t(w->currentIndex())]); });
    } else if (f.Type == "bool") {
      auto* w = new QCheckBox(cap, this);
      w->setObjectName(name);
      // Only the exact text "true" checks the box.
      w->setChecked(v == "true");
      form->addRow(QString(), w);
      st.push_back([w, &f](TIOParams& p) { Store(f, p, w->isChecked() ? "true" : "false"); });
    } else if (f.Type == "int") {
      auto* w = new QSpinBox(this);
      w->setObjectName(name);
      w->setRange(int(f.Min), int(f.Max));
      // Text that does not parse as a number becomes 0, which the spin box then clamps into its
      // range.
      w->setValue(QString::fromStdString(v).toInt());
      form->addRow(cap, w);
      st.push_back([w, &f](TIOParams& p) { Store(f, p, std::to_string(w->value())); });
    } else if (f.Type == "double") {
      auto* w = new QDoubleSpinBox(this);
      w->setObjectName(name);
      w->setDecimals(f.Decimals);
      if (f.Step > 0) w->setSingleStep(f.Step);
      w->setRange(EditorMinimum(f), f.Max);
      w->setValue(QString::fromStdString(v).toDouble());
      form->addRow(cap, w);
      st.push_back([w, &f](TIOParams& p) {
        // Seventeen significant digits make the text round-trip to the same double.
        Store(f, p, QString::number(w->value(), 'g', 17).toStdString());
      });
    } else if (f.Type == "color") {
      auto* w = new QLineEdit(QString::fromStdString(v), this);
      w->setObjectName(name);
      // The mask takes a literal # followed by six hex digits.
      w->setInputMask("\\#HHHHHH");
      form->addRow(cap, w);
      st.push_back([w, &f](TIOParams& p) { Store(f, p, w->text().trimmed().toStdString()); });
    } else {
      auto* w = new QLineEdit(QString::fromStdString(v), this);
      w->setObjectName(name);
      form->addRow(cap, w);
      st.push_back([w, &f](TIOParams& p) { Store(f, p, w->text().toStdString()); });
    }
  };

  // Names that are neither the colour-depth entry nor found by IOParamsFindField get no editor.
  if (const TIEFileFormatInfo* page = PageOf(FileType)) {
    setWindowTitle(Translated(page->OptionsTitle));
    for (const std::string& n : page->OptionFields) {
      if (n == kIEColourDepthField)
        depth(page->ColourDepths);
      else if (const TIOParamsField* f = IOParamsFindField(n))
        editor(*f);
    }
  } else {
    setWindowTitle(tr("Options"));
    form->addRow(new QLabel(tr("This format has no options."), this));
  }
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  top->addWidget(box);
}

TIEIOParamsDialog::~TIEIOParamsDialog() = default;

// The stores run only here, so Cancel leaves the record as it was.
void TIEIOParamsDialog::accept() {
  for (auto& s : fStores) s(fParams);
  QDialog::accept();
}

// ---------------------------------------------------------------------------------------------

TSaveImageDialog::TSaveImageDialog(QWidget* Parent) : QObject(Parent), fParent(Parent) {}
TSaveImageDialog::~TSaveImageDialog() = default;

// Example: ".JPG" and "jpg" look up the same format; an empty extension or a format without a
// writer gives ioUnknown.
int32_t TSaveImageDialog::ExtensionFileType(QString ext) {
  if (ext.startsWith('.')) ext.remove(0, 1);
  if (ext.isEmpty()) return ioUnknown;
  const TIEFileFormatInfo* f = IEFileFormatGetInfo(ext.toLower().toStdString());
  return f && f->HasWriter ? f->FileType : ioUnknown;
}

// Pairs the parts two by two and keeps the first pattern of each. Example:
// "JPEG|*.jpg;*.jpeg|PNG|*.png" gives (JPEG, jpg) and (PNG, png). An unpaired last part is
// dropped, and a pattern without a leading "*." is kept as written.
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

// While the dialog runs, the text typed in its file-name edit wins over FileName and its selected
// filter wins over FilterIndex. Each step falls through when its result converts to false, ending
// at DefaultExt.
int32_t TSaveImageDialog::CurrentFileType() const {
  QString name = FileName;
  if (fDialog) {
    const auto* edit = fDialog->findChild<QLineEdit*>("fileNameEdit");
    if (edit) name = edit->text();
  }
  const QString ext = QFileInfo(name).suffix();
  if (int32_t t = ExtensionFileType(ext)) return t;
  const auto entries = FilterEntries(Filter);
  int idx = FilterIndex - 1;
  if (fDialog) {
    // This index matches entries because Execute built the name filters from entries in the same
    // order.
    const int sel = fDialog->nameFilters().indexOf(fDialog->selectedNameFilter());
    if (sel >= 0) idx = sel;
  }
  if (idx >= 0 && idx < entries.size())
    if (int32_t t = ExtensionFileType(entries[idx].second)) return t;
  return ExtensionFileType(DefaultExt);
}

int TSaveImageDialog::ShowAdvanced() {
  // Without an attached record the page is not opened and Rejected is returned.
  if (!fParams) return QDialog::Rejected;
  // The working copy is made on the first call of a run and then reused, so a second Advanced
  // click edits the values the first one left.
  if (!fWork) {
    fWork = std::make_unique<TIOParams>();
    fWork->Assign(*fParams);
  }
  TIEIOParamsDialog dlg(*fWork, CurrentFileType(),
                        fDialog ? static_cast<QWidget*>(fDialog) : fParent);
  const int r = dlg.exec();
  // Once any page is accepted the flag stays set for the rest of the run, even if a later page is
  // cancelled.
  if (r == QDialog::Accepted) fWorkChanged = true;
  return r;
}

bool TSaveImageDialog::Execute() {
  // Clearing both at the start keeps a previous run's copy from reaching this run's record.
  fWork.reset();
  fWorkChanged = false;
  QFileDialog dlg(fParent);
  dlg.setObjectName("SaveImageDialog");
  // Non-native, so the button can be added to its layout and its "fileNameEdit" child can be
  // found.
  dlg.setOption(QFileDialog::DontUseNativeDialog, true);
  dlg.setAcceptMode(QFileDialog::AcceptSave);
  dlg.setFileMode(QFileDialog::AnyFile);
  const auto entries = FilterEntries(Filter);
  QStringList filters;
  for (const auto& e : entries) filters << QString("%1 (*.%2)").arg(e.first, e.second);
  dlg.setNameFilters(filters);
  // FilterIndex is 1-based; outside 1..count the dialog keeps its default filter.
  if (FilterIndex >= 1 && FilterIndex <= filters.size())
    dlg.selectNameFilter(filters[FilterIndex - 1]);
  auto suffixFor = [&](int idx) {
    return idx >= 0 && idx < entries.size() ? entries[idx].second : DefaultExt;
  };
  if (!FileName.isEmpty()) {
    const QFileInfo fi(FileName);
    // A bare name keeps the dialog's current directory; only a name with a real path moves it.
    if (!fi.path().isEmpty() && fi.path() != ".") dlg.setDirectory(fi.absolutePath());
    dlg.selectFile(fi.fileName());
  }
  auto* adv = new QPushButton(tr("Advanced…"), &dlg);
  adv->setObjectName("AdvancedButton");
  adv->setAutoDefault(false);
  // The button is added only when the layout is a grid, as a new row spanning all columns.
  if (auto* grid = qobject_cast<QGridLayout*>(dlg.layout()))
    grid->addWidget(adv, grid->rowCount(), 0, 1, grid->columnCount(), Qt::AlignLeft);
  QObject::connect(adv, &QPushButton::clicked, &dlg, [this] { ShowAdvanced(); });

  fDialog = &dlg;
  // Clears fDialog on every way out of Execute, exceptions included, so ActiveDialog never returns
  // the destroyed dialog.
  struct TReset {
    QFileDialog*& d;
    ~TReset() { d = nullptr; }
  } reset{fDialog};
  if (OnShow)
    QMetaObject::invokeMethod(
        &dlg, [this] { OnShow(*this); }, Qt::QueuedConnection);
  const bool ok = dlg.exec() == QDialog::Accepted;
  // Cancel discards the working copy and leaves FileName, FilterIndex and the record unchanged.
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
    // Example: "photo" with the second entry (PNG, png) chosen becomes "photo.png". An index
    // outside the entries falls back to DefaultExt, and an empty extension adds nothing.
    const QString ext = suffixFor(FilterIndex - 1);
    if (!ext.isEmpty()) FileName += "." + ext;
  }
  // The record changes only when some options page was accepted during this run.
  if (fWorkChanged && fWork && fParams) fParams->Assign(*fWork);
  fWork.reset();
  return true;
}
