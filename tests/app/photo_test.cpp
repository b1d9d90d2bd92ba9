// The window keeps track of the photo it shows: mouse browsing, failed loads, the preview of a
// file without one, undo across loads and reloads, the caption, the status bar and the
// information panel, the folder watcher, Enter in the list, the links. Real camera samples.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <ctime>

#include "app/finfo.h"
#include "app/fthumbs.h"
#include "apptest.h"
#include "component/imageio.h"
#include "engine/ieengine.h"
#include "engine/ielib.h"
#include "platform/iefilelist.h"
#include "platform/ieimageview.h"
#include "platform/iesavedialog.h"
#include "proc/imageproc.h"
#include "tests/support/tktest.h"

namespace {

QString Sample(const char* Name) {
  return QString::fromStdString(tktest::SamplesRawDir()) + "/" + Name;
}

// A folder of links to some samples (and other files the test adds).
struct TSampleFolder {
  QTemporaryDir Dir;
  explicit TSampleFolder(std::initializer_list<const char*> Names) {
    for (const char* n : Names) QFile::link(Sample(n), Dir.filePath(n));
  }
  QString Path(const char* Name) const { return Dir.filePath(Name); }
};

std::vector<uint8_t> Pixels(TIEBitmap& b) {
  std::vector<uint8_t> v;
  const int row = b.Width() * b.BitCount() / 8;
  for (int y = 0; y < b.Height(); ++y) v.insert(v.end(), b.GetScanLine(y), b.GetScanLine(y) + row);
  return v;
}

struct TShownWindow {
  TFormMain f;
  QStringList Messages;
  explicit TShownWindow(const QString& Folder, const QStringList& Args = {}) : f(Args) {
    f.OnMessage = [this](const QString&, const QString& t) { Messages << t; };
    f.Timer1->setInterval(40);
    f.resize(1100, 760);
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    if (!Folder.isEmpty()) f.IEFolderTree1->SetFolder(Folder);
  }
  void Click(const char* Name) {
    QListWidgetItem* it = f.IEFileListBox1->findItems(Name, Qt::MatchExactly).value(0);
    QVERIFY2(it, Name);
    f.IEFileListBox1->scrollToItem(it);
    QTest::mouseClick(f.IEFileListBox1->viewport(), Qt::LeftButton, {},
                      f.IEFileListBox1->visualItemRect(it).center());
  }
};

} // namespace

class TPhotoTest : public QObject {
  Q_OBJECT
private slots:
  void initTestCase() {
    if (!QFileInfo(Sample("Kodak_P003908.KDC")).isFile()) QSKIP("camera samples not present");
  }

  // A click selects the item only after it moved the current row: the preview must follow the
  // selection, not the row.
  void mouseClickInTheListUpdatesThePreview() {
    TSampleFolder dir({"Kodak_P003908.KDC", "Nikon_sample.nef"});
    TShownWindow w(dir.Dir.path());
    w.Click("Kodak_P003908.KDC");
    QCOMPARE(w.f.CurrentFile, dir.Path("Kodak_P003908.KDC"));
    w.Click("Nikon_sample.nef");
    QCOMPARE(w.f.CurrentFile, dir.Path("Nikon_sample.nef"));
    QCOMPARE(w.f.PreviewBitmap()->Width(), 160); // the NEF's thumbnail
    w.Click("Kodak_P003908.KDC");
    QCOMPARE(w.f.PreviewBitmap()->Width(), 80); // the KDC's
    QCOMPARE(w.f.LoadCount, 0);
    // Enter loads the selected file
    QTest::keyClick(w.f.IEFileListBox1, Qt::Key_Return);
    QCOMPARE(w.f.LoadCount, 1);
    QCOMPARE(w.f.LoadedFile, dir.Path("Kodak_P003908.KDC"));
  }

