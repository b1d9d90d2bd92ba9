// Browsing, preview, loading with the settings panel, the delayed refresh, the command line, and
// saving through the save dialog.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include "apptest.h"
#include "component/imageio.h"
#include "imageio/iefformat.h"
#include "platform/iefilelist.h"
#include "platform/iesavedialog.h"
#include "tools/tkfixtures.h"

using namespace tkfix;

namespace {

// Synthetic camera files: with an EXIF thumbnail and without one; both carry a preview so that
// they load with or without the codec module.
struct TFixture {
  // Owns the folder that holds every fixture file; the folder and its files are removed when the
  // fixture is destroyed.
  QTemporaryDir Dir;
  // Full paths of the three camera files written into Dir. The list shows them in the order
  // NoThumb, Other, WithThumb.
  QString WithThumb, NoThumb, Other;
  // Writes three camera files and one text file. WithThumb and Other are built from identical
  // options, so they differ only in name and in the case of their extension.
  TFixture() {
    TKDNGOptions o;
    o.Width = 600;
    o.Height = 400;
    o.PreviewWidth = 300;
    o.PreviewHeight = 200;
    WithThumb = Dir.filePath("withthumb.dng");
    TKWriteFile(WithThumb.toStdString(), TKMakeDNG(o));
    Other = Dir.filePath("other.DNG");
    TKWriteFile(Other.toStdString(), TKMakeDNG(o));
    // The options object is reused, so zeroing the thumbnail size here affects only NoThumb; this
    // step must stay after the first two writes.
    o.ThumbWidth = o.ThumbHeight = 0;
    NoThumb = Dir.filePath("nothumb.dng");
    TKWriteFile(NoThumb.toStdString(), TKMakeDNG(o));
    // The text file gives the list something to leave out; listShowsRawFilesOnly expects only the
    // three camera files.
    QFile f(Dir.filePath("notes.txt"));
    f.open(QIODevice::WriteOnly);
    f.write("not a picture");
  }
};

// Collects the item texts in display order, so a comparison with a QStringList also checks the
// order of the list.
QStringList ListNames(TIEFileListBox* l) {
  QStringList n;
  for (int i = 0; i < l->count(); ++i) n << l->item(i)->text();
  return n;
}

// Confirms the save dialog with a name and a filter entry (1-based) once it shows.
void ConfirmSave(TFormMain& f, const QString& Name, int FilterIndex = 0) {
  // The lambda runs later, when the save dialog shows, after ConfirmSave has returned, so Name and
  // FilterIndex are captured by value. A FilterIndex of 0 keeps the dialog's proposed filter; 6,
  // for example, selects nameFilters()[5].
  f.SaveImageDialog1->OnShow = [Name, FilterIndex](TSaveImageDialog& d) {
    QFileDialog* fd = d.ActiveDialog();
    if (FilterIndex > 0) fd->selectNameFilter(fd->nameFilters()[FilterIndex - 1]);
    fd->selectFile(Name);
    // Confirms without user input, so SaveAs1Click goes on as if Save had been pressed.
    static_cast<QDialog*>(fd)->accept();
  };
}

} // namespace

// Every slot builds its own window, so window state does not carry over from one test to the next;
// the fixture files are shared by all slots of the test object.
class TBrowseTest : public QObject {
  Q_OBJECT
  TFixture fx;

  // A window showing the fixture folder, its timer shortened so tests need not wait a second.
  std::unique_ptr<TFormMain> Window(const QStringList& Args = {}) {
    // Args become the window's command line. The command-line tests act on them through
    // FormActivate or a WindowActivate event.
    auto f = std::make_unique<TFormMain>(Args);
    // With a 40 ms interval the QTRY_* polls finish quickly, and the qWait(100) and qWait(150)
    // calls below cover several intervals, so a timer that fired again would be caught.
    f->Timer1->setInterval(40);
    // Setting the folder fills IEFileListBox1, and each test selects from that list.
    f->IEFolderTree1->SetFolder(fx.Dir.path());
    return f;
  }

private slots:
  // notes.txt is left out, other.DNG is listed despite its upper-case extension, and changing the
  // folder selects nothing.
  void listShowsRawFilesOnly() {
    auto f = Window();
    QCOMPARE(ListNames(f->IEFileListBox1),
             QStringList({"nothumb.dng", "other.DNG", "withthumb.dng"}));
    QVERIFY(f->IEFileListBox1->SelectedFilename().isEmpty());
  }

