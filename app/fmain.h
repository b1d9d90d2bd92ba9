// TFormMain: the main window. It builds the control tree (every control's object name is its
// component name), owns the input/output component ImageIO1 and the processing component
// ImageProc1 (both working on ImageView1's buffer) and holds the event handlers of browsing,
// loading, saving, the Image menu, the dialog language and the links.
//
// The handlers live in three files: fmain.cpp (window, language, donation, links),
// fmain_io.cpp (browsing, loading, saving) and fmain_proc.cpp (Image menu). This header names
// the core components only by forward declaration so that any of those files can include it.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QAction;
class QActionGroup;
class QCheckBox;
class QDoubleSpinBox;
class QFrame;
class QGroupBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QSplitter;
class QStatusBar;
class QTimer;
class TIEBitmap;
class TIEFileListBox;
class TIEFolderTree;
class TIEThumbnailView;
class TIEQtPreviewsDialog;
class TIEImageView;
class TImageIO;
class TIOParams;
class TImageProc;
class TSaveImageDialog;
class TFormPurchase;

// The input/output side (ImageIO1, the preview's component and their links to the viewers),
// defined where the input/output header is included.
struct TFormIOSide;
struct TFormIOSideDeleter {
  void operator()(TFormIOSide* p) const;
};
struct TImageProcDeleter {
  void operator()(TImageProc* p) const;
};

class TFormMain : public QMainWindow {
  Q_OBJECT
public:
  // Args: the command-line parameters (without the program name).
  explicit TFormMain(const QStringList& Args = {}, QWidget* Parent = nullptr);
  ~TFormMain() override;

  // ---- State of the window ----
  QString CurrentFile;
  int MsgLanguageCode = 0;
  bool WhiteBalanceClickGuard = false;
  QString VersionText;
  // Number of loads started by SetAndLoad (tests and diagnostics).
  int LoadCount = 0;
  // The file whose picture the main viewer shows (empty before the first successful load). The
  // caption and the proposed save name follow it, not the list's selection.
  QString LoadedFile;

  // ---- Controls ----
  QFrame *Panel1, *PanelNavigate, *Panel4, *Panel3, *Panel2;
  TIEFolderTree* IEFolderTree1;
  QSplitter *JvNetscapeSplitter1, *JvNetscapeSplitter2;
  TIEFileListBox* IEFileListBox1;
  // Thumbnails of the list's folder, beside the browsing column.
  TIEThumbnailView* IEThumbnailView1;
  QPushButton* Button1;
  QGroupBox *GroupBox2, *GroupBox1, *GroupBoxWhiteBalance;
  TIEImageView* ImagePreview;
  QProgressBar* ProgressBar1;
  TIEImageView* ImageView1;
  QCheckBox *CheckBoxAutoAdjustColors, *CheckBoxUseAutoWB, *CheckBoxUseCameraWB;
  QCheckBox *CheckBoxFourColorRGB, *CheckBoxQuickInterpolate, *JvCheckBoxAutoRefresh;
  QDoubleSpinBox *SpinEditBlueScale, *SpinEditRedScale, *SpinEditGamma, *SpinEditBright;
  QLabel *Label1, *Label2, *Label3, *Label4;
  QPushButton* BitBtnRefresh;
  QTimer* Timer1;
  TSaveImageDialog* SaveImageDialog1;
  // menu
  QMenu *File1, *Image1, *AutomaticImageEnhancement1, *Settings1, *DialogLanguage1, *BatchConvert1,
      *Ourprograms1;
  QAction* ConvertFolder1; // File menu: the folder conversion (app/fconvertfolder.h)
  QAction *SaveAs1, *Undo1, *ColorAdjust1, *Effects1, *AdjustGainOffset1, *AutoImageEnhance11,
      *AutoImageEnhance21, *AutoImageEnhance31, *AutoSharp1, *HistogramAutoEqualize1,
      *WhiteBalanceAutoWhite1, *WhiteBalanceGrayWorld1, *Negative1, *Zoom100, *Select1,
      *Cropselected1, *System1, *English1, *Donation1, *ABC1, *Download1, *Moreinformation1;
  QAction *FitAction, *RefreshAction, *InfoAction;
  // Status bar: notices on the left, the shown photo's summary on the right.
  QStatusBar* StatusBar1;
  QLabel* StatusInfo;
  // The information panel (EXIF fields and histogram of the shown image), toggled with I.
  class TFormInfoPanel* InfoPanel;
  // The donation dialog while it is open (null otherwise).
  TFormPurchase* FormPurchase = nullptr;