  // A failed load leaves the picture, the record, the caption and the save name of the photo
  // shown, and says which file failed.
  void failedLoadKeepsTheShownPhotoAndSaysWhy_data() {
    QTest::addColumn<QString>("broken");
    QTest::newRow("truncated NEF") << "Nikon_sample_truncated.nef";
    QTest::newRow("text named CR2") << "notes.CR2";
  }
  void failedLoadKeepsTheShownPhotoAndSaysWhy() {
    QFETCH(QString, broken);
    TSampleFolder dir({"Kodak_DC0008L.KDC", "Nikon_sample_truncated.nef"});
    {
      QFile t(dir.Dir.filePath("notes.CR2"));
      QVERIFY(t.open(QIODevice::WriteOnly));
      t.write("shopping list: milk, bread\n");
    }
    TShownWindow w(dir.Dir.path());
    QVERIFY(w.f.IEFileListBox1->SelectFile(dir.Path("Kodak_DC0008L.KDC")));
    w.f.Button1->click();
    QVERIFY(w.Messages.isEmpty());
    const QString good = dir.Path("Kodak_DC0008L.KDC");
    QCOMPARE(w.f.LoadedFile, good);
    const auto shown = Pixels(*w.f.ViewBitmap());
    const std::string camera = w.f.ImageIO1().Params().EXIF_Model;
    QVERIFY(!camera.empty());

    QVERIFY(w.f.IEFileListBox1->SelectFile(dir.Dir.filePath(broken)));
    w.f.Button1->click();
    QCOMPARE(w.Messages.size(), 1);
    const QString expected = QString("cannot load \"%1\": ").arg(dir.Dir.filePath(broken));
    QVERIFY2(w.Messages[0].startsWith(expected), qPrintable(w.Messages[0]));
    QVERIFY(w.f.StatusBar1->currentMessage().startsWith(expected));
    QVERIFY(Pixels(*w.f.ViewBitmap()) == shown);
    QCOMPARE(w.f.ImageIO1().Params().EXIF_Model, camera);
    QCOMPARE(w.f.LoadedFile, good);
    QCOMPARE(w.f.windowTitle(), QString("Kodak_DC0008L.KDC \u2014 Tarnwick 1.24.8.23"));
    QCOMPARE(w.f.ProgressBar1->value(), 0);
    // the save dialog proposes the shown photo's name
    QString proposed;
    w.f.SaveImageDialog1->OnShow = [&](TSaveImageDialog& d) {
      proposed = d.ActiveDialog()->findChild<QLineEdit*>("fileNameEdit")->text();
      d.ActiveDialog()->reject();
    };
    w.f.SaveAs1->trigger();
    QCOMPARE(proposed, QString("Kodak_DC0008L.jpg"));
    // the delayed reload of a broken file tells only the status bar
    w.f.SpinEditGamma->setValue(2.0);
    QTRY_COMPARE(w.f.LoadCount, 3);
    QCOMPARE(w.Messages.size(), 1);
  }

  // Started with a broken file, the window says so instead of showing a blank view.
  // Without the codec module a camera file shows its embedded preview, and the status bar says so.
  void previewStandingInForTheDecodeIsSaid() {
    TSampleFolder dir({"Canon_CRW_0305.CRW"});
    TShownWindow w(dir.Dir.path());
    struct TNoModule {
      QTemporaryDir Empty;
      std::string Kept = IEGlobalSettings().CodecLibraryPath;
      TNoModule() { Use(Empty.path().toStdString()); }
      ~TNoModule() { Use(Kept); }
      static void Use(const std::string& Folder) {
        IEGlobalSettings().CodecLibraryPath = Folder;
        IELibReset();
        SetRawEngine(IEGlobalSettings().CameraRawEngine); // forgets the engine chosen before
      }
    } noModule;
    const QString path = dir.Path("Canon_CRW_0305.CRW");
    QVERIFY(w.f.SetAndLoad(path, true));
    QCOMPARE(w.f.ViewBitmap()->Width(), 640);
    QCOMPARE(w.f.ImageIO1().Params().RAW_Engine, std::string("preview"));
    const QString status = w.f.StatusBar1->currentMessage();
    QVERIFY2(status.startsWith(QString("\"%1\": the camera data could not be decoded (").arg(path)),
             qPrintable(status));
    QVERIFY2(status.endsWith(QString("; showing the embedded preview, 640\u00d7480")),
             qPrintable(status));
    QVERIFY(w.Messages.isEmpty());
  }

