/*
 * Builds and runs the main window. On the left is a browsing column: folder tree, RAW-filtered
 * file list, thumbnails, preview and a load button. Beside it sit the viewer with its progress
 * bar, a settings panel of white-balance flags and four spin boxes, and a hidden information
 * panel. The constructor creates the widgets and the menu, then the input/output and processing
 * sides, and then Wire connects every signal through Guard so that thrown exceptions become
 * message boxes. Window geometry, splitters, last folder and dialog language are read from
 * QSettings once at first show and written back on close. Free functions at the end let other code
 * reach either viewer through a Preview flag.
 */
#include "app/fmain.h"

#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <QVBoxLayout>
#include <exception>

#include "app/finfo.h"
#include "app/fpurchase.h"
#include "app/fthumbs.h"
#include "app/tklinks.h"
#include "app/tkversioninfo.h"
#include "component/imageio.h"
#include "imageio/iecommon.h"
#include "imageio/iefformat.h"
#include "platform/iedisplaysink.h"
#include "platform/iefilelist.h"
#include "platform/ieimageview.h"
#include "platform/iepreviews.h"
#include "platform/iesavedialog.h"

// Each helper acts on the preview when Preview is true and on the main viewer otherwise. They are
// defined at the end of this file.
TIEDisplaySink* TKViewSink(TFormMain& Form, bool Preview);
void TKFitView(TFormMain& Form, bool Preview);
void TKSetPlaceholder(TFormMain& Form, bool Preview, const QString& Text);
int TKViewWidth(TFormMain& Form, bool Preview);
int TKViewHeight(TFormMain& Form, bool Preview);

namespace {

// Red and blue layer scales: range and arrow step.
constexpr double kLayerScaleMin = 0.99, kLayerScaleMax = 1.01, kLayerScaleStep = 0.0005;

// Every extension the camera RAW entry of the format table knows, plus the two camera formats
// read through it without an entry of their own; "*.ext;..." for the file list.
QString RawMask() {
  // The format table is initialised before its RAW entry is read. Extensions are lowercased and
  // split on ';': "ABC;DEF" gives abc and def, plus qtk and gpr when absent, and finally
  // "*.abc;*.def;*.qtk;*.gpr".
  IEInitFileFormats();
  QStringList exts = QString::fromStdString(IEFileFormatGetInfo(ioRAW)->Extensions)
                         .toLower()
                         .split(';', Qt::SkipEmptyParts);
  for (const char* e : {"qtk", "gpr"})
    if (!exts.contains(e)) exts << e;
  QStringList mask;
  for (const QString& e : exts) mask << "*." + e;
  return mask.join(';');
}

// Sets the object name and returns the same pointer, so a widget can be created, named and stored
// in one expression.
template <class W> W* Named(W* w, const char* name) {
  w->setObjectName(QString::fromLatin1(name));
  return w;
}

// A bevelled panel gets a sunken styled frame. Otherwise the frame keeps its default shape.
QFrame* Panel(QWidget* parent, const char* name, bool bevelled) {
  auto* f = Named(new QFrame(parent), name);
  if (bevelled) {
    f->setFrameShape(QFrame::StyledPanel);
    f->setFrameShadow(QFrame::Sunken);
  }
  return f;
}

void Margins(QLayout* l, int m = 4) {
  l->setContentsMargins(m, m, m, m);
}

// Shared defaults for the settings spins: two decimals, range 0–99.99 and accelerated arrows.
// Callers may override these afterwards, as the two layer scales do.
QDoubleSpinBox* SpinEdit(QWidget* parent, const char* name, double value) {
  auto* s = Named(new QDoubleSpinBox(parent), name);
  s->setDecimals(2);
  s->setRange(0.0, 99.99);
  s->setValue(value);
  s->setSingleStep(1.0); // the step becomes 0.1 when the window is shown
  s->setAccelerated(true);
  return s;
}

} // namespace

// Falls back to the fixed name while no application name has been set.
QString TKApplicationTitle() {
  const QString t = QCoreApplication::applicationName();
  return t.isEmpty() ? QStringLiteral("Tarnwick") : t;
}

// Sets the names that TKApplicationTitle reads back.
void TKInitApplication() {
  QCoreApplication::setApplicationName("Tarnwick");
  QCoreApplication::setOrganizationName("Velmora");
  // No display name: the toolkit would append it to every caption ("... — Tarnwick").
  QGuiApplication::setDesktopFileName("tarnwick");
}

// Wire runs after every widget and action exists, since it connects them. ReadFileVersion runs
// before UpdateCaption because the caption includes VersionText.
TFormMain::TFormMain(const QStringList& Args, QWidget* Parent) : QMainWindow(Parent), fArgs(Args) {
  setObjectName("FormMain");
  setWindowTitle("Tarnwick");
  BuildControls();
  BuildMenu();
  CreateIOSide();
  CreateProcSide();
  Wire();
  ReadFileVersion();
  UpdateCaption();
}

// With a file loaded, its name without folder comes first: /pics/a.raw gives "a.raw — " followed
// by the title and VersionText.
void TFormMain::UpdateCaption() {
  const QString title = TKApplicationTitle() + " " + VersionText;
  setWindowTitle(LoadedFile.isEmpty() ? title
                                      : QFileInfo(LoadedFile).fileName() + " \u2014 " + title);
}

