// Browsing, preview, loading with the settings panel, and saving.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QTimer>
#include <cstdio>
#include <filesystem>

#include "app/fconvertfolder.h"
#include "app/fmain.h"
#include "component/imageio.h"
#include "platform/iefilelist.h"
#include "platform/ieioview.h"
#include "platform/iesavedialog.h"
#include "proc/imageproc.h"
#include "raw/ierawread.h"

// The viewers are reached through their display-sink side here (the viewer header cannot be
// included together with the input/output header).
TIEDisplaySink* TKViewSink(TFormMain& Form, bool Preview);
void TKFitView(TFormMain& Form, bool Preview);
void TKSetPlaceholder(TFormMain& Form, bool Preview, const QString& Text);
int TKViewWidth(TFormMain& Form, bool Preview);
int TKViewHeight(TFormMain& Form, bool Preview);

namespace {

// A load or save that has run for more than a second shows the busy cursor (and, through the
// component's progress, the progress bar) until it ends; quick ones never flicker. Wraps the
// component's progress handler for the life of the object.
class TBusyAfterASecond {
public:
  explicit TBusyAfterASecond(TImageIO& IO) : fIO(IO), fOld(IO.OnProgress) {
    fClock.start();
    fIO.OnProgress = [this](void* Sender, int per) {
      if (!fBusy && fClock.elapsed() >= 1000) {
        QApplication::setOverrideCursor(Qt::BusyCursor);
        fBusy = true;
      }
      if (fOld) fOld(Sender, per);
    };
  }
  ~TBusyAfterASecond() {
    fIO.OnProgress = fOld;
    if (fBusy) QApplication::restoreOverrideCursor();
  }
  TBusyAfterASecond(const TBusyAfterASecond&) = delete;
  TBusyAfterASecond& operator=(const TBusyAfterASecond&) = delete;

private:
  TImageIO& fIO;
  TIEProgressEvent fOld;
  QElapsedTimer fClock;
  bool fBusy = false;
};

} // namespace

struct TFormIOSide {
  std::unique_ptr<TIEViewIOLink> ViewLink, PreviewLink;
  std::unique_ptr<TImageIO> IO1, Preview;
};

void TFormIOSideDeleter::operator()(TFormIOSide* p) const {
  delete p;
}

void TFormMain::CreateIOSide() {
  fIO.reset(new TFormIOSide);
  fIO->ViewLink = std::make_unique<TIEViewIOLink>(TKViewSink(*this, false));
  fIO->IO1 = std::make_unique<TImageIO>();
  fIO->IO1->SetAttachedView(fIO->ViewLink.get());
  fIO->IO1->OnProgress = [this](void*, int per) { ImageIO1Progress(per); };
  SaveImageDialog1->SetAttachedParams(&fIO->IO1->Params());
}

TImageIO& TFormMain::ImageIO1() {
  return *fIO->IO1;
}

bool TFormMain::HasPreviewIO() const {
  return fIO->Preview != nullptr;
}

TImageIO& TFormMain::PreviewIO() {
  if (!fIO->Preview) {
    fIO->PreviewLink = std::make_unique<TIEViewIOLink>(TKViewSink(*this, true));
    fIO->Preview = std::make_unique<TImageIO>();
    fIO->Preview->SetAttachedView(fIO->PreviewLink.get());
  }
  return *fIO->Preview;
}

// ---- preview ----