  void brokenFileOnTheCommandLineIsReported() {
    TSampleFolder dir({"Nikon_sample_truncated.nef"});
    TShownWindow w(QString(), {dir.Path("Nikon_sample_truncated.nef")});
    w.f.FormActivate();
    QCOMPARE(w.Messages.size(), 1);
    QVERIFY(w.Messages[0].startsWith("cannot load \""));
    QVERIFY(w.f.ViewBitmap()->IsEmpty());
    QVERIFY(w.f.ImageView1->PlaceholderText().startsWith("cannot load \""));
    QCOMPARE(w.f.windowTitle(), QString("Tarnwick 1.24.8.23"));
    QVERIFY(!w.f.SaveAs1->isEnabled());
  }

  // A file without any usable preview shows a placeholder, never the previous file's picture.
  void previewOfAFileWithoutOneIsCleared() {
    TSampleFolder dir({"Kodak_P003908.KDC", "Canon_DNG.dng", "Sigma_Sigma.x3f"});
    TShownWindow w(dir.Dir.path());
    for (const char* n : {"Canon_DNG.dng", "Sigma_Sigma.x3f"}) {
      QVERIFY(w.f.IEFileListBox1->SelectFile(dir.Path("Kodak_P003908.KDC")));
      QVERIFY(!w.f.PreviewBitmap()->IsEmpty());
      const int before = w.f.PreviewBitmap()->Width();
      QVERIFY(w.f.IEFileListBox1->SelectFile(dir.Path(n)));
      if (w.f.PreviewBitmap()->IsEmpty())
        QCOMPARE(w.f.ImagePreview->PlaceholderText(), QString("no preview"));
      else
        QVERIFY2(w.f.PreviewBitmap()->Width() != before, n);
    }
  }

  // Undo stays within the photo shown; a reload by a changed setting can be undone.
  void undoAcrossLoadsAndReloads() {
    TSampleFolder dir({"Kodak_DC0008L.KDC", "Kodak_P003908.KDC"});
    TShownWindow w(dir.Dir.path());
    QVERIFY(w.f.IEFileListBox1->SelectFile(dir.Path("Kodak_DC0008L.KDC")));
    w.f.Button1->click();
    w.f.Negative1->trigger();
    QVERIFY(w.f.ImageProc1().GetCanUndo());
    // another file: the undo store starts empty
    QVERIFY(w.f.IEFileListBox1->SelectFile(dir.Path("Kodak_P003908.KDC")));
    w.f.Button1->click();
    QVERIFY(!w.f.ImageProc1().GetCanUndo());
    const auto kdc = Pixels(*w.f.ViewBitmap());
    QTest::keyClick(&w.f, Qt::Key_Z, Qt::ControlModifier);
    QVERIFY(Pixels(*w.f.ViewBitmap()) == kdc);
    // a reload without edits adds nothing to undo
    w.f.BitBtnRefresh->click();
    QVERIFY(!w.f.ImageProc1().GetCanUndo());
    // an edit, then a changed setting reloads the file: Ctrl+Z brings the edit back
    w.f.Negative1->trigger();
    const auto edited = Pixels(*w.f.ViewBitmap());
    const int loads = w.f.LoadCount;
    w.f.SpinEditGamma->setValue(1.8);
    QTRY_COMPARE(w.f.LoadCount, loads + 1);
    QVERIFY(Pixels(*w.f.ViewBitmap()) != edited);
    QVERIFY(w.f.ImageProc1().GetCanUndo());
    w.f.Undo1->trigger();
    QVERIFY(Pixels(*w.f.ViewBitmap()) == edited);
  }