TFormMain::~TFormMain() = default;

void TFormMain::BuildControls() {
  // This design size is clamped to the screen by FitToScreen. At first show, remembered geometry,
  // if any, replaces it.
  resize(1300, 794);
  FitToScreen();
  // Needed for dragEnterEvent and dropEvent to be called at all.
  setAcceptDrops(true);

  auto* central = Named(new QWidget(this), "ClientArea");
  setCentralWidget(central);
  auto* root = new QVBoxLayout(central);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  JvNetscapeSplitter1 = Named(new QSplitter(Qt::Horizontal, central), "JvNetscapeSplitter1");
  JvNetscapeSplitter1->setHandleWidth(12);
  JvNetscapeSplitter1->setChildrenCollapsible(true);
  root->addWidget(JvNetscapeSplitter1, 1);

  // ---- browsing column ----
  Panel1 = Panel(JvNetscapeSplitter1, "Panel1", false);
  auto* p1 = new QVBoxLayout(Panel1);
  Margins(p1, 2);
  PanelNavigate = Panel(Panel1, "PanelNavigate", true);
  auto* pn = new QVBoxLayout(PanelNavigate);
  Margins(pn, 2);
  JvNetscapeSplitter2 = Named(new QSplitter(Qt::Vertical, PanelNavigate), "JvNetscapeSplitter2");
  JvNetscapeSplitter2->setHandleWidth(13);
  IEFolderTree1 = Named(new TIEFolderTree(JvNetscapeSplitter2), "IEFolderTree1");
  IEFileListBox1 = Named(new TIEFileListBox(JvNetscapeSplitter2), "IEFileListBox1");
  // Links the tree to the list it drives.
  IEFolderTree1->SetAttachedFileList(IEFileListBox1);
  // The list shows only names that match the RAW extensions.
  IEFileListBox1->SetMask(RawMask());
  JvNetscapeSplitter2->addWidget(IEFolderTree1);
  JvNetscapeSplitter2->addWidget(IEFileListBox1);
  // thumbnails of the list's folder under the list (the column widens with its splitter)
  IEThumbnailView1 = Named(new TIEThumbnailView(JvNetscapeSplitter2), "IEThumbnailView1");
  IEThumbnailView1->SetFileList(IEFileListBox1);
  JvNetscapeSplitter2->addWidget(IEThumbnailView1);
  // Initial heights of tree, list and thumbnails. A stored Splitter2 state overrides them at first
  // show.
  JvNetscapeSplitter2->setSizes({191, 160, 300});
  pn->addWidget(JvNetscapeSplitter2);
  p1->addWidget(PanelNavigate, 1);

  GroupBox2 = Named(new QGroupBox("Preview (click to open)", Panel1), "GroupBox2");
  QFont bold = GroupBox2->font();
  bold.setBold(true);
  GroupBox2->setFont(bold);
  GroupBox2->setFixedHeight(159);
  auto* g2 = new QVBoxLayout(GroupBox2);
  Margins(g2, 4);
  ImagePreview = Named(new TIEImageView(GroupBox2), "ImagePreview");
  ImagePreview->SetLegacyBitmap(true);
  // No interaction flags, so the preview neither zooms nor scrolls. Its clicks reach
  // ImagePreviewClick through the clicked signal wired later.
  ImagePreview->SetMouseInteract(0);
  ImagePreview->setCursor(Qt::PointingHandCursor);
  g2->addWidget(ImagePreview);
  p1->addWidget(GroupBox2);

  Panel4 = Panel(Panel1, "Panel4", false);
  Panel4->setFixedHeight(40);
  auto* p4 = new QHBoxLayout(Panel4);
  Margins(p4, 4);
  Button1 = Named(new QPushButton("LOAD >>>", Panel4), "Button1");
  QFont big = Button1->font();
  big.setBold(true);
  big.setPixelSize(16);
  Button1->setFont(big);
  p4->addWidget(Button1);
  p1->addWidget(Panel4);
  JvNetscapeSplitter1->addWidget(Panel1);

  // ---- viewer column ----
  Panel3 = Panel(JvNetscapeSplitter1, "Panel3", false);
  auto* p3 = new QVBoxLayout(Panel3);
  Margins(p3, 2);
  Panel2 = Panel(Panel3, "Panel2", true);
  auto* p2 = new QVBoxLayout(Panel2);
  Margins(p2, 2);
  ImageView1 = Named(new TIEImageView(Panel2), "ImageView1");
  ImageView1->SetLegacyBitmap(true);
  ImageView1->SetSmoothZoom(true);
  ImageView1->SetMouseInteract(IEMI(miZoom) | IEMI(miScroll));
  // Routes the viewer's key presses to eventFilter, which turns them into list navigation.
  ImageView1->installEventFilter(this);
  p2->addWidget(ImageView1);
  p3->addWidget(Panel2, 1);
  ProgressBar1 = Named(new QProgressBar(Panel3), "ProgressBar1");
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setFixedHeight(20);
  // no "0%" while nothing is being read or written
  ProgressBar1->setTextVisible(false);
  // The text is shown only while the value is above 0, so setting 0 hides it again.
  connect(ProgressBar1, &QProgressBar::valueChanged, ProgressBar1,
          [this](int v) { ProgressBar1->setTextVisible(v > 0); });
  p3->addWidget(ProgressBar1);
  JvNetscapeSplitter1->addWidget(Panel3);
  // Extra width goes to the viewer, while the browsing column keeps its size.
  JvNetscapeSplitter1->setStretchFactor(0, 0);
  JvNetscapeSplitter1->setStretchFactor(1, 1);
  JvNetscapeSplitter1->setSizes({228, 1060});

  // ---- settings panel ----
  GroupBox1 = Named(new QGroupBox("Settings", central), "GroupBox1");
  GroupBox1->setFixedHeight(161);
  root->addWidget(GroupBox1);
  auto* g1 = new QHBoxLayout(GroupBox1);
  Margins(g1, 4);

  GroupBoxWhiteBalance = Named(new QGroupBox("White Balance", GroupBox1), "GroupBoxWhiteBalance");
  auto* wb = new QVBoxLayout(GroupBoxWhiteBalance);
  Margins(wb, 4);
  CheckBoxAutoAdjustColors =
      Named(new QCheckBox("Auto Adjust Colors", GroupBoxWhiteBalance), "CheckBoxAutoAdjustColors");
  CheckBoxUseAutoWB =
      Named(new QCheckBox("Use Auto WB", GroupBoxWhiteBalance), "CheckBoxUseAutoWB");
  CheckBoxUseCameraWB =
      Named(new QCheckBox("Use Camera WB", GroupBoxWhiteBalance), "CheckBoxUseCameraWB");
  CheckBoxUseCameraWB->setChecked(true);
  wb->addWidget(CheckBoxAutoAdjustColors);
  wb->addWidget(CheckBoxUseAutoWB);
  wb->addWidget(CheckBoxUseCameraWB);
  wb->addStretch(1);
  g1->addWidget(GroupBoxWhiteBalance);

  auto* mid = new QGridLayout();
  mid->setContentsMargins(4, 4, 4, 4);
  CheckBoxFourColorRGB = Named(new QCheckBox("Four Color RGB", GroupBox1), "CheckBoxFourColorRGB");
  CheckBoxQuickInterpolate =
      Named(new QCheckBox("Quick Interpolate", GroupBox1), "CheckBoxQuickInterpolate");
  CheckBoxQuickInterpolate->setChecked(true);
  mid->addWidget(CheckBoxFourColorRGB, 0, 0, 1, 2);
  mid->addWidget(CheckBoxQuickInterpolate, 0, 2, 1, 2);
  Label1 = Named(new QLabel("Blue Scale", GroupBox1), "Label1");
  Label4 = Named(new QLabel("RedScale", GroupBox1), "Label4");
  Label3 = Named(new QLabel("Gamma", GroupBox1), "Label3");
  Label2 = Named(new QLabel("Bright", GroupBox1), "Label2");
  SpinEditBlueScale = SpinEdit(GroupBox1, "SpinEditBlueScale", 1);
  SpinEditRedScale = SpinEdit(GroupBox1, "SpinEditRedScale", 1);
  // The two scales magnify the red and the blue layer against green to correct lateral
  // chromatic aberration: only values very near 1 make sense.
  for (QDoubleSpinBox* s : {SpinEditBlueScale, SpinEditRedScale}) {
    // Four decimals are needed because FormShow sets the step to 0.0005. This range replaces
    // SpinEdit's 0–99.99, so typed values outside 0.99–1.01 are clamped.
    s->setDecimals(4);
    s->setRange(kLayerScaleMin, kLayerScaleMax);
    s->setValue(1.0);
  }
  SpinEditRedScale->setToolTip(
      "Enlarges (above 1) or shrinks (below 1) the red layer against the green one, to correct "
      "colour fringes at the edges of the picture (lateral chromatic aberration).");
  SpinEditBlueScale->setToolTip(
      "Enlarges (above 1) or shrinks (below 1) the blue layer against the green one, to correct "
      "colour fringes at the edges of the picture (lateral chromatic aberration).");
  SpinEditGamma = SpinEdit(GroupBox1, "SpinEditGamma", 2.22);
  SpinEditBright = SpinEdit(GroupBox1, "SpinEditBright", 1);
  const std::pair<QLabel*, QDoubleSpinBox*> spins[] = {{Label1, SpinEditBlueScale},
                                                       {Label4, SpinEditRedScale},
                                                       {Label3, SpinEditGamma},
                                                       {Label2, SpinEditBright}};
  // Each label becomes the buddy of its spin. Labels go on row 1 and spins on row 2 of four
  // columns, and the stretch on row 3 keeps them at the top.
  for (int i = 0; i < 4; ++i) {
    spins[i].first->setBuddy(spins[i].second);
    mid->addWidget(spins[i].first, 1, i);
    mid->addWidget(spins[i].second, 2, i);
  }
  mid->setRowStretch(3, 1);
  g1->addLayout(mid);

  auto* right = new QVBoxLayout();
  right->setContentsMargins(4, 4, 4, 4);
  right->addStretch(1);
  JvCheckBoxAutoRefresh = Named(new QCheckBox("Auto Refresh", GroupBox1), "JvCheckBoxAutoRefresh");
  JvCheckBoxAutoRefresh->setChecked(true);
  JvCheckBoxAutoRefresh->setLayoutDirection(Qt::RightToLeft); // text right-aligned
  BitBtnRefresh =
      Named(new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), "Refresh", GroupBox1),
            "BitBtnRefresh");
  right->addWidget(JvCheckBoxAutoRefresh, 0, Qt::AlignLeft);
  right->addWidget(BitBtnRefresh, 0, Qt::AlignLeft);
  g1->addLayout(right);
  g1->addStretch(1);

  // ---- non-visual ----
  Timer1 = Named(new QTimer(this), "Timer1");
  // Once started, it fires every second into Timer1Timer.
  Timer1->setInterval(1000);
  SaveImageDialog1 = Named(new TSaveImageDialog(this), "SaveImageDialog1");
  // With automatic filtering off, the filter assigned below is kept. Formats are registered first
  // so the filter text is built after them.
  SaveImageDialog1->AutoSetFilter = false;
  IERegisterAllFormats();
  SaveImageDialog1->Filter = QString::fromStdString(IESaveFilterText());
  fPreviewsDialog = std::make_unique<TIEQtPreviewsDialog>(this);

  StatusBar1 = Named(new QStatusBar(this), "StatusBar1");
  setStatusBar(StatusBar1);
  StatusInfo = Named(new QLabel(StatusBar1), "StatusInfo");
  StatusBar1->addPermanentWidget(StatusInfo);
  // The panel is the splitter's third child and stays hidden until InfoAction shows it. Stretch 0
  // keeps it from taking the viewer's extra width.
  InfoPanel = Named(new TFormInfoPanel(this), "InfoPanel");
  InfoPanel->setVisible(false);
  JvNetscapeSplitter1->addWidget(InfoPanel);
  JvNetscapeSplitter1->setStretchFactor(2, 0);
}