void TFormMain::IEFileListBox1SelectionChange() {
  CurrentFile = IEFileListBox1->SelectedFilename();
  TImageIO& io = PreviewIO();
  TIEDisplaySink* preview = TKViewSink(*this, true);
  // The preview never keeps the previous file's picture: it is emptied first and shows a
  // placeholder when this file gives none.
  io.IEBitmap()->FreeImage(true);
  preview->SinkImageChanged();
  // nothing selected (the folder changed): there is nothing to preview
  if (CurrentFile.isEmpty()) {
    TKSetPlaceholder(*this, true, QString());
    return;
  }
  const std::string name = CurrentFile.toStdString();
  TBusyAfterASecond busy(io);
  try {
    io.ParamsFromFile(name, false);
    TIOParams& p = io.Params();
    p.SetRAW_GetExifThumbnail(true);
    p.SetGetThumbnail(true);
    if (p.EXIF_Bitmap && !p.EXIF_Bitmap->IsEmpty()) {
      io.IEBitmap()->Assign(p.EXIF_Bitmap.get());
      preview->SinkImageChanged();
    } else {
      p.SetWidth(TKViewWidth(*this, true));
      p.SetHeight(TKViewHeight(*this, true));
      p.JPEG_Scale = ioJPEG_AUTOCALC;
      p.RAW_HalfSize = true;
      if (!io.LoadFromFile(name, true)) io.IEBitmap()->FreeImage(true);
      preview->SinkImageChanged();
    }
  } catch (const std::exception&) {
    io.IEBitmap()->FreeImage(true);
    preview->SinkImageChanged();
  }
  TKSetPlaceholder(*this, true, io.IEBitmap()->IsEmpty() ? tr("no preview") : QString());
  TKFitView(*this, true);
}

void TFormMain::IEFileListBox1DblClick() {
  IEFileListBox1SelectionChange();
  ImagePreviewClick();
}

// ---- loading ----

void TFormMain::ImagePreviewClick() {
  CurrentFile = IEFileListBox1->SelectedFilename();
  if (CurrentFile.isEmpty()) {
    ShowStatus(tr("Select a file in the list first."));
    return;
  }
  if (SetAndLoad(CurrentFile, true)) TKFitView(*this, false);
}

bool TFormMain::SetAndLoad(const QString& FileName, bool Explicit) {
  TImageIO& io = ImageIO1();
  TIOParams& p = io.Params();
  PanelToParams(p);
  ++LoadCount;
  QApplication::processEvents();
  const QString path = QFileInfo(FileName).absoluteFilePath();
  const bool sameFile = !LoadedFile.isEmpty() && path == LoadedFile;
  TIEBitmap* view = ViewBitmap();
  // A reload of the shown file (a changed setting) keeps the edited picture on the undo store.
  if (sameFile && fEditedSinceLoad && !view->IsEmpty()) ImageProc1().SaveUndo(ieuImage);
  // What is shown now, to put back when the load fails.
  TIEBitmap shown;
  TIOParams shownParams;
  const bool hadImage = !view->IsEmpty();
  if (hadImage) {
    shown.Assign(view);
    shownParams.Assign(p);
  }
  QString reason;
  bool ok = false;
  const std::string name = FileName.toStdString();
  TBusyAfterASecond busy(io);
  try {
    // A file not named as a camera file whose content is another readable format (opened from
    // the command line or dropped on the window) goes straight to its own reader.
    const int32_t direct =
        IEFilenameToFileFormat(name) == ioRAW ? ioUnknown : FindFileFormat(name, ffContentOnly);
    if (direct != ioUnknown && direct != ioRAW)
      ok = io.LoadFromFile(name, direct);
    else
      ok = io.LoadFromFileRAW(name);
    if (!ok && direct == ioUnknown) {
      // Not a camera file after all (a JPEG named .nef): read it by its content, as the converter
      // does.
      const int32_t byContent = FindFileFormat(name, ffContentOnly);
      if (byContent != ioUnknown && byContent != ioRAW) ok = io.LoadFromFile(name, byContent);
    }
    if (ok && view->IsEmpty()) ok = false;
  } catch (const std::exception& e) {
    ok = false;
    reason = QString::fromUtf8(io.LastError().empty() ? e.what() : io.LastError().c_str());
  }
  ProgressBar1->setValue(0);
  if (!ok) {
    // the component's own reason ("empty file", "image too large: W×H", "truncated ...")
    if (reason.isEmpty()) reason = QString::fromStdString(io.LastError());
    if (reason.isEmpty()) reason = tr("the file could not be decoded");
    if (hadImage) {
      view->Assign(&shown);
      p.Assign(shownParams);
    } else {
      view->FreeImage(true);
    }
    TKViewSink(*this, false)->SinkImageChanged();
    const QString text = tr("cannot load \"%1\": %2").arg(QDir::toNativeSeparators(path), reason);
    TKSetPlaceholder(*this, false, hadImage ? QString() : text);
    ShowStatus(text);
    if (Explicit) ShowMessage(TKApplicationTitle(), text);
    ShownImageChanged();
    return false;
  }
  // Undo reaches back only within the photo now shown.
  if (!sameFile) ImageProc1().ClearAllUndo();
  fEditedSinceLoad = false;
  LoadedFile = path;
  TKSetPlaceholder(*this, false, QString());
  // an embedded preview standing in for the camera data is said, never passed off as the photo
  const std::string fallback = IERawFallbackNote(p);
  ShowStatus(fallback.empty()
                 ? QString()
                 : tr("\"%1\": %2; showing the embedded preview, %3")
                       .arg(QDir::toNativeSeparators(path), QString::fromStdString(fallback),
                            QString::fromStdString(IESizeText(view->Width(), view->Height()))));
  ShownImageChanged();
  return true;
}

