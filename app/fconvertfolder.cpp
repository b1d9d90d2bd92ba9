/*
 * Builds the Convert Folder dialog and runs its batch on a worker thread. The form collects a
 * source folder, an output folder, a format taken from the save filter, and two flags. Start turns
 * these into TKBatchOptions, plans the items and hands them to a TKBatchRunner on that thread. The
 * runner's progress callbacks and its summary are posted back to the interface thread. There the
 * progress dialog is updated, and Finished joins the thread, shows the result and re-enables
 * Convert. Cancel, closing the dialog and the destructor all raise the two shared atomic flags the
 * runner receives. Start refuses while the thread is joinable, so only one run exists at a time.
 */
#include "app/fconvertfolder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QVBoxLayout>

#include "component/imageio.h"
#include "platform/iesavedialog.h"

namespace {

// Puts the line edit and a Browse button into one margin-free row. The edit's current text is the
// folder dialog's starting folder. A cancelled folder dialog returns an empty string, and that
// string never replaces the text. The connection's context is the edit, so the lambda dies with
// it.
QWidget* WithBrowse(QLineEdit* edit, QWidget* parent, const QString& caption) {
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->addWidget(edit, 1);
  auto* b = new QPushButton("Browse...", row);
  h->addWidget(b);
  QObject::connect(b, &QPushButton::clicked, edit, [edit, parent, caption] {
    QString d = QFileDialog::getExistingDirectory(parent, caption, edit->text());
    if (!d.isEmpty()) edit->setText(d);
  });
  return row;
}

} // namespace