// First start (no remembered geometry): the design size, limited to the screen's available
// area, centred on it.
void TFormMain::FitToScreen() {
  // Falls back to the primary screen while the window has none yet. With no screen at all, the
  // size is left as it is.
  const QScreen* scr = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!scr) return;
  const QRect avail = scr->availableGeometry();
  // the frame of the window manager takes some room beyond the client area
  const QSize frame(16, 40);
  // On an 1280×720 available area this gives min(1300, 1264) × min(794, 680) = 1264×680. Tiny
  // screens still get at least 320×240.
  const QSize want(std::min(1300, avail.width() - frame.width()),
                   std::min(794, avail.height() - frame.height()));
  resize(want.expandedTo(QSize(320, 240)));
  const QRect r(QPoint(0, 0), size());
  // r sits at the origin, so the difference of the centres is the top-left corner. Avail centre
  // (639, 359) minus window centre (631, 339) moves the window to (8, 20).
  move(avail.center() - r.center());
}

void TFormMain::BuildMenu() {
  QMenuBar* bar = menuBar();
  bar->setObjectName("MainMenu1");
  // Adds a text action to a menu, names it and returns it.
  auto act = [this](QMenu* m, const QString& text, const char* name) {
    QAction* a = m->addAction(text);
    a->setObjectName(name);
    return a;
  };
  File1 = Named(bar->addMenu("File"), "File1");
  SaveAs1 = act(File1, "Save As ...", "SaveAs1");
  SaveAs1->setShortcut(QKeySequence::SaveAs);
  SaveAs1->setShortcuts({QKeySequence("Ctrl+S"), QKeySequence::SaveAs});
  ConvertFolder1 = act(File1, "Convert Folder...", "ConvertFolder1");

  Image1 = Named(bar->addMenu("Image"), "Image1");
  Undo1 = act(Image1, "Undo", "Undo1");
  Undo1->setShortcut(QKeySequence("Ctrl+Z"));
  Image1->addSeparator();
  ColorAdjust1 = act(Image1, "Color Adjust ...", "ColorAdjust1");
  Effects1 = act(Image1, "Effects ...", "Effects1");
  AutomaticImageEnhancement1 =
      Named(Image1->addMenu("Automatic Image Enhancement"), "AutomaticImageEnhancement1");
  AdjustGainOffset1 = act(AutomaticImageEnhancement1, "AdjustGainOffset", "AdjustGainOffset1");
  AutoImageEnhance11 =
      act(AutomaticImageEnhancement1, "Auto Image Enhance 1", "AutoImageEnhance11");
  AutoImageEnhance21 =
      act(AutomaticImageEnhancement1, "Auto Image Enhance 2", "AutoImageEnhance21");
  AutoImageEnhance31 =
      act(AutomaticImageEnhancement1, "Auto Image Enhance 3", "AutoImageEnhance31");
  AutoSharp1 = act(AutomaticImageEnhancement1, "Auto Sharp", "AutoSharp1");
  AutomaticImageEnhancement1->addSeparator();
  HistogramAutoEqualize1 =
      act(AutomaticImageEnhancement1, "Histogram Auto Equalize", "HistogramAutoEqualize1");
  AutomaticImageEnhancement1->addSeparator();
  WhiteBalanceAutoWhite1 =
      act(AutomaticImageEnhancement1, "White Balance [Auto White]", "WhiteBalanceAutoWhite1");
  WhiteBalanceGrayWorld1 =
      act(AutomaticImageEnhancement1, "White Balance [Gray World]", "WhiteBalanceGrayWorld1");
  Negative1 = act(Image1, "Negative", "Negative1");
  Image1->addSeparator();
  Zoom100 = act(Image1, "Zoom 100%", "Zoom100");
  Zoom100->setShortcut(QKeySequence("Ctrl+1"));
  FitAction = act(Image1, "Fit", "FitAction");
  FitAction->setShortcut(QKeySequence("Ctrl+0"));
  Image1->addSeparator();
  Select1 = act(Image1, "Selection tool", "Select1");
  Cropselected1 = act(Image1, "Crop selected", "Cropselected1");

  Settings1 = Named(bar->addMenu("Settings"), "Settings1");
  DialogLanguage1 = Named(Settings1->addMenu("Dialog Language"), "DialogLanguage1");
  // Exclusive, so exactly one of System and English is checked. System is the default until
  // FormShow reads the stored choice.
  auto* group = new QActionGroup(this);
  group->setExclusive(true);
  System1 = act(DialogLanguage1, "System", "System1");
  English1 = act(DialogLanguage1, "English", "English1");
  for (QAction* a : {System1, English1}) {
    a->setCheckable(true);
    group->addAction(a);
  }
  System1->setChecked(true);

  // The menu bar shows an icon instead of the text when an action has both; the caption wins.
  Donation1 = bar->addAction("Donation");
  Donation1->setObjectName("Donation1");
  BatchConvert1 = Named(bar->addMenu("Batch Converting"), "BatchConvert1");
  ABC1 = act(BatchConvert1, "You can use \"Orvane\" for that >>", "ABC1");
  Download1 = act(BatchConvert1, "Download >>", "Download1");
  Ourprograms1 = Named(bar->addMenu("Our programs"), "Ourprograms1");
  Moreinformation1 =
      act(Ourprograms1, "Other our programs. More information ...", "Moreinformation1");

  // window-wide keys beyond the menu
  InfoAction = new QAction("Information", this);
  InfoAction->setObjectName("InfoAction");
  InfoAction->setShortcut(QKeySequence(Qt::Key_I));
  InfoAction->setCheckable(true);
  addAction(InfoAction);
  RefreshAction = new QAction("Refresh", this);
  RefreshAction->setObjectName("RefreshAction");
  RefreshAction->setShortcut(QKeySequence(Qt::Key_F5));
  addAction(RefreshAction);
  SaveAs1->setEnabled(false); // until a picture is shown
}