void TFormMain::PanelToParams(TIOParams& p) {
  p.SetEnableAdjustOrientation(true); // RAW, JPEG and TIFF images are turned upright
  p.RAW_AutoAdjustColors = CheckBoxAutoAdjustColors->isChecked();
  p.RAW_UseAutoWB = CheckBoxUseAutoWB->isChecked();
  p.RAW_UseCameraWB = CheckBoxUseCameraWB->isChecked();
  p.RAW_BlueScale = SpinEditBlueScale->value();
  p.RAW_RedScale = SpinEditRedScale->value();
  p.RAW_Bright = SpinEditBright->value();
  p.RAW_FourColorRGB = CheckBoxFourColorRGB->isChecked();
  p.RAW_Gamma = SpinEditGamma->value();
  p.RAW_QuickInterpolate = CheckBoxQuickInterpolate->isChecked();
}

void TFormMain::ConvertFolder1Click() {
  TKConvertSettings s;
  s.Params->Assign(ImageIO1().Params()); // the writer options chosen in the save dialog
  PanelToParams(*s.Params);
  TFormConvertFolder dlg(s, IEFileListBox1->Folder(), SaveImageDialog1->Filter, this);
  dlg.exec();
}

void TFormMain::BitBtnRefreshClick() {
  const QString sel = IEFileListBox1->SelectedFilename();
  if (sel.isEmpty()) return;
  CurrentFile = sel;
  SetAndLoad(CurrentFile, true);
}

void TFormMain::Timer1Timer() {
  // Switched off before the reload: a reload that fails must not fire again every second.
  Timer1->stop();
  if (!JvCheckBoxAutoRefresh->isChecked()) return;
  // the delayed reload says a failure in the status bar only
  const QString sel = IEFileListBox1->SelectedFilename();
  if (sel.isEmpty()) return;
  CurrentFile = sel;
  SetAndLoad(CurrentFile, false);
}

void TFormMain::RestartRefreshTimer() {
  Timer1->stop();
  Timer1->start();
}

void TFormMain::WhiteBalanceClick(QCheckBox* Y, QCheckBox* Z) {
  if (WhiteBalanceClickGuard) {
    WhiteBalanceClickGuard = false;
    return;
  }
  WhiteBalanceClickGuard = true;
  Y->setChecked(false);
  Z->setChecked(false);
  WhiteBalanceClickGuard = false;
  RestartRefreshTimer();
  const bool bright = !CheckBoxAutoAdjustColors->isChecked();
  SpinEditBright->setEnabled(bright);
  Label2->setEnabled(bright);
}

void TFormMain::CheckBoxAutoAdjustColorsClick() {
  WhiteBalanceClick(CheckBoxUseAutoWB, CheckBoxUseCameraWB);
}
void TFormMain::CheckBoxUseAutoWBClick() {
  WhiteBalanceClick(CheckBoxAutoAdjustColors, CheckBoxUseCameraWB);
}
void TFormMain::CheckBoxUseCameraWBClick() {
  WhiteBalanceClick(CheckBoxAutoAdjustColors, CheckBoxUseAutoWB);
}

// ---- command line ----

