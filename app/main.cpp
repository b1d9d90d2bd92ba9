// The program entry: the application object titled "Tarnwick", the main window, the message loop.
#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "app/fmain.h"

namespace {

// The application's default exception display for events outside the window's handlers: a
// message box with the exception's message, and the program goes on.
class TTarnwickApplication : public QApplication {
public:
  using QApplication::QApplication;
  bool notify(QObject* Receiver, QEvent* Event) override {
    try {
      return QApplication::notify(Receiver, Event);
    } catch (const std::exception& e) {
      QMessageBox::critical(activeWindow(), TKApplicationTitle(), QString::fromUtf8(e.what()));
    } catch (...) {
      QMessageBox::critical(activeWindow(), TKApplicationTitle(), QString());
    }
    return false;
  }
};

} // namespace

int main(int argc, char** argv) {
  TTarnwickApplication app(argc, argv);
  try {
    TKInitApplication();
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    TFormMain form(args);
    form.show();
    form.raise();
    form.activateWindow();
    app.exec();
  } catch (const std::exception& e) {
    QMessageBox::critical(nullptr, TKApplicationTitle(), QString::fromUtf8(e.what()));
  } catch (...) {
    QMessageBox::critical(nullptr, TKApplicationTitle(), QString());
  }
  return 0;
}