void TFormMain::Wire() {
  // Wraps every member handler in Guard, so an exception thrown by any handler becomes a message
  // box instead of leaving a Qt slot.
  auto on = [this](auto* sender, auto signal, void (TFormMain::*handler)()) {
    connect(sender, signal, this,
            [this, handler] { Guard([this, handler] { (this->*handler)(); }); });
  };
  on(IEFileListBox1, &TIEFileListBox::selectionChange, &TFormMain::IEFileListBox1SelectionChange);
  on(IEFileListBox1, &TIEFileListBox::fileDoubleClicked, &TFormMain::IEFileListBox1DblClick);
  // Activating a file in the list or the thumbnails loads it the same way as the LOAD button and a
  // preview click.
  on(IEFileListBox1, &TIEFileListBox::fileActivated, &TFormMain::ImagePreviewClick);
  on(IEThumbnailView1, &TIEThumbnailView::fileActivated, &TFormMain::ImagePreviewClick);
  // The panel is refilled when it becomes visible, because ShownImageChanged refreshes it only
  // while it is visible.
  connect(InfoAction, &QAction::toggled, this, [this](bool on) {
    InfoPanel->setVisible(on);
    if (on) InfoPanel->ShowImage(ViewBitmap(), ImageIO1().Params());
  });
  on(Button1, &QPushButton::clicked, &TFormMain::ImagePreviewClick);
  on(ImagePreview, &TIEImageView::clicked, &TFormMain::ImagePreviewClick);
  on(ImageView1, &TIEImageView::doubleClicked, &TFormMain::ImageView1DblClick);
  on(ImageView1, &TIEImageView::mouseEntered, &TFormMain::ImageView1MouseEnter);
  on(BitBtnRefresh, &QPushButton::clicked, &TFormMain::BitBtnRefreshClick);
  on(RefreshAction, &QAction::triggered, &TFormMain::BitBtnRefreshClick);
  // The check boxes' handlers run on every change of state, also one made by the program, so
  // that the exclusivity guard sees the nested changes.
  on(CheckBoxAutoAdjustColors, &QCheckBox::toggled, &TFormMain::CheckBoxAutoAdjustColorsClick);
  on(CheckBoxUseAutoWB, &QCheckBox::toggled, &TFormMain::CheckBoxUseAutoWBClick);
  on(CheckBoxUseCameraWB, &QCheckBox::toggled, &TFormMain::CheckBoxUseCameraWBClick);
  on(CheckBoxFourColorRGB, &QCheckBox::toggled, &TFormMain::CheckBoxFourColorRGBClick);
  // All four spins share one change handler.
  for (QDoubleSpinBox* s : {SpinEditBlueScale, SpinEditRedScale, SpinEditGamma, SpinEditBright})
    on(s, &QDoubleSpinBox::valueChanged, &TFormMain::SpinEditChange);
  on(Timer1, &QTimer::timeout, &TFormMain::Timer1Timer);
  on(SaveAs1, &QAction::triggered, &TFormMain::SaveAs1Click);
  on(ConvertFolder1, &QAction::triggered, &TFormMain::ConvertFolder1Click);
  // The Image menu's enabling is recomputed each time the menu opens.
  on(Image1, &QMenu::aboutToShow, &TFormMain::Image1Click);
  on(Undo1, &QAction::triggered, &TFormMain::Undo1Click);
  on(ColorAdjust1, &QAction::triggered, &TFormMain::ColorAdjust1Click);
  on(Effects1, &QAction::triggered, &TFormMain::Effects1Click);
  on(AdjustGainOffset1, &QAction::triggered, &TFormMain::AdjustGainOffset1Click);
  on(AutoImageEnhance11, &QAction::triggered, &TFormMain::AutoImageEnhance11Click);
  on(AutoImageEnhance21, &QAction::triggered, &TFormMain::AutoImageEnhance21Click);
  on(AutoImageEnhance31, &QAction::triggered, &TFormMain::AutoImageEnhance31Click);
  on(AutoSharp1, &QAction::triggered, &TFormMain::AutoSharp1Click);
  on(HistogramAutoEqualize1, &QAction::triggered, &TFormMain::HistogramAutoEqualize1Click);
  on(WhiteBalanceAutoWhite1, &QAction::triggered, &TFormMain::WhiteBalanceAutoWhite1Click);
  on(WhiteBalanceGrayWorld1, &QAction::triggered, &TFormMain::WhiteBalanceGrayWorld1Click);
  on(Negative1, &QAction::triggered, &TFormMain::Negative1Click);
  on(Zoom100, &QAction::triggered, &TFormMain::Zoom100Click);
  on(FitAction, &QAction::triggered, &TFormMain::FitClick);
  on(Select1, &QAction::triggered, &TFormMain::Select1Click);
  on(Cropselected1, &QAction::triggered, &TFormMain::Cropselected1Click);
  on(System1, &QAction::triggered, &TFormMain::System1Click);
  on(English1, &QAction::triggered, &TFormMain::English1Click);
  on(Donation1, &QAction::triggered, &TFormMain::Donation2Click);
  on(ABC1, &QAction::triggered, &TFormMain::ABC1Click);
  on(Download1, &QAction::triggered, &TFormMain::Download1Click);
  on(Moreinformation1, &QAction::triggered, &TFormMain::Moreinformation1Click);
  // keep the menu's enabling current for the keyboard shortcuts too
  connect(ImageView1, &TIEImageView::selectionChanged, this,
          [this] { Guard([this] { Image1Click(); }); });
}

