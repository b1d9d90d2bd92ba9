// The main window's control tree, caption and version table; the dialog language kept in the
// settings file; the donation dialog.
#include <QAction>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "app/fpurchase.h"
#include "app/tkversioninfo.h"
#include "apptest.h"
#include "imageio/iecommon.h"
#include "imageio/iefformat.h"
#include "platform/iefilelist.h"
#include "platform/iesavedialog.h"
#include "tktest.h"

// Each slot builds its own TFormMain. The language tests share state with each other through the
// "Velmora"/"Tarnwick" settings store and through IEGlobalSettings(), so each of them sets both
// before building a window instead of relying on what an earlier slot left behind.
class TWindowTest : public QObject {
  Q_OBJECT

  static void WriteLanguage(const QVariant& v) {
    // An invalid QVariant removes the key, which gives the "missing" case. Any other value is
    // stored as given, including text such as "abc", so the window's own parsing of the stored
    // value is what gets tested.
    QSettings s("Velmora", "Tarnwick");
    if (v.isValid())
      s.setValue("Options/MsgLanguage", v);
    else
      s.remove("Options/MsgLanguage");
  }
  // When the key is absent this returns an invalid QVariant, and toInt() on it gives 0, the same
  // as the System choice.
  static QVariant ReadLanguage() {
    return QSettings("Velmora", "Tarnwick").value("Options/MsgLanguage");
  }

private slots:
  void controlTree() {
    TFormMain f;
    QCOMPARE(f.objectName(), QString("FormMain"));
    // Each row pairs an object name with its expected caption. The loop below reads that caption
    // in the way that fits the widget's kind.
    struct {
      const char* Name;
      const char* Text;
    } const texts[] = {
        {"Button1", "LOAD >>>"},
        {"GroupBox2", "Preview (click to open)"},
        {"GroupBox1", "Settings"},
        {"GroupBoxWhiteBalance", "White Balance"},
        {"CheckBoxAutoAdjustColors", "Auto Adjust Colors"},
        {"CheckBoxUseAutoWB", "Use Auto WB"},
        {"CheckBoxUseCameraWB", "Use Camera WB"},
        {"CheckBoxFourColorRGB", "Four Color RGB"},
        {"CheckBoxQuickInterpolate", "Quick Interpolate"},
        {"Label1", "Blue Scale"},
        {"Label4", "RedScale"},
        {"Label3", "Gamma"},
        {"Label2", "Bright"},
        {"JvCheckBoxAutoRefresh", "Auto Refresh"},
        {"BitBtnRefresh", "Refresh"},
    };
    for (const auto& t : texts) {
      QWidget* w = f.findChild<QWidget*>(t.Name);
      QVERIFY2(w, t.Name);
      QString text;
      // The three casts are tried in turn, and the last one that matches sets text. A widget of
      // none of these kinds leaves text empty, so its comparison fails.
      if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
      if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title();
      if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
      QCOMPARE(text, QString(t.Text));
    }
    // These are checked only for existence, and as QObject rather than QWidget, because Timer1 is
    // a timer and not a widget.
    for (const char* n :
         {"Panel1", "PanelNavigate", "IEFolderTree1", "JvNetscapeSplitter2", "IEFileListBox1",
          "Panel4", "ImagePreview", "JvNetscapeSplitter1", "Panel3", "ProgressBar1", "Panel2",
          "ImageView1", "Timer1", "SaveImageDialog1"})
      QVERIFY2(f.findChild<QObject*>(n), n);
    // initial values
    const std::pair<const char*, bool> checks[] = {
        {"CheckBoxAutoAdjustColors", false}, {"CheckBoxUseAutoWB", false},
        {"CheckBoxUseCameraWB", true},       {"CheckBoxFourColorRGB", false},
        {"CheckBoxQuickInterpolate", true},  {"JvCheckBoxAutoRefresh", true}};
    // A structured binding is used over the name and expected-state pairs. CheckBoxUseCameraWB,
    // CheckBoxQuickInterpolate and JvCheckBoxAutoRefresh are the ones expected to start checked.
    for (const auto& [n, v] : checks) QCOMPARE(f.findChild<QCheckBox*>(n)->isChecked(), v);
    const std::pair<const char*, double> spins[] = {{"SpinEditBlueScale", 1},
                                                    {"SpinEditRedScale", 1},
                                                    {"SpinEditGamma", 2.22},
                                                    {"SpinEditBright", 1}};
    for (const auto& [n, v] : spins) {
      auto* s = f.findChild<QDoubleSpinBox*>(n);
      QVERIFY2(s, n);
      // QCOMPARE on doubles compares fuzzily, so a spin box value rounded to its decimals still
      // matches 2.22 or 1.
      QCOMPARE(s->value(), v);
    }
    // gamma and brightness with two decimals; the layer scales near 1 with four
    QCOMPARE(f.SpinEditGamma->decimals(), 2);
    QCOMPARE(f.SpinEditBright->decimals(), 2);
    for (auto* s : {f.SpinEditBlueScale, f.SpinEditRedScale}) {
      QCOMPARE(s->decimals(), 4);
      // The range 0.99 to 1.01 keeps the scales within 1% of 1, and the four decimals allow steps
      // as fine as 0.0005, which spinStepsAtShow relies on.
      QCOMPARE(s->minimum(), 0.99);
      QCOMPARE(s->maximum(), 1.01);
      QVERIFY(s->toolTip().contains("chromatic aberration"));
    }
    // The interval is one second after construction, but the timer is not running yet.
    QCOMPARE(f.Timer1->interval(), 1000);
    QVERIFY(!f.Timer1->isActive());
    QCOMPARE(f.ProgressBar1->minimum(), 0);
    QCOMPARE(f.ProgressBar1->maximum(), 100);
    // every camera extension the decoder reads, in any case
    for (const char* n : {"IMG_0001.CR2", "a.Dng", "a.cr3", "a.NRW", "a.3fr", "a.IIQ", "a.erf",
                          "a.mef", "a.srw", "a.kdc", "TEST100.QTK", "GOPR8513.GPR", "a.rwl"})
      QVERIFY2(f.IEFileListBox1->Matches(n), n);
    // These are the rejected cases: a non-camera extension, a bare "nef" with no dot, and a camera
    // extension followed by a further suffix.
    for (const char* n : {"a.jpg", "a.txt", "nef", "a.nef.bak"})
      QVERIFY2(!f.IEFileListBox1->Matches(n), n);
  }

