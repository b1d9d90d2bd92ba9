// tarnwick-screenshots OUTDIR FILE: opens the main window on FILE and saves pictures of the real
// window as PNG files: the loaded image, the open Image menu, the save dialog and the colour
// adjustment dialog. Run under a display (tools/screenshots.sh uses xvfb-run).
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "app/fmain.h"
#include "platform/iepreviews.h"
#include "platform/iesavedialog.h"

namespace {

void Wait(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool Shot(const QString& Dir, const QString& Name) {
  const QString path = QDir(Dir).filePath(Name);
  const bool ok = QGuiApplication::primaryScreen()->grabWindow(0).save(path, "PNG");
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
  return ok;
}

} // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  TKInitApplication();
  if (argc < 3) {
    std::fprintf(stderr, "usage: tarnwick-screenshots OUTDIR FILE\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  TFormMain form({QString::fromLocal8Bit(argv[2])});
  form.setWindowState(Qt::WindowNoState);
  form.resize(1300, 794);
  form.move(0, 0);
  form.show();
  form.activateWindow();
  Wait(500);
  form.FormActivate(); // opens the file when the window manager gave no activation
  Wait(800);
  bool ok = Shot(out, "01-main-window.png");

  // the Image menu, opened from the menu bar
  form.menuBar()->setActiveAction(form.Image1->menuAction());
  Wait(600);
  ok = Shot(out, "02-image-menu.png") && ok;
  form.Image1->hide();
  form.menuBar()->setActiveAction(nullptr);
  Wait(200);

  // the save dialog, then its JPEG options page
  form.SaveImageDialog1->OnShow = [&](TSaveImageDialog& d) {
    Wait(600);
    ok = Shot(out, "03-save-dialog.png") && ok;
    QTimer::singleShot(600, [&] {
      ok = Shot(out, "04-jpeg-options.png") && ok;
      if (QWidget* w = QApplication::activeModalWidget()) static_cast<QDialog*>(w)->reject();
    });
    d.ShowAdvanced();
    static_cast<QDialog*>(d.ActiveDialog())->reject();
  };
  form.SaveAs1Click();

  // the colour adjustment dialog
  form.PreviewsDialog().OnShow = [&](QDialog& d) {
    Wait(800);
    ok = Shot(out, "05-color-adjust.png") && ok;
    d.reject();
  };
  form.ColorAdjust1Click();
  form.close();
  return ok ? 0 : 1;
}