// Reads the file version string from the running executable through TKQueryVersionValue.
// UpdateCaption appends it to the title.
void TFormMain::ReadFileVersion() {
  VersionText = QString::fromStdString(
      TKQueryVersionValue("/proc/self/exe", "\\StringFileInfo\\040904E4\\FileVersion"));
}

// When set, the OnMessage hook receives the message instead of a critical message box.
void TFormMain::ShowMessage(const QString& Title, const QString& Text) {
  if (OnMessage) {
    OnMessage(Title, Text);
    return;
  }
  QMessageBox::critical(this, Title, Text);
}

// A std::exception shows its what() text under the application title. Any other thrown value shows
// an empty text.
void TFormMain::Guard(const std::function<void()>& Fn) {
  try {
    Fn();
  } catch (const std::exception& e) {
    ShowMessage(TKApplicationTitle(), QString::fromUtf8(e.what()));
  } catch (...) {
    ShowMessage(TKApplicationTitle(), QString());
  }
}

// An empty text clears the temporary message, leaving the permanent StatusInfo label.
void TFormMain::ShowStatus(const QString& Text) {
  if (Text.isEmpty())
    StatusBar1->clearMessage();
  else
    StatusBar1->showMessage(Text);
}

// Called after the shown image changes. It updates the summary label, the panel when visible, Save
// As (enabled only with a non-empty image), the caption and the Image menu's enabling.
void TFormMain::ShownImageChanged() {
  TIEBitmap* img = ViewBitmap();
  const bool has = img && !img->IsEmpty();
  StatusInfo->setText(has ? TKPhotoSummary(LoadedFile, *img, ImageIO1().Params()) : QString());
  if (InfoPanel->isVisible()) InfoPanel->ShowImage(img, ImageIO1().Params());
  SaveAs1->setEnabled(has);
  UpdateCaption();
  Image1Click();
}