  // Auto-adjust clears both white-balance boxes and disables brightness, and unchecking it enables
  // brightness again. Of the two white-balance boxes, the one clicked last stays checked.
  // WhiteBalanceClickGuard must be false again after each click.
  void whiteBalanceBoxesExclusive() {
    auto f = Window();
    f->CheckBoxAutoAdjustColors->click();
    QVERIFY(f->CheckBoxAutoAdjustColors->isChecked());
    QVERIFY(!f->CheckBoxUseCameraWB->isChecked() && !f->CheckBoxUseAutoWB->isChecked());
    QVERIFY(!f->SpinEditBright->isEnabled() && !f->Label2->isEnabled());
    QVERIFY(!f->WhiteBalanceClickGuard);
    f->CheckBoxAutoAdjustColors->click();
    QVERIFY(!f->CheckBoxAutoAdjustColors->isChecked() && !f->CheckBoxUseCameraWB->isChecked() &&
            !f->CheckBoxUseAutoWB->isChecked());
    QVERIFY(f->SpinEditBright->isEnabled() && f->Label2->isEnabled());
    f->CheckBoxUseAutoWB->click();
    f->CheckBoxUseCameraWB->click();
    QVERIFY(f->CheckBoxUseCameraWB->isChecked() && !f->CheckBoxUseAutoWB->isChecked());
    QVERIFY(!f->WhiteBalanceClickGuard);
    QVERIFY(f->Timer1->isActive()); // every click restarts the refresh timer
  }

  // Three quick gamma changes must be merged into a single load that uses the last value, 1.5.
  void changedGammaReloadsOnceWithAutoRefresh() {
    auto f = Window();
    QVERIFY(f->IEFileListBox1->SelectFile(fx.WithThumb));
    QCOMPARE(f->LoadCount, 0); // selecting only previews
    for (double g : {2.3, 2.4, 1.5}) f->SpinEditGamma->setValue(g);
    QVERIFY(f->Timer1->isActive());
    // Polls until the timer has fired and loaded once.
    QTRY_COMPARE(f->LoadCount, 1);
    // 150 ms spans several 40 ms intervals, so a timer that kept running would have loaded a
    // second time.
    QTest::qWait(150);
    QCOMPARE(f->LoadCount, 1);
    QVERIFY(!f->Timer1->isActive());
    QCOMPARE(f->ImageIO1().Params().RAW_Gamma, 1.5);
    QVERIFY(!f->ViewBitmap()->IsEmpty());
    // A finished load leaves the progress bar at 0.
    QCOMPARE(f->ProgressBar1->value(), 0);
  }

  // With auto-refresh off, a change still starts the timer, which fires once and stops without
  // loading. Only the Refresh button reads the panel and loads.
  void noReloadWithAutoRefreshOffButRefreshLoads() {
    auto f = Window();
    QVERIFY(f->IEFileListBox1->SelectFile(fx.WithThumb));
    f->JvCheckBoxAutoRefresh->setChecked(false);
    f->SpinEditRedScale->setValue(1.003);
    f->CheckBoxFourColorRGB->click();
    QTRY_VERIFY(!f->Timer1->isActive()); // ran once and switched itself off
    QTest::qWait(100);
    QCOMPARE(f->LoadCount, 0);
    // click() runs its handler synchronously, so LoadCount can be checked right away without
    // waiting.
    f->BitBtnRefresh->click();
    QCOMPARE(f->LoadCount, 1);
    QCOMPARE(f->ImageIO1().Params().RAW_RedScale, 1.003);
    QVERIFY(f->ImageIO1().Params().RAW_FourColorRGB);
  }

  // With nothing selected, Refresh must neither load nor set CurrentFile.
  void refreshWithNothingSelectedDoesNothing() {
    auto f = Window();
    f->BitBtnRefreshClick();
    QCOMPARE(f->LoadCount, 0);
    QVERIFY(f->CurrentFile.isEmpty());
  }