void TFormMain::FormActivate() {
  // The command-line file is opened at the first activation only: opening it again at every
  // activation would throw away the user's adjustments whenever they come back to the window.
  if (fCommandLineDone) return;
  fCommandLineDone = true;
  if (fArgs.isEmpty()) return;
  QString candidate, folder;
  for (const QString& a : fArgs) {
    const QFileInfo fi(a);
    if (fi.isFile()) candidate = a;
    if (fi.isDir()) folder = fi.absoluteFilePath();
  }
  // a file wins; a folder alone is opened for browsing
  if (candidate.isEmpty() || !QFileInfo(candidate).isFile()) {
    if (!folder.isEmpty()) IEFolderTree1->SetFolder(folder);
    return;
  }
  OpenFile(candidate);
}

void TFormMain::OpenFile(const QString& FileName) {
  const QFileInfo fi(FileName);
  if (!fi.isFile()) return;
  const QString path = fi.absoluteFilePath();
  IEFolderTree1->SetFolder(fi.absolutePath());
  IEFileListBox1->SelectFile(path);
  CurrentFile = path;
  if (SetAndLoad(path, true)) TKFitView(*this, false);
}

// ---- saving ----

void TFormMain::SaveAs1Click() {
  // nothing shown: nothing to save (the menu item is disabled then too)
  if (ViewBitmap()->IsEmpty()) return;
  // the name of the picture shown, whatever the list has selected since
  const QString shown = LoadedFile;
  QString proposed;
  if (shown.isEmpty()) {
    proposed = ".jpg";
  } else {
    const QFileInfo fi(shown);
    const QString base = fi.suffix().isEmpty() ? fi.fileName() : fi.completeBaseName();
    proposed = QDir(fi.path()).filePath(base + ".jpg");
  }
  SaveImageDialog1->FileName = proposed;
  SaveImageDialog1->DefaultExt = "jpg";
  SaveImageDialog1->FilterIndex = 1;
  if (SaveImageDialog1->Execute()) {
    const QString name = SaveImageDialog1->FileName;
    if (!name.isEmpty()) SaveImageTo(name);
  }
  ProgressBar1->setValue(0);
}

// The image goes first into a temporary file beside the target, which replaces the target only
// when the writer finished without the abort flag: a failed save never leaves a partial file in
// place of an existing one, and the user is told that nothing was saved.
bool TFormMain::SaveImageTo(const QString& FileName) {
  const QFileInfo fi(FileName);
  const QString ext = fi.suffix();
  QString temp;
  for (int i = 0; i < 100; ++i) {
    temp = QDir(fi.absolutePath())
               .filePath(QString(".%1.%2.part%3%4")
                             .arg(fi.completeBaseName())
                             .arg(QRandomGenerator::global()->generate(), 8, 16, QChar('0'))
                             .arg(ext.isEmpty() ? "" : ".")
                             .arg(ext));
    if (!QFileInfo::exists(temp)) break;
  }
  TImageIO& io = ImageIO1();
  struct TRemove {
    QString Name;
    ~TRemove() {
      if (!Name.isEmpty()) QFile::remove(Name);
    }
  } remove{temp};
  {
    TBusyAfterASecond busy(io);
    io.SaveToFile(temp.toStdString(), 0);
  }
  if (io.Aborting()) {
    // the system's reason when there is one ("No space left on device")
    const QString why = io.LastError().empty() || io.LastError() == "write error"
                            ? tr("the format could not be written or the disk did not take all "
                                 "the data.")
                            : QString::fromStdString(io.LastError());
    ShowMessage(TKApplicationTitle(),
                tr("The file \"%1\" was not saved: %2")
                    .arg(QDir::toNativeSeparators(fi.absoluteFilePath()), why));
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp.toStdString(), fi.absoluteFilePath().toStdString(), ec);
  if (ec) {
    ShowMessage(TKApplicationTitle(), tr("The file \"%1\" was not saved: %2")
                                          .arg(QDir::toNativeSeparators(fi.absoluteFilePath()),
                                               QString::fromStdString(ec.message())));
    return false;
  }
  remove.Name.clear();
  io.Params().FileName = IEUtf8ToWide(fi.absoluteFilePath().toStdString());
  return true;
}