  void saveFilter() {
    TFormMain f;
    QCOMPARE(
        f.SaveImageDialog1->Filter,
        QString("JPEG Bitmap (JPG)|*.jpg|CompuServe Bitmap (GIF)|*.gif|TIFF Bitmap "
                "(TIF)|*.tif|PaintBrush "
                "(PCX)|*.pcx|Portable Network Graphics (PNG)|*.png|Windows Bitmap (BMP)|*.bmp|OS/2 "
                "Bitmap "
                "(BMP)|*.bmp|Targa Bitmap (TGA)|*.tga|Portable PixMap (PXM)|*.pxm|Portable PixMap "
                "(PPM)|*.ppm|Portable GreyMap (PGM)|*.pgm|Portable Bitmap (PBM)|*.pbm|JPEG2000 "
                "(JP2)|*.jp2|JPEG2000 Code Stream (J2K)|*.j2k|Multipage PCX (DCX)|*.dcx"));
    // The string holds 15 description|pattern pairs, including two separate "*.bmp" entries
    // (Windows and OS/2). A count of 15 therefore shows that FilterEntries keeps both entries for
    // the same extension.
    QCOMPARE(TSaveImageDialog::FilterEntries(f.SaveImageDialog1->Filter).size(), 15);
    QVERIFY(!f.SaveImageDialog1->AutoSetFilter);
  }

