// File > "Convert Folder...": the dialog takes the current folder and the RAW panel's settings,
// runs off the interface thread, can be cancelled, and ends with the summary and the failures.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <filesystem>

#include "app/fconvertfolder.h"
#include "apptest.h"
#include "imageio/ioparams.h"
#include "platform/iefilelist.h"
#include "platform/iesavedialog.h"
#include "tktest.h"
#include "tools/tkfixtures.h"

namespace fs = std::filesystem;

namespace {

// Each entry is a name followed by its pattern. The two BMP entries share *.bmp, which is why the
// dialog offers three formats for four entries.
const char* kFilter = "JPEG Bitmap (JPG)|*.jpg|Portable Network Graphics (PNG)|*.png|Windows "
                      "Bitmap (BMP)|*.bmp|OS/2 Bitmap (BMP)|*.bmp";

// Counts the regular files below root. Names starting with a dot are counted apart as temporaries,
// so a stopped run can be checked for leftovers. A missing root gives 0 for both counts.
size_t CountFiles(const std::string& root, size_t* temporaries = nullptr) {
  size_t n = 0;
  if (temporaries) *temporaries = 0;
  if (!fs::exists(root)) return 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    if (e.path().filename().string()[0] == '.') {
      if (temporaries) ++*temporaries;
    } else
      ++n;
  }
  return n;
}

} // namespace

class TConvertFolderTest : public QObject {
  Q_OBJECT
private slots:
  // The dialog is modal, so the OnNextModal handler inspects and rejects it before trigger()
  // returns; seen shows that the handler ran.
  void menuOpensTheDialogOnTheCurrentFolderWithThePanelSettings() {
    tktest::TempDir d;
    TFormMain f;
    f.show();
    f.IEFolderTree1->SetFolder(QString::fromStdString(d.Path()));
    // QTRY, because the list may follow the tree's folder change only later.
    QTRY_COMPARE(f.IEFileListBox1->Folder(), QString::fromStdString(d.Path()));
    f.CheckBoxUseCameraWB->setChecked(true);
    f.SpinEditGamma->setValue(1.8);
    bool seen = false;
    tkapptest::OnNextModal<TFormConvertFolder>([&](TFormConvertFolder* dlg) {
      seen = true;
      QCOMPARE(dlg->EditSource->text(), QString::fromStdString(d.Path()));
      QVERIFY(dlg->Params().RAW_UseCameraWB);
      QCOMPARE(dlg->Params().RAW_Gamma, 1.8);
      QCOMPARE(dlg->Extension(), QString("jpg"));
      QVERIFY(dlg->ComboFormat->findData("j2k") >= 0);
      QVERIFY(dlg->ButtonAdvanced->isEnabled());
      dlg->reject();
    });
    f.ConvertFolder1->trigger();
    QVERIFY(seen);
    QCOMPARE(f.File1->actions().contains(f.ConvertFolder1), true);
  }