TIEBitmap* TFormMain::ViewBitmap() {
  return ImageView1->IEBitmap();
}
TIEBitmap* TFormMain::PreviewBitmap() {
  return ImagePreview->IEBitmap();
}

// ---- window events ----

void TFormMain::showEvent(QShowEvent* e) {
  // The base class shows the window first. FormShow then runs under Guard.
  QMainWindow::showEvent(e);
  Guard([this] { FormShow(); });
}

bool TFormMain::event(QEvent* e) {
  // The base class handles the event and its result is returned unchanged. Only activation
  // additionally runs FormActivate.
  const bool r = QMainWindow::event(e);
  if (e->type() == QEvent::WindowActivate) Guard([this] { FormActivate(); });
  return r;
}

void TFormMain::closeEvent(QCloseEvent* e) {
  // FormClose runs under Guard, so a settings write failure shows a message while the base
  // closeEvent still proceeds.
  Guard([this] { FormClose(); });
  QMainWindow::closeEvent(e);
}

void TFormMain::FormShow() {
  // Everything here is done once: a restore from minimised shows the window again and must not
  // re-read the language chosen earlier in this run.
  if (fShownOnce) return;
  fShownOnce = true;
  // first the spin steps, then the dialog language
  SpinEditBlueScale->setSingleStep(kLayerScaleStep);
  SpinEditRedScale->setSingleStep(kLayerScaleStep);
  for (QDoubleSpinBox* s : {SpinEditBright, SpinEditGamma}) s->setSingleStep(0.1);
  // The stored language is read as trimmed text: " 1 " gives 1 and "abc" gives 0. A stored 2
  // matches neither branch, so System stays checked from BuildMenu and 2 is written back on close.
  QSettings reg("Velmora", "Tarnwick");
  reg.beginGroup("Options");
  const QVariant v = reg.value("MsgLanguage", 0);
  reg.endGroup();
  bool ok = false;
  MsgLanguageCode = v.toString().trimmed().toInt(&ok);
  if (!ok) MsgLanguageCode = 0;
  if (MsgLanguageCode == 0) {
    System1->setChecked(true);
    System1Click();
  } else if (MsgLanguageCode == 1) {
    English1->setChecked(true);
    English1Click();
  }
  // Runs after the language is set. The home folder is only the last resort, used when neither a
  // command-line file nor the stored LastFolder chose a folder.
  RestoreWindowState();
  if (IEFileListBox1->Folder().isEmpty()) IEFolderTree1->SetFolder(QDir::homePath());
}