  // The TIFF options page: "48 bit" and the description reach the file, also for a photo whose
  // camera wrote a description of its own.
  void tiffPageDepthAndDescriptionReachTheFile() {
    TSampleFolder dir({"Kodak_DC0008L.KDC"});
    TShownWindow w(dir.Dir.path());
    QVERIFY(w.f.SetAndLoad(dir.Path("Kodak_DC0008L.KDC"), true));
    QVERIFY(!w.f.ImageIO1().Params().EXIF_ImageDescription.empty());
    QTemporaryDir out;
    const QString target = out.filePath("deep.tif");
    w.f.SaveImageDialog1->OnShow = [&](TSaveImageDialog& d) {
      d.ActiveDialog()->selectNameFilter(d.ActiveDialog()->nameFilters()[2]);
      d.ActiveDialog()->selectFile(target);
      tkapptest::OnNextModal<TIEIOParamsDialog>([](TIEIOParamsDialog* p) {
        auto* colors = p->findChild<QComboBox*>("Colors");
        colors->setCurrentIndex(colors->findText("48 bit"));
        p->findChild<QLineEdit*>("TIFF_ImageDescription")->setText("Lake at dawn");
        p->accept();
      });
      d.ShowAdvanced();
      static_cast<QDialog*>(d.ActiveDialog())->accept();
    };
    w.f.SaveAs1->trigger();
    TImageIO back;
    QVERIFY(back.LoadFromFile(target.toStdString(), ioTIFF));
    QCOMPARE(back.Params().BitsPerSample, 16);
    QCOMPARE(back.Params().TIFF_ImageDescription, std::string("Lake at dawn"));
    // the 16-bit samples are the 8-bit ones widened (v * 257): read back, they are the same
    TIEBitmap& b = *back.IEBitmap();
    if (b.PixelFormat() == ie48RGB) b.ConvertToPixelFormat(ie24RGB);
    QVERIFY(Pixels(b) == Pixels(*w.f.ViewBitmap()));
  }

  // "Auto Adjust Colors" follows the camera's preview also when the preview is a TIFF bitmap
  // (the NEF's 160 x 120 thumbnail, mean R, G, B about 87, 95, 82): no pink cast.
  void autoAdjustColorsFollowsABitmapPreview() {
    TSampleFolder dir({"Nikon_sample.nef"});
    TShownWindow w(dir.Dir.path());
    w.f.CheckBoxAutoAdjustColors->click();
    w.f.Timer1->stop();
    QVERIFY(w.f.SetAndLoad(dir.Path("Nikon_sample.nef"), true));
    TIEBitmap& b = *w.f.ViewBitmap();
    QCOMPARE(b.PixelFormat(), ie24RGB);
    double sum[3] = {0, 0, 0};
    for (int y = 0; y < b.Height(); ++y) {
      const uint8_t* p = b.GetScanLine(y);
      for (int x = 0; x < b.Width(); ++x, p += 3)
        for (int c = 0; c < 3; ++c) sum[c] += p[c];
    }
    const double n = double(b.Width()) * b.Height();
    const double blue = sum[0] / n, green = sum[1] / n, red = sum[2] / n;
    QVERIFY2(std::abs(red - 87) < 8 && std::abs(green - 95) < 8 && std::abs(blue - 82) < 8,
             qPrintable(QString("%1 %2 %3").arg(red).arg(green).arg(blue)));
  }

  // A JPEG named like a camera file loads by its content, as in the converter.
  void jpegNamedNefLoads() {
    TSampleFolder dir({"Nikon_Issue 247-1.nef"});
    TShownWindow w(dir.Dir.path());
    QVERIFY(w.f.SetAndLoad(dir.Path("Nikon_Issue 247-1.nef"), true));
    QVERIFY(w.Messages.isEmpty());
    QVERIFY(w.f.ViewBitmap()->Width() > 200);
  }

  // The list follows files added to and removed from the folder.
  void listFollowsTheFolder() {
    TSampleFolder dir({"Kodak_DC0008L.KDC"});
    TShownWindow w(dir.Dir.path());
    QCOMPARE(w.f.IEFileListBox1->count(), 1);
    QVERIFY(QFile::copy(Sample("Apple_TEST100.QTK"), dir.Dir.filePath("TEST100.QTK")));
    QTRY_COMPARE(w.f.IEFileListBox1->count(), 2);
    QVERIFY(w.f.IEFileListBox1->SelectFile(dir.Path("Kodak_DC0008L.KDC")));
    QVERIFY(QFile::remove(dir.Dir.filePath("TEST100.QTK")));
    QTRY_COMPARE(w.f.IEFileListBox1->count(), 1);
    QCOMPARE(w.f.IEFileListBox1->SelectedFilename(), dir.Path("Kodak_DC0008L.KDC"));
  }