  // Three sources: a.dng, sub/b.DNG, and cut.dng with cut sensor data and no thumbnail. With the
  // embedded-JPEG fallback off, cut.dng fails, so the recursive run converts 2 and fails 1.
  void runsAndReportsFailures() {
    tktest::TempDir d;
    const std::string src = d.File("src"), out = d.File("out");
    fs::create_directories(src + "/sub");
    tkfix::TKDNGOptions o;
    QVERIFY(tkfix::TKWriteFile(src + "/a.dng", tkfix::TKMakeDNG(o)));
    QVERIFY(tkfix::TKWriteFile(src + "/sub/b.DNG", tkfix::TKMakeDNG(o)));
    o.CutSensorData = true;
    o.ThumbWidth = 0;
    QVERIFY(tkfix::TKWriteFile(src + "/cut.dng", tkfix::TKMakeDNG(o)));
    TKConvertSettings s;
    s.Params->RAW_FallbackToEmbeddedJpeg = false;
    TFormConvertFolder dlg(s, QString::fromStdString(src), kFilter);
    QCOMPARE(dlg.ComboFormat->count(), 3); // one entry per extension
    dlg.EditOutput->setText(QString::fromStdString(out));
    dlg.CheckRecursive->setChecked(true);
    dlg.ComboFormat->setCurrentIndex(dlg.ComboFormat->findData("png"));
    // the format's option page edits the dialog's record
    tkapptest::OnNextModal<TIEIOParamsDialog>([](TIEIOParamsDialog* page) { page->reject(); });
    // ShowAdvanced returns the option page's result; rejecting the page leaves the dialog's record
    // unchanged.
    QCOMPARE(dlg.ShowAdvanced(), int(QDialog::Rejected));
    QString text, details;
    bool done = false;
    dlg.OnMessage = [&](const QString&, const QString& t, const QString& det) {
      text = t;
      details = det;
    };
    dlg.OnFinished = [&] { done = true; };
    dlg.show();
    // Start returns at once with Progress created. The run finishes later, and the test polls for
    // up to 60 s until OnFinished sets done.
    QVERIFY(dlg.Start());
    QVERIFY(dlg.Progress);
    QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
    QVERIFY(!dlg.Running());
    QCOMPARE(dlg.Summary().Converted, size_t(2));
    QCOMPARE(dlg.Summary().Failed, size_t(1));
    QVERIFY2(text.startsWith("converted 2, skipped 0, failed 1 in "), qPrintable(text));
    QVERIFY2(details.contains(QString::fromStdString(src + "/cut.dng: cannot load")),
             qPrintable(details));
    // The subfolder structure of the source is kept in the output.
    QVERIFY(fs::exists(out + "/a.png") && fs::exists(out + "/sub/b.png"));
    // an unusable source is refused with a message
    dlg.EditSource->setText(QString::fromStdString(d.File("nowhere")));
    // A source that does not exist is refused, and the refusal arrives through OnMessage,
    // replacing text.
    QVERIFY(!dlg.Start());
    QVERIFY(text.contains("does not exist"));
  }

  // Thirty copies of one sample give the run enough work to be cancelled partway through; the test
  // is skipped when the samples folder lacks the file.
  void cancelStopsTheRunAndLeavesNoPartialFile() {
    const std::string sample = tktest::SamplesRawDir() + "/Kodak_P003908.KDC";
    if (!fs::exists(sample)) QSKIP("no samples");
    tktest::TempDir d;
    const std::string src = d.File("src"), out = d.File("out");
    fs::create_directories(src);
    for (int i = 0; i < 30; ++i)
      fs::copy_file(sample, src + "/f" + std::to_string(100 + i) + ".kdc");
    TKConvertSettings s;
    TFormConvertFolder dlg(s, QString::fromStdString(src), kFilter);
    dlg.EditOutput->setText(QString::fromStdString(out));
    dlg.ComboFormat->setCurrentIndex(dlg.ComboFormat->findData("bmp"));
    bool done = false;
    QString text;
    dlg.OnMessage = [&](const QString&, const QString& t, const QString&) { text = t; };
    dlg.OnFinished = [&] { done = true; };
    dlg.show();
    QVERIFY(dlg.Start());
    // Waits until at least one step has been reported, so the cancel lands in the middle of the
    // run.
    QTRY_VERIFY_WITH_TIMEOUT(dlg.Progress && dlg.Progress->value() >= 1, 60000);
    // The first push button found in the progress dialog is taken as its Cancel button.
    QPushButton* cancel = dlg.Progress->findChild<QPushButton*>();
    QVERIFY(cancel);
    cancel->click();
    QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
    QVERIFY(dlg.Summary().Stopped);
    QVERIFY(dlg.Summary().NotStarted > 0);
    QCOMPARE(dlg.Summary().Failed, size_t(0));
    QVERIFY2(text.startsWith("Cancelled: "), qPrintable(text));
    size_t temporaries = 0;
    const size_t outputs = CountFiles(out, &temporaries);
    // Every output counted is a converted file, and no dot-named temporary remains, so the
    // cancelled file leaves nothing partial behind.
    QCOMPARE(outputs, dlg.Summary().Converted);
    QVERIFY(outputs < 30);
    QCOMPARE(temporaries, size_t(0));
  }
};

TK_APP_TEST_MAIN(TConvertFolderTest)
#include "convertfolder_test.moc"