  // QuickInterpolate does not start the refresh timer. loadWritesTheNineFields sees
  // RAW_QuickInterpolate true without any click, so this single click unchecks the box, and the
  // refresh then reads false.
  void quickInterpolateAloneDoesNotReload() {
    auto f = Window();
    QVERIFY(f->IEFileListBox1->SelectFile(fx.WithThumb));
    f->CheckBoxQuickInterpolate->click();
    QVERIFY(!f->Timer1->isActive());
    QTest::qWait(100);
    QCOMPARE(f->LoadCount, 0);
    f->BitBtnRefreshClick();
    QVERIFY(!f->ImageIO1().Params().RAW_QuickInterpolate);
  }

  // Button1 loads using every panel value. Nine RAW fields are checked, plus the two orientation
  // switches.
  void loadWritesTheNineFields() {
    auto f = Window();
    QVERIFY(f->IEFileListBox1->SelectFile(fx.WithThumb));
    f->CheckBoxUseAutoWB->click();
    f->SpinEditBlueScale->setValue(1.0035);
    f->SpinEditRedScale->setValue(0.9965);
    f->SpinEditBright->setValue(1.5);
    f->SpinEditGamma->setValue(2.5);
    f->Button1->click();
    // The setValue calls above started Timer1; stopping it keeps a later firing from loading a
    // second time while the record is checked.
    f->Timer1->stop();
    const TIOParams& p = f->ImageIO1().Params();
    QVERIFY(!p.RAW_AutoAdjustColors && p.RAW_UseAutoWB && !p.RAW_UseCameraWB);
    QCOMPARE(p.RAW_BlueScale, 1.0035);
    QCOMPARE(p.RAW_RedScale, 0.9965);
    QCOMPARE(p.RAW_Bright, 1.5);
    QCOMPARE(p.RAW_Gamma, 2.5);
    QVERIFY(!p.RAW_FourColorRGB && p.RAW_QuickInterpolate);
    QVERIFY(p.JPEG_EnableAdjustOrientation && p.TIFF_EnableAdjustOrientation);
    QCOMPARE(f->CurrentFile, fx.WithThumb);
    // the codec module decodes the sensor; without it the embedded preview is shown
    const bool noCodec = !qEnvironmentVariableIsEmpty("TK_TEST_NO_CODEC");
    // The file's sensor is 600 wide and its embedded preview 300 wide, so only a codec decode
    // gives a width above 300.
    QCOMPARE(f->ViewBitmap()->Width() > 300, !noCodec);
    QVERIFY(f->ViewBitmap()->Width() >= 300);
  }

  // The thumbnail switches set by one selection govern the next parameter read: the second
  // selection of a file with an EXIF thumbnail shows the thumbnail itself, a file without one is
  // shown by a reduced load.
  void previewFromThumbnailOrReducedLoad() {
    // Selecting Other first leaves GetThumbnail set in PreviewIO's parameters, which the next
    // selection then uses.
    auto f = Window();
    QVERIFY(f->IEFileListBox1->SelectFile(fx.Other));
    QVERIFY(!f->PreviewBitmap()->IsEmpty());
    QVERIFY(f->PreviewIO().Params().GetThumbnail());
    QVERIFY(f->IEFileListBox1->SelectFile(fx.WithThumb));
    // The preview now has the thumbnail's own size, not the 300 by 200 size of the embedded
    // preview.
    QCOMPARE(f->PreviewBitmap()->Width(), 160);
    QCOMPARE(f->PreviewBitmap()->Height(), 120);
    QVERIFY(f->IEFileListBox1->SelectFile(fx.NoThumb));
    QVERIFY(!f->PreviewBitmap()->IsEmpty());
    // NoThumb has no thumbnail, so its preview comes from a reduced load and cannot have the
    // thumbnail's width.
    QVERIFY(f->PreviewBitmap()->Width() != 160);
    QCOMPARE(f->LoadCount, 0); // the main viewer was not touched
    QVERIFY(f->ViewBitmap()->IsEmpty());
  }