  // Every format that can be saved is offered by the window's save filter, mapped by the save
  // dialog from each of its extensions and listed by the converter's --help; every extension
  // they offer leads back to a format with a writer.
  void saveFormatsAgreeEverywhere() {
    TFormMain f;
    const auto entries = TSaveImageDialog::FilterEntries(f.SaveImageDialog1->Filter);
    std::string help;
    // The converter path is single-quoted so that a build directory containing spaces still runs.
    // Exit status 0 is required before the output is parsed.
    QCOMPARE(tktest::RunCommand("'" + tktest::BinaryDir() + "/bin/tarnwick-convert' --help", &help),
             0);
    QVERIFY(help.find("Output formats") != std::string::npos);
    // "  ext ext ...  Full Name" lines between the heading and the exit status
    std::map<std::string, std::vector<std::string>> helpFormats; // full name -> extensions
    {
      // Parsing starts at the "Output formats" heading. The first getline consumes the heading
      // line itself.
      std::istringstream in(help.substr(help.find("Output formats")));
      std::string line;
      std::getline(in, line);
      // Only lines that begin with two spaces are format lines. The first line without that prefix
      // ends the table, so text after it is ignored.
      while (std::getline(in, line) && line.rfind("  ", 0) == 0) {
        std::istringstream words(line);
        std::string w, name;
        std::vector<std::string> exts;
        // A word counts as an extension while no name word has been seen and it has no uppercase
        // letter (digits count as lowercase). The first word with an uppercase letter starts the
        // name, and every later word joins it. For example, "  jpg jpeg  JPEG Bitmap" gives
        // extensions {jpg, jpeg} and the name "JPEG Bitmap".
        while (words >> w) {
          const bool lower = std::none_of(w.begin(), w.end(), [](char c) {
            return std::isupper(static_cast<unsigned char>(c));
          });
          if (name.empty() && lower)
            exts.push_back(w);
          else
            name += (name.empty() ? "" : " ") + w;
        }
        // The map is keyed by full name, so a repeated name keeps only the last line's extensions.
        // The size check below then counts distinct names against the writable formats.
        helpFormats[name] = exts;
      }
    }
    const auto writable = IEWritableFileFormats();
    // The help must list exactly as many formats as the library can write, neither fewer nor more.
    QCOMPARE(helpFormats.size(), writable.size());
    for (const TIEFileFormatInfo* r : writable) {
      const char* name = r->FullName.c_str();
      bool offered = false;
      // A format counts as offered if the second element of any filter entry maps to its file
      // type.
      for (const auto& e : entries)
        offered = offered || TSaveImageDialog::ExtensionFileType(e.second) == r->FileType;
      QVERIFY2(offered, name);
      // A format record's extensions are semicolon-separated and are lowercased before lookup.
      // Each one must map back to the same file type, and the help line for the format must list
      // the same number of extensions.
      const QStringList exts = QString::fromStdString(r->Extensions).toLower().split(';');
      for (const QString& x : exts)
        QVERIFY2(TSaveImageDialog::ExtensionFileType(x) == r->FileType, name);
      QVERIFY2(helpFormats.count(r->FullName), name);
      QCOMPARE(int(helpFormats[r->FullName].size()), int(exts.size()));
    }
    // and back: what the window and the converter offer saves with a writer of that format
    for (const auto& e : entries) {
      // This is the reverse direction: each filter entry must resolve to a format that has a
      // writer, and to the same file type the save dialog assigns it.
      const TIEFileFormatInfo* r = IEFileFormatGetInfo(e.second.toStdString());
      QVERIFY2(r && r->HasWriter, qPrintable(e.first));
      QCOMPARE(TSaveImageDialog::ExtensionFileType(e.second), r->FileType);
    }
    for (const auto& [name, exts] : helpFormats)
      for (const std::string& x : exts) {
        // Every extension the help lists must name a writable format whose full name equals the
        // name printed on that same help line.
        const TIEFileFormatInfo* r = IEFileFormatGetInfo(x);
        QVERIFY2(r && r->HasWriter && r->FullName == name, x.c_str());
      }
  }