  TImageIO& ImageIO1();
  TImageProc& ImageProc1() { return *fImageProc1; }
  // The preview's own input/output component, created on first use.
  TImageIO& PreviewIO();
  bool HasPreviewIO() const;
  TIEQtPreviewsDialog& PreviewsDialog() { return *fPreviewsDialog; }
  // Qt-free views of the viewers for code that cannot include the viewer header.
  TIEBitmap* ViewBitmap();
  TIEBitmap* PreviewBitmap();

  // Shows a message (errors of handlers, the failed-save notice). Tests replace it to record
  // messages instead of opening a modal box.
  std::function<void(const QString& Title, const QString& Text)> OnMessage;
  void ShowMessage(const QString& Title, const QString& Text);
  // A notice in the status bar (kept until the next one or the next successful load).
  void ShowStatus(const QString& Text);
  // Opens Url in the browser; when none can be started, tells the user the address instead.
  void OpenLink(const QString& Url);
  // Starts the browser (tests replace it); false when it could not be started.
  std::function<bool(const QString& Url)> OnOpenUrl;
  // The default exception display: runs Fn and shows any exception's message; the program goes on.
  void Guard(const std::function<void()>& Fn);

  // ---- Handlers ----
  void FormShow();
  void FormActivate();
  void FormClose();
  void ImageIO1Progress(int per);
  void ImageView1MouseEnter();
  // browsing and loading
  void IEFileListBox1SelectionChange();
  void IEFileListBox1DblClick();
  void ImagePreviewClick();
  // Loads FileName into the main viewer. On failure the viewer, the record, the caption and the
  // proposed save name keep the picture shown before, the status bar names the file and the
  // reason, and an explicit load (Explicit) also shows it in a message box.
  bool SetAndLoad(const QString& FileName, bool Explicit = false);
  void BitBtnRefreshClick();
  void CheckBoxAutoAdjustColorsClick();
  void CheckBoxUseAutoWBClick();
  void CheckBoxUseCameraWBClick();
  void CheckBoxFourColorRGBClick() { RestartRefreshTimer(); }
  void SpinEditChange() { RestartRefreshTimer(); }
  void Timer1Timer();
  void RestartRefreshTimer();
  // Opens a file the way the command line does (folder, list selection, load, fit).
  void OpenFile(const QString& FileName);
  // saving
  void SaveAs1Click();
  void ConvertFolder1Click();
  // The RAW settings panel written into a parameter record (what "LOAD >>>" decodes with).
  void PanelToParams(TIOParams& p);
  // Saves the viewer's image under FileName; the file appears only when the save succeeded.
  bool SaveImageTo(const QString& FileName);
  // Image menu
  void Image1Click();
  void Undo1Click();
  void ColorAdjust1Click();
  void Effects1Click();
  void AdjustGainOffset1Click();
  void AutoImageEnhance11Click();
  void AutoImageEnhance21Click();
  void AutoImageEnhance31Click();
  void AutoSharp1Click();
  void HistogramAutoEqualize1Click();
  void WhiteBalanceAutoWhite1Click();
  void WhiteBalanceGrayWorld1Click();
  void Negative1Click();
  void Zoom100Click();
  void FitClick();
  void Select1Click();
  void Cropselected1Click();
  void ImageView1DblClick();
  // language, donation, links
  void System1Click();
  void English1Click();
  void Donation2Click();
  void ABC1Click();
  void Download1Click();
  void Moreinformation1Click();

protected:
  void showEvent(QShowEvent*) override;
  void closeEvent(QCloseEvent*) override;
  bool event(QEvent*) override;
  void dragEnterEvent(QDragEnterEvent*) override;
  void dropEvent(QDropEvent*) override;
  bool eventFilter(QObject*, QEvent*) override;

private:
  void BuildControls();
  void BuildMenu();
  void Wire();
  void ReadFileVersion();
  void UpdateCaption();
  // The photo's summary line, the information panel and the menu enabling after a load.
  void ShownImageChanged();
  void FitToScreen();
  void WhiteBalanceClick(QCheckBox* Y, QCheckBox* Z);
  void SetLanguage(int Code);
  void RestoreWindowState();
  void StoreWindowState();
  void MoveListSelection(int Delta);

  QStringList fArgs;
  bool fShownOnce = false;
  bool fCommandLineDone = false;
  // An Image-menu operation changed the shown image since it was loaded.
  bool fEditedSinceLoad = false;
  void CreateIOSide();
  void CreateProcSide();
  std::unique_ptr<TFormIOSide, TFormIOSideDeleter> fIO;
  std::unique_ptr<TImageProc, TImageProcDeleter> fImageProc1;
  std::unique_ptr<TIEQtPreviewsDialog> fPreviewsDialog;
  class QTranslator* fTranslator = nullptr;
  int fLanguageApplied = -1;
};

// Application-wide set-up shared by the program and the tests: title "Tarnwick", organisation.
void TKInitApplication();
// The application title used in the caption.
QString TKApplicationTitle();