  void doubleClickPreviewsThenLoads() {
    auto f = Window();
    // Clearing the current row first makes setCurrentItem a real change, so the selection handler
    // previews before the double click loads.
    f->IEFileListBox1->setCurrentRow(-1);
    auto* item = f->IEFileListBox1->findItems("withthumb.dng", Qt::MatchExactly).first();
    f->IEFileListBox1->setCurrentItem(item);
    // Emitting the signal directly reaches the connected handler without a synthesized mouse
    // event.
    emit f->IEFileListBox1->itemDoubleClicked(item);
    QCOMPARE(f->LoadCount, 1);
    QVERIFY(!f->PreviewBitmap()->IsEmpty());
    QVERIFY(!f->ViewBitmap()->IsEmpty());
    QCOMPARE(f->CurrentFile, fx.WithThumb);
  }

  // Of the four arguments, the folder and the missing file are passed over, and Other, the last
  // existing file, is opened. CurrentFile and the list selection both hold its absolute path.
  void commandLineOpensLastExistingFile() {
    auto f = Window({fx.WithThumb, fx.Other, fx.Dir.path(), fx.Dir.filePath("missing.dng")});
    f->FormActivate();
    QCOMPARE(f->LoadCount, 1);
    QCOMPARE(f->CurrentFile, QFileInfo(fx.Other).absoluteFilePath());
    QCOMPARE(f->IEFileListBox1->SelectedFilename(), QFileInfo(fx.Other).absoluteFilePath());
    QVERIFY(!f->ViewBitmap()->IsEmpty());
    QVERIFY(f->ImageIO1().Params().JPEG_EnableAdjustOrientation);
  }

  // Neither an empty command line nor one holding only a folder and a missing path leads to a
  // load.
  void commandLineWithoutFilesLoadsNothing() {
    for (const QStringList& args :
         {QStringList{}, QStringList{fx.Dir.path(), "/nonexistent/a.dng"}}) {
      auto f = Window(args);
      f->FormActivate();
      QCOMPARE(f->LoadCount, 0);
    }
  }

  // Coming back to the window must not reload the command-line file over the user's work.
  void commandLineFileOpensAtFirstActivationOnly() {
    auto f = Window({fx.WithThumb});
    // A real WindowActivate event goes through the window's own event handling, like a user
    // switching to it. The second activation, both by event and by direct call, must not load
    // again.
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(f.get(), &activate);
    QCOMPARE(f->LoadCount, 1);
    f->SpinEditGamma->setValue(1.8);
    // Stopping the timer keeps the gamma change from loading, so LoadCount counts only the
    // activations.
    f->Timer1->stop();
    QCoreApplication::sendEvent(f.get(), &activate);
    f->FormActivate();
    QCOMPARE(f->LoadCount, 1);
  }

  // Keys in the viewer move the list selection. From NoThumb, Down reaches Other, PageDown jumps
  // to the last entry, and Up goes back one. Each move only previews, so LoadCount stays 0.
  void keysInTheViewerWalkTheListAndThePreviewFollows() {
    auto f = Window();
    QVERIFY(f->IEFileListBox1->SelectFile(fx.NoThumb));
    QTest::keyClick(f->findChild<QWidget*>("ImageView1"), Qt::Key_Down);
    QCOMPARE(f->CurrentFile, QFileInfo(fx.Other).absoluteFilePath());
    QTest::keyClick(f->findChild<QWidget*>("ImageView1"), Qt::Key_PageDown);
    QCOMPARE(f->CurrentFile, fx.WithThumb); // the last one
    QTest::keyClick(f->findChild<QWidget*>("ImageView1"), Qt::Key_Up);
    QCOMPARE(f->CurrentFile, QFileInfo(fx.Other).absoluteFilePath());
    QVERIFY(!f->PreviewBitmap()->IsEmpty());
    QCOMPARE(f->LoadCount, 0);
  }

  // The first window remembers its folder when it closes and is destroyed at the end of the block.
  // A second window, built without Window() and so without SetFolder, must restore that folder in
  // FormShow.
  void lastFolderRememberedAcrossRuns() {
    {
      auto f = Window();
      f->close();
    }
    TFormMain g;
    g.FormShow();
    QCOMPARE(g.IEFileListBox1->Folder(), QDir(fx.Dir.path()).absolutePath());
    g.Timer1->stop();
  }