  void menus() {
    TFormMain f;
    QStringList top;
    for (QAction* a : f.menuBar()->actions()) top << a->text();
    QCOMPARE(top, QStringList({"File", "Image", "Settings", "Donation", "Batch Converting",
                               "Our programs"}));
    QStringList image;
    // Separators are recorded as "-", so their positions between commands are part of the expected
    // list.
    for (QAction* a : f.Image1->actions()) image << (a->isSeparator() ? "-" : a->text());
    QCOMPARE(image, QStringList({"Undo", "-", "Color Adjust ...", "Effects ...",
                                 "Automatic Image Enhancement", "Negative", "-", "Zoom 100%", "Fit",
                                 "-", "Selection tool", "Crop selected"}));
    QStringList sub;
    for (QAction* a : f.AutomaticImageEnhancement1->actions())
      sub << (a->isSeparator() ? "-" : a->text());
    QCOMPARE(sub, QStringList({"AdjustGainOffset", "Auto Image Enhance 1", "Auto Image Enhance 2",
                               "Auto Image Enhance 3", "Auto Sharp", "-", "Histogram Auto Equalize",
                               "-", "White Balance [Auto White]", "White Balance [Gray World]"}));
    QCOMPARE(f.SaveAs1->text(), QString("Save As ..."));
    QCOMPARE(f.ABC1->text(), QString("You can use \"Orvane\" for that >>"));
    QCOMPARE(f.Download1->text(), QString("Download >>"));
    QCOMPARE(f.Moreinformation1->text(), QString("Other our programs. More information ..."));
    // System is the checked language after construction and English is not. This matches
    // MsgLanguageCode 0 in the language tests below.
    QVERIFY(f.System1->isChecked() && f.System1->isCheckable() && !f.English1->isChecked());
    // keyboard shortcuts
    QCOMPARE(f.SaveAs1->shortcut(), QKeySequence("Ctrl+S"));
    QCOMPARE(f.Undo1->shortcut(), QKeySequence("Ctrl+Z"));
    QCOMPARE(f.Zoom100->shortcut(), QKeySequence("Ctrl+1"));
    QCOMPARE(f.FitAction->shortcut(), QKeySequence("Ctrl+0"));
    QCOMPARE(f.RefreshAction->shortcut(), QKeySequence(Qt::Key_F5));
  }

  void captionFromVersionTable() {
    TFormMain f;
    // The caption's version comes from the executable's own version table. FileVersion is used for
    // it, while ProductVersion holds a different value ("1.22").
    QCOMPARE(f.VersionText, QString("1.24.8.23"));
    QCOMPARE(f.windowTitle(), QString("Tarnwick 1.24.8.23"));
    // the table as stored in this very executable
    const std::string self = "/proc/self/exe";
    // The query is a StringFileInfo path with a language and codepage block of "040904E4". An
    // unknown key, or a block that is not present, yields an empty string rather than an error.
    QCOMPARE(TKQueryVersionValue(self, "\\StringFileInfo\\040904E4\\FileVersion"),
             std::string("1.24.8.23"));
    QCOMPARE(TKQueryVersionValue(self, "\\StringFileInfo\\040904E4\\CompanyName"),
             std::string("Velmora"));
    QCOMPARE(TKQueryVersionValue(self, "\\StringFileInfo\\040904E4\\ProductVersion"),
             std::string("1.22"));
    QCOMPARE(TKQueryVersionValue(self, "\\StringFileInfo\\040904E4\\FileDescription"),
             std::string("Tarnwick"));
    QCOMPARE(TKQueryVersionValue(self, "\\StringFileInfo\\040904E4\\Missing"), std::string());
    QCOMPARE(TKQueryVersionValue(self, "\\StringFileInfo\\04090000\\FileVersion"), std::string());
  }

