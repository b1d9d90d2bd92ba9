// Shared frame of the application tests: a fresh runtime folder and configuration folder per
// test program (so settings written by one run are seen only by the same program), the offscreen
// platform, and helpers to drive modal dialogs.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

#include "app/fmain.h"
#include "imageio/iecommon.h"

namespace tkapptest {

// Runs Fn on the next modal dialog of class W (polled), e.g. to read it and close it.
template <class W = QWidget> void OnNextModal(std::function<void(W*)> Fn) {
  auto* timer = new QTimer(qApp);
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, Fn] {
    if (W* w = qobject_cast<W*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      Fn(w);
    }
  });
  timer->start();
}

} // namespace tkapptest

#define TK_APP_TEST_MAIN(TestClass)                                                                \
  int main(int argc, char** argv) {                                                                \
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");   \
    QTemporaryDir runtimeDir, configDir;                                                           \
    QFile::setPermissions(runtimeDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |    \
                                                 QFileDevice::ExeOwner);                           \
    qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());                                        \
    qputenv("XDG_CONFIG_HOME", configDir.path().toUtf8());                                         \
    QApplication app(argc, argv);                                                                  \
    TKInitApplication();                                                                           \
    TestClass tc;                                                                                  \
    return QTest::qExec(&tc, argc, argv);                                                          \
  }