  // A camera file tagged "Rotate 90 CW" is shown upright (decoded, or through its preview when
  // there is no codec module), and the record then says orientation 1.
  void portraitRawShownUpright() {
    // The preview is 300 by 200, which is landscape. Orientation 6 must turn the result into a
    // bitmap taller than it is wide, for example 200 by 300 when the preview is what gets shown.
    TKDNGOptions o;
    o.PreviewWidth = 300;
    o.PreviewHeight = 200;
    o.Orientation = 6;
    const QString portrait = fx.Dir.filePath("portrait.dng");
    TKWriteFile(portrait.toStdString(), TKMakeDNG(o));
    auto f = Window();
    f->OpenFile(portrait);
    const TIEBitmap* b = f->ImageIO1().IEBitmap();
    QVERIFY(b && !b->IsEmpty());
    QVERIFY2(b->Height() > b->Width(),
             qPrintable(QString("%1x%2").arg(b->Width()).arg(b->Height())));
    // The bitmap is already upright, so the record reports 1 instead of the file's 6.
    QCOMPARE(f->ImageIO1().Params().EXIF_Orientation(), 1);
    // Removing the file leaves only the three fixture camera files in the shared folder.
    QFile::remove(portrait);
  }

  // OpenFile both loads the file and selects it in the list.
  void droppedFileOpensLikeTheCommandLine() {
    auto f = Window();
    f->OpenFile(fx.NoThumb);
    QCOMPARE(f->LoadCount, 1);
    QCOMPARE(f->IEFileListBox1->SelectedFilename(), fx.NoThumb);
  }

  // An image file of another format opened from outside the list is shown by its own reader,
  // while the list keeps showing camera files only.
  void droppedBitmapFileIsShown() {
    // The BMP goes into a separate folder and is filled with one colour, so pixel (3,3) must read
    // back as (10, 200, 30) and the width as 21.
    auto f = Window();
    QTemporaryDir d;
    const QString bmp = d.filePath("drop.bmp");
    {
      TImageIO w;
      w.IEBitmap()->Allocate(21, 13, ie24RGB);
      w.IEBitmap()->Fill(double(TRGB2TColor(CreateRGB(10, 200, 30))));
      w.SaveToFile(bmp.toStdString(), 0);
    }
    f->OpenFile(bmp);
    QCOMPARE(f->ViewBitmap()->Width(), 21);
    QVERIFY(f->ViewBitmap()->GetPixels(3, 3) == CreateRGB(10, 200, 30));
    QVERIFY(!f->IEFileListBox1->Matches("drop.bmp"));
  }

  // ---- saving ----

