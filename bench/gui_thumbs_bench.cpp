// Thumbnails of a folder of 200 real camera files: the time until the first screenful of
// thumbnails is shown (target: within 1 s) and the longest pause of the interface thread while
// they load (target: at most 50 ms), measured by a 2 ms timer on the interface thread. The folder
// holds links to the samples, named IMG_nnnn with each sample's extension. Run it when the
// machine is otherwise idle: the pause is a wall-clock figure.
// The bench folder builds every benchmark source; without the desktop build (no Qt) this one
// only says so.
#if __has_include(<QApplication>)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "app/fmain.h"
#include "app/fthumbs.h"
#include "platform/iefilelist.h"

#ifndef TK_SHARED_DIR
#define TK_SHARED_DIR "/work/shared"
#endif

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  TKInitApplication();
  const QDir samples(TK_SHARED_DIR "/samples/raw");
  QStringList raws;
  for (const QFileInfo& fi : samples.entryInfoList(QDir::Files, QDir::Name))
    if (fi.suffix() != "tsv" && fi.suffix() != "exif") raws << fi.absoluteFilePath();
  if (raws.isEmpty()) {
    std::puts("no samples");
    return 1;
  }
  QTemporaryDir dir;
  for (int i = 0; i < 200; ++i) {
    const QFileInfo src(raws[i % raws.size()]);
    QFile::link(src.absoluteFilePath(),
                dir.filePath(QString("IMG_%1.%2").arg(i, 4, 10, QChar('0')).arg(src.suffix())));
  }
  // the same timer with nothing loading: what the machine itself costs the interface thread
  qint64 idleWorst = 0;
  {
    QElapsedTimer clock;
    qint64 last = 0;
    QTimer beat;
    beat.setInterval(2);
    QObject::connect(&beat, &QTimer::timeout, [&] {
      idleWorst = std::max(idleWorst, clock.elapsed() - last);
      last = clock.elapsed();
    });
    clock.start();
    beat.start();
    while (clock.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  std::printf("idle interface thread: longest pause %lld ms over 1.5 s\n", idleWorst);
  bool ok = true;
  for (int round = 0; round < 3; ++round) {
    TFormMain f;
    f.OnMessage = [](const QString&, const QString&) {};
    f.resize(1300, 794);
    f.show();
    TIEThumbnailView* t = f.IEThumbnailView1;
    // a screenful: the items whose rectangles meet the visible part of the view
    QElapsedTimer clock;
    qint64 last = 0, worst = 0, firstScreen = -1;
    QTimer beat;
    beat.setInterval(2);
    QObject::connect(&beat, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      worst = std::max(worst, now - last);
      last = now;
    });
    int screenful = 0;
    clock.start();
    beat.start();
    f.IEFolderTree1->SetFolder(dir.path());
    const qint64 filled = clock.elapsed();
    last = filled;
    worst = 0;
    for (int i = 0; i < t->count(); ++i)
      if (t->viewport()->rect().intersects(t->visualItemRect(t->item(i)))) screenful = i + 1;
    while (t->Pending() > 0) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (firstScreen < 0 && t->Delivered() >= screenful) firstScreen = clock.elapsed();
    }
    if (firstScreen < 0) firstScreen = clock.elapsed();
    const qint64 all = clock.elapsed();
    beat.stop();
    std::printf("round %d: list and items %lld ms; first screenful (%d thumbnails) %lld ms "
                "(target 1000); all 200 %lld ms; longest interface pause while loading %lld ms "
                "(target 50; idle machine pause %lld ms)\n",
                round + 1, filled, screenful, firstScreen, all, worst, idleWorst);
    // the first round includes opening the codec module
    if (round > 0) ok = ok && firstScreen <= 1000 && worst <= 50;
  }
  return ok ? 0 : 1;
}

#else
#include <cstdio>
int main() {
  std::puts("this benchmark needs the desktop build (-DTK_BUILD_GUI=ON)");
  return 0;
}
#endif