  void versionTableAbsentOrBroken() {
    QTemporaryDir d;
    const std::string noTable = (d.path() + "/plain").toStdString();
    const std::string cut = (d.path() + "/cut").toStdString();
    // an ELF file without the table, a truncated executable, a non-ELF file, a missing file
    QVERIFY(QFile::copy("/bin/true", QString::fromStdString(noTable)) ||
            QFile::copy("/usr/bin/true", QString::fromStdString(noTable)));
    {
      std::ifstream in("/proc/self/exe", std::ios::binary);
      // The first 4096 bytes of this executable keep a valid ELF header but cut off the rest of
      // the file, including any table.
      std::vector<char> head(4096);
      in.read(head.data(), std::streamsize(head.size()));
      std::ofstream(cut, std::ios::binary).write(head.data(), std::streamsize(head.size()));
    }
    const std::string notElf = (d.path() + "/text").toStdString();
    std::ofstream(notElf) << "hello";
    // All four inputs must give an empty string; none of them may throw or return partial text.
    for (const std::string& p : {noTable, cut, notElf, std::string("/nonexistent/x")})
      QCOMPARE(TKQueryVersionValue(p, "\\StringFileInfo\\040904E4\\FileVersion"), std::string());
  }

  void spinStepsAtShow() {
    TFormMain f;
    // After construction every step is 1.0. Only FormShow sets the finer steps.
    for (auto* s : {f.SpinEditBlueScale, f.SpinEditRedScale, f.SpinEditGamma, f.SpinEditBright})
      QCOMPARE(s->singleStep(), 1.0);
    f.FormShow();
    for (auto* s : {f.SpinEditGamma, f.SpinEditBright}) QCOMPARE(s->singleStep(), 0.1);
    for (auto* s : {f.SpinEditBlueScale, f.SpinEditRedScale}) QCOMPARE(s->singleStep(), 0.0005);
    const double before = f.SpinEditGamma->value();
    f.SpinEditGamma->stepUp();
    // 2.22 plus 0.1 gives 2.32, compared fuzzily.
    QCOMPARE(f.SpinEditGamma->value(), before + 0.1);
    f.SpinEditRedScale->stepUp();
    QCOMPARE(f.SpinEditRedScale->value(), 1.0005);
    // One hundred steps of 0.0005 would take the value from 1.0 down to 0.95. The minimum clamps
    // it at 0.99, which is reached after 20 steps.
    for (int i = 0; i < 100; ++i) f.SpinEditBlueScale->stepDown();
    QCOMPARE(f.SpinEditBlueScale->value(), 0.99);
    f.Timer1->stop();
  }

  // Two runs of the program: choosing English in the first shows English checked in the second.
  void languagePersistsAcrossRuns() {
    // With the key removed, the first window starts from the "missing" case, which is code 0
    // (System).
    WriteLanguage(QVariant());
    {
      TFormMain f;
      f.FormShow();
      QVERIFY(f.System1->isChecked());
      QCOMPARE(f.MsgLanguageCode, 0);
      QCOMPARE(IEGlobalSettings().MsgLanguage, msSystem);
      f.English1->trigger();
      QVERIFY(f.English1->isChecked());
      QCOMPARE(IEGlobalSettings().MsgLanguage, msEnglish);
      f.close();
    }
    // The English choice has reached the settings store by the time the first window has closed.
    QCOMPARE(ReadLanguage().toInt(), 1);
    // The global setting is reset here, so the second window can only get English from the
    // settings store and not from the value the first window left in IEGlobalSettings.
    IEGlobalSettings().MsgLanguage = msSystem;
    {
      TFormMain f;
      f.FormShow();
      QVERIFY(f.English1->isChecked());
      QVERIFY(!f.System1->isChecked());
      QCOMPARE(f.MsgLanguageCode, 1);
      QCOMPARE(IEGlobalSettings().MsgLanguage, msEnglish);
      f.System1->trigger();
      f.close();
    }
    // Choosing System in the second run writes 0 back, leaving the store as the next run will read
    // it.
    QCOMPARE(ReadLanguage().toInt(), 0);
  }

