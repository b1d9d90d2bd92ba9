// Browsing, preview, loading with the settings panel, and saving.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QTimer>
#include <cstdio>
#include <filesystem>

#include "app/fmain.h"
#include "imageio/imageio.h"
#include "platform/iefilelist.h"
#include "platform/ieioview.h"
#include "platform/iesavedialog.h"

// The viewers are reached through their display-sink side here (the viewer header cannot be
// included together with the input/output header).
TIEDisplaySink* TKViewSink(TFormMain& Form, bool Preview);
void TKFitView(TFormMain& Form, bool Preview);
int TKViewWidth(TFormMain& Form, bool Preview);
int TKViewHeight(TFormMain& Form, bool Preview);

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
  // nothing selected (the folder changed): there is nothing to preview
  if (CurrentFile.isEmpty()) return;
  TImageIO& io = PreviewIO();
  const std::string name = CurrentFile.toStdString();
  io.ParamsFromFile(name, false);
  TIOParams& p = io.Params();
  p.SetRAW_GetExifThumbnail(true);
  p.SetGetThumbnail(true);
  if (p.EXIF_Bitmap && !p.EXIF_Bitmap->IsEmpty()) {
    io.IEBitmap()->Assign(p.EXIF_Bitmap.get());
    TKViewSink(*this, true)->SinkImageChanged();
  } else {
    p.SetWidth(TKViewWidth(*this, true));
    p.SetHeight(TKViewHeight(*this, true));
    p.JPEG_Scale = ioJPEG_AUTOCALC;
    p.RAW_HalfSize = true;
    io.LoadFromFile(name, true);
  }
  TKFitView(*this, true);
}

void TFormMain::IEFileListBox1DblClick() {
  IEFileListBox1SelectionChange();
  ImagePreviewClick();
}

// ---- loading ----

void TFormMain::ImagePreviewClick() {
  TIOParams& p = ImageIO1().Params();
  p.JPEG_EnableAdjustOrientation = true;
  p.TIFF_EnableAdjustOrientation = true;
  CurrentFile = IEFileListBox1->SelectedFilename();
  SetAndLoad(CurrentFile);
  TKFitView(*this, false);
}

void TFormMain::SetAndLoad(const QString& FileName) {
  TIOParams& p = ImageIO1().Params();
  p.RAW_AutoAdjustColors = CheckBoxAutoAdjustColors->isChecked();
  p.RAW_UseAutoWB = CheckBoxUseAutoWB->isChecked();
  p.RAW_UseCameraWB = CheckBoxUseCameraWB->isChecked();
  p.RAW_BlueScale = SpinEditBlueScale->value();
  p.RAW_RedScale = SpinEditRedScale->value();
  p.RAW_Bright = SpinEditBright->value();
  p.RAW_FourColorRGB = CheckBoxFourColorRGB->isChecked();
  p.RAW_Gamma = SpinEditGamma->value();
  p.RAW_QuickInterpolate = CheckBoxQuickInterpolate->isChecked();
  ++LoadCount;
  QApplication::processEvents();
  ImageIO1().LoadFromFileRAW(FileName.toStdString());
  ProgressBar1->setValue(0);
}

void TFormMain::BitBtnRefreshClick() {
  const QString sel = IEFileListBox1->SelectedFilename();
  if (sel.isEmpty()) return;
  CurrentFile = sel;
  SetAndLoad(CurrentFile);
}

void TFormMain::Timer1Timer() {
  // Switched off before the reload: a reload that fails must not fire again every second.
  Timer1->stop();
  if (JvCheckBoxAutoRefresh->isChecked()) BitBtnRefreshClick();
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
  QString candidate;
  for (const QString& a : fArgs)
    if (QFileInfo(a).isFile()) candidate = a;
  if (candidate.isEmpty() || !QFileInfo(candidate).isFile()) return;
  OpenFile(candidate);
}

void TFormMain::OpenFile(const QString& FileName) {
  const QFileInfo fi(FileName);
  if (!fi.isFile()) return;
  const QString path = fi.absoluteFilePath();
  IEFolderTree1->SetFolder(fi.absolutePath());
  IEFileListBox1->SelectFile(path);
  TIOParams& p = ImageIO1().Params();
  p.JPEG_EnableAdjustOrientation = true;
  p.TIFF_EnableAdjustOrientation = true;
  CurrentFile = path;
  SetAndLoad(path);
  TKFitView(*this, false);
}

// ---- saving ----

void TFormMain::SaveAs1Click() {
  QString proposed;
  if (CurrentFile.isEmpty()) {
    proposed = ".jpg";
  } else {
    const QFileInfo fi(CurrentFile);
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
  io.SaveToFile(temp.toStdString(), 0);
  if (io.Aborting()) {
    ShowMessage(TKApplicationTitle(), tr("The file \"%1\" was not saved: the format could not be "
                                         "written or the disk did not take all the data.")
                                          .arg(QDir::toNativeSeparators(fi.absoluteFilePath())));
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