  void saveProposesJpegNameInTheSameFolder() {
    // The loaded file is copied under a .CR2 name and then deleted. The proposal therefore comes
    // from CurrentFile's name alone, and the folder ends up holding only the saved JPEG.
    auto f = Window();
    QTemporaryDir out;
    QVERIFY(QFile::copy(fx.WithThumb, out.filePath("IMG_0001.CR2")));
    QVERIFY(f->SetAndLoad(out.filePath("IMG_0001.CR2")));
    QVERIFY(QFile::remove(out.filePath("IMG_0001.CR2")));
    QString proposedName, proposedDir, filter;
    // The hook records what the dialog proposes and then accepts, so the save uses the proposal:
    // IMG_0001.CR2 becomes IMG_0001.jpg, in the same folder, with the JPEG filter.
    f->SaveImageDialog1->OnShow = [&](TSaveImageDialog& d) {
      QFileDialog* fd = d.ActiveDialog();
      proposedName = fd->findChild<QLineEdit*>("fileNameEdit")->text();
      proposedDir = fd->directory().absolutePath();
      filter = fd->selectedNameFilter();
      QVERIFY(fd->testOption(QFileDialog::DontUseNativeDialog));
      QVERIFY(fd->findChild<QPushButton*>("AdvancedButton"));
      // The 1-based FilterIndex values passed to ConfirmSave in later tests are positions in this
      // list of 15 entries.
      QCOMPARE(fd->nameFilters().size(), 15);
      static_cast<QDialog*>(fd)->accept();
    };
    // A nonzero value shows that the save resets the bar to 0 when it ends.
    f->ProgressBar1->setValue(40);
    f->SaveAs1Click();
    QCOMPARE(proposedName, QString("IMG_0001.jpg"));
    QCOMPARE(proposedDir, QDir(out.path()).absolutePath());
    QCOMPARE(filter, QString("JPEG Bitmap (JPG) (*.jpg)"));
    QCOMPARE(f->ProgressBar1->value(), 0);
    // The file is closed when the lambda returns, before the folder is listed below.
    const QByteArray head = [&] {
      QFile j(out.filePath("IMG_0001.jpg"));
      j.open(QIODevice::ReadOnly);
      return j.read(3);
    }();
    // Checks the bytes at the start of the file, so the content is tested and not only the name.
    QCOMPARE(head, QByteArray("\xFF\xD8\xFF"));
    // QDir::Hidden also lists names starting with a dot, so a temporary file left behind by the
    // save would fail this comparison.
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"IMG_0001.jpg"}));
  }

  void cancelWritesNothingAndResetsProgress() {
    auto f = Window();
    f->SetAndLoad(fx.WithThumb);
    QTemporaryDir out;
    // CurrentFile is pointed into the empty output folder, so any file written by mistake would
    // land where the check below looks.
    f->CurrentFile = out.filePath("a.dng");
    f->SaveImageDialog1->OnShow = [](TSaveImageDialog& d) { d.ActiveDialog()->reject(); };
    f->ProgressBar1->setValue(70);
    f->SaveAs1Click();
    QCOMPARE(f->ProgressBar1->value(), 0);
    QVERIFY(QDir(out.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
  }

  // The test expects byte-identical files from the two BMP entries, 6 and 7, and checks that the
  // content starts with BM.
  void bothBmpEntriesWriteTheSameFile() {
    auto f = Window();
    f->SetAndLoad(fx.WithThumb);
    QTemporaryDir out;
    ConfirmSave(*f, out.filePath("win.bmp"), 6);
    f->SaveAs1Click();
    // Each SaveAs1Click uses the OnShow hook set just before it, so the hook is replaced between
    // the two saves.
    ConfirmSave(*f, out.filePath("os2.bmp"), 7);
    f->SaveAs1Click();
    QFile a(out.filePath("win.bmp")), b(out.filePath("os2.bmp"));
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    const QByteArray da = a.readAll();
    QVERIFY(da.startsWith("BM"));
    QCOMPARE(da, b.readAll());
  }

  void pbmEntryOnAColourImageWritesAPixmap() {
    auto f = Window();
    f->SetAndLoad(fx.WithThumb);
    QTemporaryDir out;
    // Entry 12 with a .pbm name; for a colour image the written header is P6, the colour pixmap
    // form.
    ConfirmSave(*f, out.filePath("colour.pbm"), 12);
    f->SaveAs1Click();
    QFile p(out.filePath("colour.pbm"));
    QVERIFY(p.open(QIODevice::ReadOnly));
    QCOMPARE(p.read(2), QByteArray("P6"));
  }

  void nameWithoutExtensionGetsTheEntrysExtension() {
    auto f = Window();
    f->SetAndLoad(fx.WithThumb);
    QTemporaryDir out;
    // A bare name chosen with entry 5 gets that entry's extension, here .png.
    ConfirmSave(*f, out.filePath("plain"), 5);
    f->SaveAs1Click();
    QVERIFY(QFile::exists(out.filePath("plain.png")));
  }

  // A save that ends with the abort flag tells the user and leaves an existing file as it was.
  void failedSaveIsReportedAndKeepsTheOldFile() {
    auto f = Window();
    f->SetAndLoad(fx.WithThumb);
    QStringList messages;
    // Collects the text of each message the window reports, so the test can count them.
    f->OnMessage = [&](const QString&, const QString& t) { messages << t; };
    QTemporaryDir out;
    const QString target = out.filePath("picture.xyz"); // no writer: the record's RAW type is used
    {
      QFile old(target);
      old.open(QIODevice::WriteOnly);
      old.write("old contents");
    }
    // The save returns false and reports exactly once. The old bytes and the one-entry folder
    // listing show that nothing was written over the file or beside it.
    QVERIFY(!f->SaveImageTo(target));
    QCOMPARE(messages.size(), 1);
    QVERIFY(messages[0].contains("was not saved"));
    QVERIFY(messages[0].contains("picture.xyz"));
    QFile old(target);
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("old contents"));
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"picture.xyz"}));
    // a successful save replaces it and says nothing
    QVERIFY(f->SaveImageTo(out.filePath("picture.png")));
    // Still one message: the successful save added none.
    QCOMPARE(messages.size(), 1);
  }

  // The test expects a quality edited on the option page to reach ImageIO1's record only when the
  // save dialog itself is confirmed; cancelling the save drops it.
  void advancedOptionsKeptOnConfirmDroppedOnCancel() {
    auto f = Window();
    f->SetAndLoad(fx.WithThumb);
    QTemporaryDir out;
    const int before = f->ImageIO1().Params().JPEG_Quality;
    auto driveAdvanced = [&](int quality, bool confirm) {
      f->SaveImageDialog1->OnShow = [&, quality, confirm](TSaveImageDialog& d) {
        // The option page is modal, so its handler must be registered before ShowAdvanced opens
        // it, or the test would block.
        tkapptest::OnNextModal<TIEIOParamsDialog>([quality](TIEIOParamsDialog* p) {
          p->findChild<QSpinBox*>("JPEG_Quality")->setValue(quality);
          QVERIFY(p->findChild<QWidget*>("JPEG_Progressive"));
          QVERIFY(p->findChild<QWidget*>("JPEG_CromaSubsampling"));
          p->accept();
        });
        d.ShowAdvanced();
        d.ActiveDialog()->selectFile(out.filePath("q.jpg"));
        if (confirm)
          static_cast<QDialog*>(d.ActiveDialog())->accept();
        else
          d.ActiveDialog()->reject();
      };
      f->SaveAs1Click();
    };
    // 33 with Cancel: the quality stays unchanged and q.jpg is not written. 55 with confirm: the
    // quality becomes 55 and the file is written.
    driveAdvanced(33, false);
    QCOMPARE(f->ImageIO1().Params().JPEG_Quality, before);
    QVERIFY(!QFile::exists(out.filePath("q.jpg")));
    driveAdvanced(55, true);
    QCOMPARE(f->ImageIO1().Params().JPEG_Quality, 55);
    QVERIFY(QFile::exists(out.filePath("q.jpg")));
  }

  // Lists the formats that must have an option page and those that must not.
  void optionPagesExistForTheDocumentedFormats() {
    for (int32_t t : {ioJPEG, ioTIFF, ioGIF, ioBMP, ioPCX, ioPNG, ioTGA, ioJP2, ioJ2K})
      QVERIFY(TIEIOParamsDialog::HasPage(t));
    for (int32_t t : {ioPXM, ioDCX}) QVERIFY(!TIEIOParamsDialog::HasPage(t));
    // a TIFF page edits a copy: Cancel leaves the record alone, OK writes the fields
    TIOParams rec;
    {
      // The page takes the record and a file type; reject() must drop the edited document name.
      TIEIOParamsDialog d(rec, ioTIFF);
      d.findChild<QLineEdit*>("TIFF_DocumentName")->setText("doc");
      d.reject();
    }
    QCOMPARE(rec.TIFF_DocumentName, std::string());
    {
      TIEIOParamsDialog d(rec, ioTIFF);
      d.findChild<QLineEdit*>("TIFF_DocumentName")->setText("doc");
      d.findChild<QSpinBox*>("TIFF_PageNumber")->setValue(3);
      d.accept();
    }
    QCOMPARE(rec.TIFF_DocumentName, std::string("doc"));
    QCOMPARE(rec.TIFF_PageNumber, 3);
  }

  // The pages are the format records' options: every field a writer names has its editor (the
  // colour depth its choices), and every name is a field of the parameter record.
  void optionPagesComeFromTheFormatRecords() {
    // Only writable formats that list option fields are checked. The colour-depth field is a combo
    // with one entry per listed depth and is not looked up as a record field.
    for (const TIEFileFormatInfo* r : IEWritableFileFormats()) {
      if (r->OptionFields.empty()) continue;
      TIOParams rec;
      TIEIOParamsDialog d(rec, r->FileType);
      QCOMPARE(d.windowTitle().toStdString(), r->OptionsTitle);
      for (const std::string& n : r->OptionFields) {
        // Used only to name the failing field in the messages.
        const QString name = QString::fromStdString(r->FullName + " " + n);
        if (n == kIEColourDepthField) {
          auto* c = d.findChild<QComboBox*>(QString::fromStdString(n));
          QVERIFY2(c && c->count() == int(r->ColourDepths.size()) && c->count() > 0,
                   qPrintable(name));
        } else {
          QVERIFY2(IOParamsFindField(n), qPrintable(name));
          QVERIFY2(d.findChild<QWidget*>(QString::fromStdString(n)), qPrintable(name));
        }
      }
    }
  }

  // Every editor of the option pages shows the caption, range, step and values of the field it
  // edits, so that a page offers exactly what the converter's --set accepts.
  void optionPagesFollowTheFieldRecords() {
    // Counts every child whose object name is a record field: 32 across these eight formats, so an
    // editor added or dropped changes the total.
    int editors = 0;
    for (int32_t t : {ioJPEG, ioTIFF, ioGIF, ioBMP, ioPCX, ioPNG, ioTGA, ioJP2}) {
      TIOParams rec;
      TIEIOParamsDialog d(rec, t);
      // For editors other than check boxes, the caption is taken from the form layout's label for
      // that field.
      auto* form = d.findChild<QFormLayout*>();
      QVERIFY(form);
      for (QWidget* w : d.findChildren<QWidget*>()) {
        const TIOParamsField* f = IOParamsFindField(w->objectName().toStdString());
        // Children not named after a field, such as labels and inner widgets, are skipped.
        if (!f) continue;
        ++editors;
        const QString name = w->objectName();
        QString caption;
        if (auto* c = qobject_cast<QCheckBox*>(w))
          caption = c->text();
        else if (auto* l = qobject_cast<QLabel*>(form->labelForField(w)))
          caption = l->text();
        QVERIFY2(caption == QString::fromStdString(f->Caption), qPrintable(name));
        if (auto* s = qobject_cast<QSpinBox*>(w)) {
          QVERIFY2(double(s->minimum()) == f->Min && double(s->maximum()) == f->Max,
                   qPrintable(name));
        } else if (auto* s = qobject_cast<QDoubleSpinBox*>(w)) {
          QVERIFY2(s->maximum() == f->Max, qPrintable(name));
          // EditorMinimum is the lowest value the editor shows. When MinOpen is set, the field
          // excludes Min, so the editor must start above it.
          QVERIFY2(s->minimum() == TIEIOParamsDialog::EditorMinimum(*f), qPrintable(name));
          QVERIFY2(f->MinOpen ? s->minimum() > f->Min : s->minimum() == f->Min, qPrintable(name));
          // both ends of the editor are values the field accepts
          TIOParams probe;
          // Writing both ends with 17 significant digits reproduces the doubles exactly, so Set
          // sees the editor's own limits.
          f->Set(probe, QString::number(s->minimum(), 'g', 17).toStdString());
          f->Set(probe, QString::number(s->maximum(), 'g', 17).toStdString());
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
          QStringList items, expected;
          for (int i = 0; i < c->count(); ++i) items << c->itemText(i);
          for (const std::string& e : f->EnumCaptions) expected << QString::fromStdString(e);
          // The combo entries must equal EnumCaptions one for one, in order.
          QVERIFY2(!items.isEmpty() && items == expected, qPrintable(name));
        }
      }
    }
    QCOMPARE(editors, 32);

    // The JPEG 2000 rate: above 0 up to 1, shown with two digits, so 0.01 to 1.
    TIOParams rec;
    TIEIOParamsDialog d(rec, ioJ2K);
    auto* rate = d.findChild<QDoubleSpinBox*>("J2000_Rate");
    QVERIFY(rate);
    QCOMPARE(rate->minimum(), 0.01);
    QCOMPARE(rate->maximum(), 1.0);
    QCOMPARE(rate->singleStep(), 0.05);
    QCOMPARE(rate->value(), 0.95);
    rate->setValue(1.0);
    // Index 1 of the scalable-by combo is stored as ioJ2000_Resolution once the page is accepted.
    d.findChild<QComboBox*>("J2000_ScalableBy")->setCurrentIndex(1);
    d.accept();
    QCOMPARE(rec.J2000_Rate, 1.0);
    QCOMPARE(rec.J2000_ScalableBy, ioJ2000_Resolution);
  }
};

TK_APP_TEST_MAIN(TBrowseTest)
#include "browse_test.moc"