  // Thumbnails of 200 files load off the interface thread (a timer keeps firing meanwhile), are
  // cached per folder, and share the selection with the list.
  void thumbnailsLoadInTheBackground() {
    QTemporaryDir many;
    const char* kinds[] = {"Nikon_sample.nef",
                           "Kodak_P003908.KDC",
                           "Canon_CRW_0305.CRW",
                           "Sony_sample.arw",
                           "Pentax_j\u00f8lstravatnet.pef",
                           "Canon_DNG.dng",
                           "Fujifilm_FujiFilm.raf",
                           "Sigma_Sigma.x3f"};
    for (int i = 0; i < 200; ++i) {
      const QString src = Sample(kinds[i % 8]);
      const QString name =
          QString("IMG_%1.%2").arg(i, 4, 10, QChar('0')).arg(QFileInfo(src).suffix());
      QVERIFY(QFile::link(src, many.filePath(name)));
    }
    TSampleFolder other({"Kodak_DC0008L.KDC"});
    TShownWindow w{QString()};
    TIEThumbnailView* t = w.f.IEThumbnailView1;
    QElapsedTimer clock;
    qint64 last = 0, worst = 0;
    int ticks = 0;
    QTimer beat;
    beat.setInterval(5);
    connect(&beat, &QTimer::timeout, this, [&] {
      const qint64 now = clock.elapsed();
      worst = std::max(worst, now - last);
      last = now;
      ++ticks;
    });
    QElapsedTimer fill;
    fill.start();
    w.f.IEFolderTree1->SetFolder(many.path());
    const qint64 filled = fill.elapsed();
    QCOMPARE(t->count(), 200);
    const auto cpu = [](clockid_t Clock) {
      timespec ts{};
      clock_gettime(Clock, &ts);
      return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
    };
    const double thread0 = cpu(CLOCK_THREAD_CPUTIME_ID), process0 = cpu(CLOCK_PROCESS_CPUTIME_ID);
    clock.start();
    beat.start();
    QTRY_COMPARE_WITH_TIMEOUT(t->Pending(), 0, 60000);
    beat.stop();
    const double interfaceCpu = cpu(CLOCK_THREAD_CPUTIME_ID) - thread0;
    const double allCpu = cpu(CLOCK_PROCESS_CPUTIME_ID) - process0;
    QCOMPARE(t->Delivered(), 200);
    QVERIFY(ticks > 0);
    qInfo("list filled in %lld ms, 200 thumbnails after %lld ms more, longest pause of the "
          "interface thread meanwhile %lld ms; its processor time %.0f ms of %.0f ms",
          filled, clock.elapsed(), worst, interfaceCpu, allCpu);
    // A read on the interface thread would put the reading's processor time on that thread.
    // Processor time, unlike pauses, does not stretch on a busy or instrumented machine (the
    // pauses are measured by gui_thumbs_bench).
    QVERIFY2(interfaceCpu * 2 < allCpu,
             qPrintable(QString("the interface thread used %1 ms of %2 ms processor time")
                            .arg(interfaceCpu)
                            .arg(allCpu)));
    // files with an embedded preview show it; the NEF's is 160 x 120, fitted into 96
    QCOMPARE(t->Thumbnail(t->item(0)->text()).size(), QSize(96, 72));
    QCOMPARE(t->Thumbnail(t->item(1)->text()).size(), QSize(96, 72)); // the KDC's 80 x 60
    QVERIFY(t->Thumbnail(t->item(7)->text()).isNull());               // none in the X3F
    // selection both ways
    t->setCurrentItem(t->item(9));
    QCOMPARE(QFileInfo(w.f.IEFileListBox1->SelectedFilename()).fileName(), t->item(9)->text());
    QCOMPARE(QFileInfo(w.f.CurrentFile).fileName(), t->item(9)->text());
    QVERIFY(w.f.IEFileListBox1->SelectFile(many.filePath(t->item(3)->text())));
    QCOMPARE(t->currentItem(), t->item(3));
    // away and back: from the cache, nothing read again
    w.f.IEFolderTree1->SetFolder(other.Dir.path());
    QCOMPARE(t->count(), 1);
    w.f.IEFolderTree1->SetFolder(many.path());
    QCOMPARE(t->Pending(), 0);
    QCOMPARE(t->Delivered(), 200);
  }

