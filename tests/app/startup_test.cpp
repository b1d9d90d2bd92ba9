// Start-up on a screen smaller than the design size (1280 x 720): the window fits the screen,
// the caption, the folder given on the command line, the folder tree opened down to the current
// folder, and the one-time steps of the first show.
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileSystemModel>
#include <QScreen>
#include <QSettings>
#include <QTimer>

#include "apptest.h"
#include "platform/iefilelist.h"

class TStartupTest : public QObject {
  Q_OBJECT
private slots:
  void firstStartFitsTheScreenCentred() {
    QSettings("Velmora", "Tarnwick").remove("Window");
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), QSize(1280, 720));
    TFormMain f;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QCOMPARE(f.windowTitle(), QString("Tarnwick 1.24.8.23"));
    const QRect frame = f.frameGeometry();
    QVERIFY2(avail.contains(frame), qPrintable(QString("%1,%2 %3x%4")
                                                   .arg(frame.x())
                                                   .arg(frame.y())
                                                   .arg(frame.width())
                                                   .arg(frame.height())));
    QVERIFY(std::abs(f.geometry().center().x() - avail.center().x()) <= 2);
    QVERIFY(std::abs(f.geometry().center().y() - avail.center().y()) <= 24);
    f.close();
  }

  void folderOnTheCommandLineOpensAndTheTreeShowsIt() {
    QTemporaryDir dir;
    const QString deep = QDir(dir.path()).filePath("a/b/c");
    QVERIFY(QDir().mkpath(deep));
    TFormMain f({deep, "/nonexistent"});
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    f.FormActivate();
    QCOMPARE(f.IEFileListBox1->Folder(), deep);
    auto* model = qobject_cast<QFileSystemModel*>(f.IEFolderTree1->model());
    QVERIFY(model);
    QTRY_COMPARE(f.IEFolderTree1->currentIndex(), model->index(deep));
    for (QModelIndex a = model->index(deep).parent(); a.isValid(); a = a.parent())
      QVERIFY2(f.IEFolderTree1->isExpanded(a), qPrintable(model->filePath(a)));
    QVERIFY(f.IEFolderTree1->viewport()->rect().intersects(
        f.IEFolderTree1->visualRect(model->index(deep))));
    f.close();
  }

  // A restore from minimised shows the window again: the language chosen in this run stays.
  void oneTimeStepsRunAtTheFirstShowOnly() {
    QSettings("Velmora", "Tarnwick").setValue("Options/MsgLanguage", 0);
    TFormMain f;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    f.English1->trigger();
    f.SpinEditGamma->setSingleStep(0.5);
    f.hide();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QVERIFY(f.English1->isChecked());
    QCOMPARE(f.MsgLanguageCode, 1);
    QCOMPARE(f.SpinEditGamma->singleStep(), 0.5);
    f.Timer1->stop();
  }
};

TK_APP_TEST_MAIN(TStartupTest)
#include "startup_test.moc"