  // The columns are: the stored value, whether English ends up checked, the MsgLanguageCode that
  // results, and the value found in the store after close. An unknown 7 is kept as the code and
  // written back unchanged, with System checked. Text "1" is read like the number. Text that is
  // not a number becomes 0.
  void languageValues_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("englishChecked");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("written");
    QTest::newRow("unknown 7 left alone") << QVariant(7) << false << 7 << 7;
    QTest::newRow("text 1") << QVariant(QString("1")) << true << 1 << 1;
    QTest::newRow("text not a number") << QVariant(QString("abc")) << false << 0 << 0;
    QTest::newRow("missing") << QVariant() << false << 0 << 0;
  }
  void languageValues() {
    QFETCH(QVariant, stored);
    QFETCH(bool, englishChecked);
    QFETCH(int, code);
    QFETCH(int, written);
    WriteLanguage(stored);
    {
      QSettings s("Velmora", "Tarnwick");
      // A second key in the same group is checked after close to show that writing the language
      // leaves the other Options keys in place.
      s.setValue("Options/Other", "kept");
    }
    // This clears any language a previous row left in the global settings.
    IEGlobalSettings().MsgLanguage = msSystem;
    TFormMain f;
    f.FormShow();
    QCOMPARE(f.English1->isChecked(), englishChecked);
    QCOMPARE(f.System1->isChecked(), !englishChecked);
    QCOMPARE(f.MsgLanguageCode, code);
    f.close();
    QCOMPARE(ReadLanguage().toInt(), written);
    QCOMPARE(QSettings("Velmora", "Tarnwick").value("Options/Other").toString(), QString("kept"));
  }

  void donationDialogFreshEachTime() {
    TFormMain f;
    QPointer<TFormPurchase> first;
    for (int round = 0; round < 2; ++round) {
      bool seen = false;
      // The handler runs on the next modal TFormPurchase. It checks the dialog and then closes it
      // with OK, so Donation2Click can return.
      tkapptest::OnNextModal<TFormPurchase>([&](TFormPurchase* d) {
        QVERIFY(d);
        QVERIFY(d != first.data() || first.isNull());
        // The first round's dialog is held in a QPointer, so its deletion after closing shows up
        // as null at the end of the round.
        if (round == 0) first = d;
        // While the dialog is shown, the window's FormPurchase field points at it. After
        // Donation2Click returns, the field is null again.
        QCOMPARE(f.FormPurchase, d);
        QCOMPARE(d->windowTitle(), QString("Donation"));
        QCOMPARE(d->size(), QSize(463, 303));
        QCOMPARE(d->Memo1->toPlainText(), QString("The author kindly asks you to make a donation "
                                                  "to support his efforts.\n\nIf you are "
                                                  "satisfied with the software and you can afford "
                                                  "it, \nplease make a payment using the "
                                                  "link below.\n"));
        QVERIFY(d->Memo1->isReadOnly());
        QCOMPARE(d->Memo1->focusPolicy(), Qt::NoFocus);
        QCOMPARE(d->Label1->text(), QString("To make $10 donation, press:"));
        QCOMPARE(d->Label2->text(), QString("To make $5 donation, press:"));
        QCOMPARE(d->LabelRegSoft1->text(), QString("DONATE"));
        QCOMPARE(d->LabelRegSoft2->text(), QString("DONATE"));
        QVERIFY(d->LabelRegSoft2->font().underline() && d->LabelRegSoft2->font().bold());
        QCOMPARE(d->BitBtn1->text(), QString("OK"));
        QVERIFY(d->BitBtn1->isDefault());
        seen = true;
        d->BitBtn1->click();
      });
      f.Donation2Click();
      // Donation2Click returns only after the modal dialog closes, so seen must already be true at
      // this point.
      QVERIFY(seen);
      QVERIFY(f.FormPurchase == nullptr);
      QVERIFY(first.isNull()); // freed after closing
    }
  }

  void handlerExceptionsAreShown() {
    TFormMain f;
    QStringList messages;
    f.OnMessage = [&](const QString&, const QString& t) { messages << t; };
    // Guard runs the callable and passes an EIEException's message to OnMessage instead of letting
    // the exception escape the handler.
    f.Guard([] { throw EIEException("Bitmap is not valid"); });
    QCOMPARE(messages, QStringList({"Bitmap is not valid"}));
    // an Image-menu command on an empty viewer reaches the same display and the window goes on
    f.Negative1->trigger();
    QCOMPARE(messages.size(), 2);
    QVERIFY(f.isEnabled());
  }
};

TK_APP_TEST_MAIN(TWindowTest)
#include "window_test.moc"