  // Caption, Save As enabling, status line, information panel.
  void captionStatusAndInformation() {
    TSampleFolder dir({"Nikon_sample.nef"});
    TShownWindow w(dir.Dir.path());
    QCOMPARE(w.f.windowTitle(), QString("Tarnwick 1.24.8.23"));
    // the toolkit must not append the application name to the caption
    const QString name = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName("probe");
    QCOMPARE(QGuiApplication::applicationDisplayName(), QString("probe"));
    QCoreApplication::setApplicationName(name);
    QVERIFY(!w.f.SaveAs1->isEnabled());
    QVERIFY(!w.f.ProgressBar1->isTextVisible());
    QVERIFY(w.f.SetAndLoad(dir.Path("Nikon_sample.nef"), true));
    QVERIFY(!w.f.ProgressBar1->isTextVisible());
    QCOMPARE(w.f.windowTitle(), QString("Nikon_sample.nef \u2014 Tarnwick 1.24.8.23"));
    QVERIFY(w.f.SaveAs1->isEnabled());
    const QString status = w.f.StatusInfo->text();
    for (const char* part :
         {"Nikon_sample.nef", "NIKON D1", "f/", " s", "ISO ", " mm", "2000-11-19"})
      QVERIFY2(status.contains(part), qPrintable(status));
    QVERIFY2(
        status.contains(
            QString("%1 \u00d7 %2").arg(w.f.ViewBitmap()->Width()).arg(w.f.ViewBitmap()->Height())),
        qPrintable(status));
    // I shows the panel with the EXIF fields and the histogram of the shown image
    QTest::keyClick(&w.f, Qt::Key_I);
    QVERIFY(w.f.InfoPanel->isVisible());
    QVERIFY(w.f.InfoPanel->Fields->text().contains("NIKON D1"));
    const TKHistogram h = w.f.InfoPanel->HistogramView->Histogram();
    const int64_t pixels = int64_t(w.f.ViewBitmap()->Width()) * w.f.ViewBitmap()->Height();
    for (int c = 0; c < 4; ++c) {
      int64_t n = 0;
      for (uint32_t v : h.Bins[size_t(c)]) n += v;
      QCOMPARE(n, pixels);
    }
    // it follows an edit: the negative mirrors every channel's histogram
    w.f.Negative1->trigger();
    const TKHistogram& neg = w.f.InfoPanel->HistogramView->Histogram();
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 256; ++i)
        QCOMPARE(neg.Bins[size_t(c)][size_t(i)], h.Bins[size_t(c)][size_t(255 - i)]);
    QTest::keyClick(&w.f, Qt::Key_I);
    QVERIFY(!w.f.InfoPanel->isVisible());
  }

  void histogramOfAKnownImage() {
    TIEBitmap b;
    QVERIFY(b.Allocate(4, 2, ie24RGB));
    // B, G, R per pixel: pure red, pure blue, white, black; second row all grey 100
    const uint8_t row0[] = {0, 0, 255, 255, 0, 0, 255, 255, 255, 0, 0, 0};
    std::memcpy(b.GetScanLine(0), row0, sizeof row0);
    std::memset(b.GetScanLine(1), 100, 12);
    const TKHistogram h = TKComputeHistogram(b);
    QCOMPARE(h.Bins[0][255], 2u); // red: red and white
    QCOMPARE(h.Bins[2][255], 2u); // blue: blue and white
    QCOMPARE(h.Bins[1][0], 3u);   // green: red, blue, black
    QCOMPARE(h.Bins[3][100], 4u); // luminance of the grey row
    QCOMPARE(h.Bins[3][255], 1u);
    QCOMPARE(h.Bins[3][0], 1u);
    QCOMPARE(h.Bins[3][(255 * 21) / 100], 1u); // red alone
    QCOMPARE(h.Peak, 4u);
  }

  // Without a browser the links tell the address.
  void linksWithoutABrowserTellTheAddress() {
    TFormMain f;
    QStringList messages;
    f.OnMessage = [&](const QString&, const QString& t) { messages << t; };
    QStringList opened;
    f.OnOpenUrl = [&](const QString& u) {
      opened << u;
      return false;
    };
    f.Moreinformation1->trigger();
    f.ABC1->trigger();
    QCOMPARE(opened.size(), 2);
    QCOMPARE(messages.size(), 2);
    QVERIFY(messages[0].contains(opened[0]));
    QVERIFY(messages[1].contains(opened[1]));
    f.OnOpenUrl = [](const QString&) { return true; };
    f.Download1->trigger();
    QCOMPARE(messages.size(), 2);
  }
};

TK_APP_TEST_MAIN(TPhotoTest)
#include "photo_test.moc"