TFormConvertFolder::TFormConvertFolder(const TKConvertSettings& Settings,
                                       const QString& SourceFolder, const QString& Filter,
                                       QWidget* Parent)
    : QDialog(Parent), fSettings(Settings) {
  setObjectName("FormConvertFolder");
  setWindowTitle("Convert Folder");
  auto* form = new QFormLayout;
  EditSource = new QLineEdit(SourceFolder, this);
  EditSource->setObjectName("EditSource");
  form->addRow("Source folder:", WithBrowse(EditSource, this, "Source folder"));
  CheckRecursive = new QCheckBox("Include sub-folders", this);
  CheckRecursive->setObjectName("CheckRecursive");
  form->addRow("", CheckRecursive);
  // The output defaults to a "converted" sub-folder of the source, so /photos gives
  // /photos/converted. With no source, the output stays empty and Start asks for one.
  EditOutput = new QLineEdit(
      SourceFolder.isEmpty() ? QString() : QDir(SourceFolder).filePath("converted"), this);
  EditOutput->setObjectName("EditOutput");
  form->addRow("Output folder:", WithBrowse(EditOutput, this, "Output folder"));

  auto* fmtRow = new QWidget(this);
  auto* h = new QHBoxLayout(fmtRow);
  h->setContentsMargins(0, 0, 0, 0);
  ComboFormat = new QComboBox(fmtRow);
  ComboFormat->setObjectName("ComboFormat");
  QStringList seen;
  // Only the first description of each extension is kept. The extension, without a dot, is stored
  // as the item's data, which Extension reads back.
  for (const auto& [desc, ext] : TSaveImageDialog::FilterEntries(Filter)) {
    if (seen.contains(ext)) continue; // one entry per extension
    seen << ext;
    ComboFormat->addItem(desc, ext);
  }
  ButtonAdvanced = new QPushButton("Advanced…", fmtRow);
  ButtonAdvanced->setObjectName("ButtonAdvanced");
  h->addWidget(ComboFormat, 1);
  h->addWidget(ButtonAdvanced);
  form->addRow("Format:", fmtRow);
  CheckOverwrite = new QCheckBox("Replace existing files", this);
  CheckOverwrite->setObjectName("CheckOverwrite");
  form->addRow("", CheckOverwrite);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  ButtonConvert = buttons->addButton("Convert", QDialogButtonBox::AcceptRole);
  ButtonConvert->setObjectName("ButtonConvert");
  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addWidget(buttons);

  // Advanced… is enabled only for formats that have an option page. The file type comes from a
  // dummy name such as "x.tif". The check runs on every format change and once now for the initial
  // item.
  auto updateAdvanced = [this] {
    ButtonAdvanced->setEnabled(
        TIEIOParamsDialog::HasPage(IEFilenameToInternalFileType("x." + Extension().toStdString())));
  };
  connect(ComboFormat, &QComboBox::currentIndexChanged, this, updateAdvanced);
  updateAdvanced();
  connect(ButtonAdvanced, &QPushButton::clicked, this, [this] { ShowAdvanced(); });
  connect(ButtonConvert, &QPushButton::clicked, this, [this] { Start(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &TFormConvertFolder::reject);
}

// A run still going when the dialog is destroyed is cancelled and waited for. The worker captures
// this, and destroying a joinable std::thread terminates the program.
TFormConvertFolder::~TFormConvertFolder() {
  if (fWorker.joinable()) {
    fStop = true;
    fCancel = true;
    fWorker.join();
  }
}

QString TFormConvertFolder::Extension() const {
  return ComboFormat->currentData().toString();
}

// Returns Rejected without opening anything when the format has no page. The page edits the Params
// record held in fSettings, which Start hands to the next runner.
int TFormConvertFolder::ShowAdvanced() {
  const int32_t type = IEFilenameToInternalFileType("x." + Extension().toStdString());
  if (!TIEIOParamsDialog::HasPage(type)) return QDialog::Rejected;
  TIEIOParamsDialog page(Params(), type, this);
  return page.exec();
}

// Without the OnMessage hook, a message with details (the failure list) becomes a warning with
// expandable detail text. A message without details becomes an information box.
void TFormConvertFolder::Message(const QString& Title, const QString& Text,
                                 const QString& Details) {
  if (OnMessage) return OnMessage(Title, Text, Details);
  QMessageBox box(Details.isEmpty() ? QMessageBox::Information : QMessageBox::Warning, Title, Text,
                  QMessageBox::Ok, this);
  if (!Details.isEmpty()) box.setDetailedText(Details);
  box.exec();
}

// Checks the input in order: the source is an existing directory, the output is not empty, and the
// plan has at least one item. The first failed check shows a message and returns false without
// touching the flags.
bool TFormConvertFolder::Start() {
  if (Running()) return false;
  const QString src = EditSource->text().trimmed(), out = EditOutput->text().trimmed();
  if (src.isEmpty() || !QFileInfo(src).isDir()) {
    Message("Convert Folder", QString("The source folder \"%1\" does not exist.").arg(src));
    return false;
  }
  if (out.isEmpty()) {
    Message("Convert Folder", "Choose an output folder.");
    return false;
  }
  TKBatchOptions o;
  o.OutputDir = out.toStdString();
  o.Format = Extension().toStdString();
  o.Recursive = CheckRecursive->isChecked();
  o.Overwrite = CheckOverwrite->isChecked();
  std::vector<TKBatchItem> items = TKBatchPlan({src.toStdString()}, o);
  if (items.empty()) {
    Message("Convert Folder", QString("There are no camera files in \"%1\".").arg(src));
    return false;
  }
  // Both flags are cleared here, so a Cancel from the previous run does not stop this run at once.
  fStop = false;
  fCancel = false;
  // The range is the item count: 12 planned files give 0..12, and each OnDone writes its done
  // count as the value. Auto close and auto reset are off, so the dialog stays until Finished
  // deletes it.
  Progress = new QProgressDialog("Converting...", "Cancel", 0, int(items.size()), this);
  Progress->setObjectName("ProgressConvert");
  Progress->setWindowTitle("Convert Folder");
  Progress->setWindowModality(Qt::WindowModal);
  Progress->setMinimumDuration(0);
  Progress->setAutoClose(false);
  Progress->setAutoReset(false);
  Progress->setValue(0);
  // The Cancel button only raises the flags. The run then ends by itself, and Finished does the
  // cleanup.
  connect(Progress, &QProgressDialog::canceled, this, &TFormConvertFolder::Cancel);
  ButtonConvert->setEnabled(false);

  // The runner reports on its threads; the progress dialog is updated on this one.
  QPointer<QProgressDialog> progress = Progress;
  auto runner = std::make_shared<TKBatchRunner>(fSettings, o);
  // The QPointer is checked inside the posted lambda, so label or value updates that arrive after
  // Finished has deleted the progress dialog are dropped.
  runner->OnStart = [progress](const TKBatchItem& it) {
    QString name = QString::fromStdString(it.Input);
    QMetaObject::invokeMethod(
        progress,
        [progress, name] {
          if (progress) progress->setLabelText(QString("Converting %1").arg(name));
        },
        Qt::QueuedConnection);
  };
  runner->OnDone = [progress](const TKBatchRecord&, size_t done, size_t) {
    QMetaObject::invokeMethod(
        progress,
        [progress, done] {
          if (progress) progress->setValue(int(done));
        },
        Qt::QueuedConnection);
  };
  // The item list is moved into the thread and the runner is held by a shared pointer, so neither
  // depends on Start's stack frame. The summary is copied into the queued call to Finished.
  fWorker = std::thread([this, runner, items = std::move(items)] {
    TKBatchSummary s = runner->Run(items, &fStop, &fCancel);
    QMetaObject::invokeMethod(
        this, [this, s] { Finished(s); }, Qt::QueuedConnection);
  });
  return true;
}

void TFormConvertFolder::Cancel() {
  fStop = true;
  fCancel = true;
}

// Joins first, so Running is false by the time OnFinished and the message run. Example of the
// result text: a stopped run with 5 of 20 not started is prefixed with "Cancelled: 5 of 20 files
// not converted.", and each failure adds an "input: error" line to the details.
void TFormConvertFolder::Finished(const TKBatchSummary& Summary) {
  if (fWorker.joinable()) fWorker.join();
  fSummary = Summary;
  if (Progress) {
    Progress->deleteLater();
    Progress = nullptr;
  }
  ButtonConvert->setEnabled(true);
  QString text = QString::fromStdString(TKBatchSummaryLine(Summary));
  if (Summary.Stopped)
    text = QString("Cancelled: %1 of %2 files not converted.\n")
               .arg(Summary.NotStarted)
               .arg(Summary.Total) +
           text;
  QString details;
  for (const TKBatchRecord& r : Summary.Failures)
    details += QString::fromStdString(r.Input + ": " + r.Error) + "\n";
  if (OnFinished) OnFinished();
  Message("Convert Folder", text, details);
}

// Closing during a run only cancels it. A Close after Finished has run then closes the dialog
// normally.
void TFormConvertFolder::reject() {
  if (Running()) {
    Cancel();
    return; // the dialog stays until the run has ended
  }
  QDialog::reject();
}