void TFormMain::FormClose() {
  QSettings reg("Velmora", "Tarnwick");
  reg.beginGroup("Options");
  reg.setValue("MsgLanguage", MsgLanguageCode);
  reg.endGroup();
  StoreWindowState();
  // sync comes before the status check so a failed write is seen. The exception reaches Guard in
  // closeEvent.
  reg.sync();
  if (reg.status() != QSettings::NoError)
    throw std::runtime_error("The settings file could not be written.");
}

void TFormMain::RestoreWindowState() {
  QSettings s("Velmora", "Tarnwick");
  s.beginGroup("Window");
  // Without stored geometry the window is fitted to the screen again. Each splitter is restored
  // only when its key exists.
  if (s.contains("Geometry"))
    restoreGeometry(s.value("Geometry").toByteArray());
  else
    FitToScreen();
  if (s.contains("Splitter1"))
    JvNetscapeSplitter1->restoreState(s.value("Splitter1").toByteArray());
  if (s.contains("Splitter2"))
    JvNetscapeSplitter2->restoreState(s.value("Splitter2").toByteArray());
  const QString folder = s.value("LastFolder").toString();
  s.endGroup();
  // a command-line file decides the folder itself
  if (!folder.isEmpty() && QFileInfo(folder).isDir() && IEFileListBox1->Folder().isEmpty())
    IEFolderTree1->SetFolder(folder);
}

void TFormMain::StoreWindowState() {
  QSettings s("Velmora", "Tarnwick");
  s.beginGroup("Window");
  s.setValue("Geometry", saveGeometry());
  s.setValue("Splitter1", JvNetscapeSplitter1->saveState());
  s.setValue("Splitter2", JvNetscapeSplitter2->saveState());
  // With no folder in the list, the previous LastFolder is kept rather than erased.
  if (!IEFileListBox1->Folder().isEmpty()) s.setValue("LastFolder", IEFileListBox1->Folder());
  s.endGroup();
}

void TFormMain::ImageIO1Progress(int per) {
  // Takes a percentage. A value of 0 also hides the bar's text through the connection made in
  // BuildControls.
  ProgressBar1->setValue(per);
}

void TFormMain::ImageView1MouseEnter() {
  // Giving the viewer focus when the mouse enters lets arrow keys reach eventFilter without a
  // click.
  ImageView1->setFocus(Qt::MouseFocusReason);
}

// ---- language ----

void TFormMain::SetLanguage(int Code) {
  // setting the language in use again changes nothing
  if (Code == fLanguageApplied) return;
  fLanguageApplied = Code;
  // Code 1 selects English messages, and every other code selects the system language.
  IEGlobalSettings().MsgLanguage = Code == 1 ? msEnglish : msSystem;
  // The previous translator is removed and freed first, so at most one is installed at any time.
  if (fTranslator) {
    QCoreApplication::removeTranslator(fTranslator);
    delete fTranslator;
    fTranslator = nullptr;
  }
  if (Code == 0) {
    // the dialogs' own texts in the system's language, where Qt's translations are installed
    auto t = std::make_unique<QTranslator>(this);
    // If loading fails, the unique_ptr deletes the translator and none is installed. English
    // installs none, which leaves Qt's built-in English texts.
    if (t->load(QLocale::system(), "qtbase", "_",
                QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      fTranslator = t.release();
      QCoreApplication::installTranslator(fTranslator);
    }
  }
}

void TFormMain::System1Click() {
  // The code is kept for FormClose to store, then applied.
  MsgLanguageCode = 0;
  SetLanguage(0);
}

void TFormMain::English1Click() {
  // Same as System1Click, with code 1.
  MsgLanguageCode = 1;
  SetLanguage(1);
}

// ---- donation and links ----

void TFormMain::Donation2Click() {
  // FormPurchase points to the dialog only during exec. clear is declared after dlg, so it is
  // destroyed first: the pointer is null before the dialog is deleted, also when exec throws.
  auto dlg = std::make_unique<TFormPurchase>(this);
  FormPurchase = dlg.get();
  struct TClear {
    TFormPurchase*& p;
    ~TClear() { p = nullptr; }
  } clear{FormPurchase};
  dlg->exec();
}

void TFormMain::OpenLink(const QString& Url) {
  // The message includes the address, so the user can open it by hand.
  auto tell = [this, Url] {
    ShowMessage(TKApplicationTitle(),
                tr("No web browser could be started. The address is:\n%1").arg(Url));
  };
  if (OnOpenUrl) {
    // The hook reports success. False leads to the same message.
    if (!OnOpenUrl(Url)) tell();
    return;
  }
  // The desktop's opener reports a missing browser only through its exit status.
  const QString opener = QStandardPaths::findExecutable("xdg-open");
  // Without the opener, the result of QDesktopServices decides whether to tell.
  if (opener.isEmpty()) {
    if (!QDesktopServices::openUrl(QUrl(Url))) tell();
    return;
  }
  auto* proc = new QProcess(this);
  // The process deletes itself once finished. A crash or a nonzero exit status means no browser
  // started.
  connect(proc, &QProcess::finished, this, [proc, tell](int code, QProcess::ExitStatus st) {
    proc->deleteLater();
    if (st != QProcess::NormalExit || code != 0) tell();
  });
  connect(proc, &QProcess::errorOccurred, this, [proc, tell](QProcess::ProcessError e) {
    // Only FailedToStart is handled here, because then finished is never emitted. Other errors are
    // followed by finished, which handles them.
    if (e != QProcess::FailedToStart) return;
    proc->deleteLater();
    tell();
  });
  // Starts asynchronously, so OpenLink returns before the outcome is known.
  proc->start(opener, {Url});
}

void TFormMain::ABC1Click() {
  OpenLink(tklinks::kOrvanePage);
}
void TFormMain::Download1Click() {
  OpenLink(tklinks::kOrvaneDownload);
}
void TFormMain::Moreinformation1Click() {
  OpenLink(tklinks::kMakerSite);
}

// ---- drops and keys ----

void TFormMain::dragEnterEvent(QDragEnterEvent* e) {
  // Accepts the drag when at least one URL is an existing local file. Folders and remote URLs
  // alone are refused.
  if (!e->mimeData()->hasUrls()) return;
  for (const QUrl& u : e->mimeData()->urls())
    if (u.isLocalFile() && QFileInfo(u.toLocalFile()).isFile()) {
      e->acceptProposedAction();
      return;
    }
}

void TFormMain::dropEvent(QDropEvent* e) {
  QString file;
  for (const QUrl& u : e->mimeData()->urls())
    if (u.isLocalFile() && QFileInfo(u.toLocalFile()).isFile()) file = u.toLocalFile();
  if (file.isEmpty()) return;
  e->acceptProposedAction();
  Guard([this, file] { OpenFile(file); });
}

void TFormMain::MoveListSelection(int Delta) {
  // An empty list is left alone. With no current row the first row is chosen whatever Delta is.
  // Otherwise the move is clamped: in 10 rows, row 8 plus 5 stops at 9.
  const int n = IEFileListBox1->count();
  if (n == 0) return;
  const int cur = IEFileListBox1->currentRow();
  IEFileListBox1->setCurrentRow(std::clamp(cur < 0 ? 0 : cur + Delta, 0, n - 1));
}

bool TFormMain::eventFilter(QObject* o, QEvent* e) {
  // in the viewer, the arrow and page keys walk through the file list (the preview follows)
  if (o == ImageView1 && e->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(e)->key();
    // The page step is the number of rows that fit: a list 300 px high with 20 px rows gives 15.
    // Both max(1, …) guards cover an empty row hint and a tiny list.
    const int step =
        std::max(1, IEFileListBox1->height() / std::max(1, IEFileListBox1->sizeHintForRow(0)));
    switch (key) {
    case Qt::Key_Down:
    case Qt::Key_Right:
      MoveListSelection(1);
      return true;
    case Qt::Key_Up:
    case Qt::Key_Left:
      MoveListSelection(-1);
      return true;
    case Qt::Key_PageDown:
      MoveListSelection(step);
      return true;
    case Qt::Key_PageUp:
      MoveListSelection(-step);
      return true;
    default:
      break;
    }
  }
  // Other keys, other events and other objects fall through to the base handling.
  return QMainWindow::eventFilter(o, e);
}

// ---- the viewers seen from the input/output side (fmain_io.cpp) ----

TIEDisplaySink* TKViewSink(TFormMain& Form, bool Preview) {
  // Returns the chosen viewer as the display sink that images are drawn into.
  return Preview ? Form.ImagePreview : Form.ImageView1;
}
void TKSetPlaceholder(TFormMain& Form, bool Preview, const QString& Text) {
  (Preview ? Form.ImagePreview : Form.ImageView1)->SetPlaceholderText(Text);
}
void TKFitView(TFormMain& Form, bool Preview) {
  (Preview ? Form.ImagePreview : Form.ImageView1)->Fit(true);
}
int TKViewWidth(TFormMain& Form, bool Preview) {
  return (Preview ? Form.ImagePreview : Form.ImageView1)->width();
}
int TKViewHeight(TFormMain& Form, bool Preview) {
  return (Preview ? Form.ImagePreview : Form.ImageView1)->height();
}
