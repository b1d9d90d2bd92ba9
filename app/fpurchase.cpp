/*
 * Builds a fixed-size donation dialog: a read-only centred note, a group of two clickable link
 * labels, and an OK button that accepts the dialog. QLabel gives no click signal, so each link
 * label gets an event filter that calls the dialog's handler for it. Each handler opens the
 * payment address of its amount. It goes through the main window when that window is the dialog's
 * parent, and through QDesktopServices otherwise. showEvent centres the dialog on its screen each
 * time it is shown.
 */
#include "app/fpurchase.h"

#include "app/fmain.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextOption>
#include <QUrl>
#include <QVBoxLayout>

#include "app/tklinks.h"

namespace {
// Every link label shows the same text. Only the caller's object name tells the labels apart, and
// the grid row beside each label names its amount.
QLabel* LinkLabel(QWidget* parent, const char* name) {
  auto* l = new QLabel("DONATE", parent);
  l->setObjectName(name);
  QFont f = l->font();
  f.setBold(true);
  f.setUnderline(true);
  l->setFont(f);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, Qt::blue);
  l->setPalette(p);
  l->setCursor(Qt::PointingHandCursor);
  return l;
}

// QLabel has no click signal: a tiny filter turns a left click into a call.
class TClickFilter : public QObject {
public:
  // The filter is parented to the given object, so Qt deletes it with that object. The stored
  // function is called on each release.
  TClickFilter(QObject* parent, std::function<void()> fn) : QObject(parent), fFn(std::move(fn)) {}
  // Returning true consumes the release, so the label does no further handling of it. Every other
  // event type returns false and reaches the label as usual.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonRelease) {
      fFn();
      return true;
    }
    return false;
  }

private:
  std::function<void()> fFn;
};
} // namespace

TFormPurchase::TFormPurchase(QWidget* Owner) : QDialog(Owner) {
  setObjectName("FormPurchase");
  setWindowTitle("Donation");
  // The fixed-size hint and the flag set leave only a title, a system menu and a close button on
  // the frame. setFixedSize below pins the size to match.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setWindowIcon(QIcon(":/tarnwick.svg"));
  setFixedSize(463, 303);
  auto* top = new QVBoxLayout(this);

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName("Memo1");
  Memo1->setReadOnly(true);
  Memo1->setFocusPolicy(Qt::NoFocus);
  Memo1->setFixedSize(444, 100);
  QPalette mp = Memo1->palette();
  mp.setColor(QPalette::Base, Qt::white);
  Memo1->setPalette(mp);
  QTextOption centred(Qt::AlignHCenter);
  centred.setWrapMode(QTextOption::WordWrap);
  Memo1->document()->setDefaultTextOption(centred);
  // The empty strings become blank lines once joined with newlines. The third text ends in a
  // space, so that space sits at the end of its line.
  Memo1->setPlainText(
      QStringList{"The author kindly asks you to make a donation to support his efforts.", "",
                  "If you are satisfied with the software and you can afford it, ",
                  "please make a payment using the link below.", ""}
          .join('\n'));
  // AlignHCenter keeps the fixed-width note centred inside the wider dialog layout.
  top->addWidget(Memo1, 0, Qt::AlignHCenter);

  GroupBoxRegSoft = new QGroupBox(this);
  GroupBoxRegSoft->setObjectName("GroupBoxRegSoft");
  QFont f = GroupBoxRegSoft->font();
  f.setBold(true);
  f.setPixelSize(15);
  GroupBoxRegSoft->setFont(f);
  auto* grid = new QGridLayout(GroupBoxRegSoft);
  Label1 = new QLabel("To make $10 donation, press:", GroupBoxRegSoft);
  Label1->setObjectName("Label1");
  LabelRegSoft2 = LinkLabel(GroupBoxRegSoft, "LabelRegSoft2");
  Label2 = new QLabel("To make $5 donation, press:", GroupBoxRegSoft);
  Label2->setObjectName("Label2");
  LabelRegSoft1 = LinkLabel(GroupBoxRegSoft, "LabelRegSoft1");
  grid->addWidget(Label1, 0, 0);
  // LabelRegSoft2 sits in the row of the $10 text and LabelRegSoft1 in the $5 row. The handlers
  // below follow the same pairing.
  grid->addWidget(LabelRegSoft2, 0, 1);
  grid->addWidget(Label2, 1, 0);
  grid->addWidget(LabelRegSoft1, 1, 1);
  // The filters are parented to the dialog, not to the labels, and they capture this. Both die
  // with the dialog.
  LabelRegSoft2->installEventFilter(new TClickFilter(this, [this] { LabelRegSoft2Click(); }));
  LabelRegSoft1->installEventFilter(new TClickFilter(this, [this] { LabelRegSoft1Click(); }));
  top->addWidget(GroupBoxRegSoft);

  BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), "OK", this);
  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setDefault(true);
  connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);
  top->addWidget(BitBtn1, 0, Qt::AlignHCenter);
}

void TFormPurchase::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Moves by the difference of the two centres. For example, an available area centred at
  // (960,520) minus this rect's centre (231,151) puts the top-left at (729,369). Nothing moves
  // when no screen is known.
  if (const QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
}

// Through the main window, which tells the address when no browser can be started.
static void OpenDonationLink(QObject* Owner, const char* Url) {
  // qobject_cast yields null when the owner is null or is not the main window, and that case falls
  // back to QDesktopServices.
  if (auto* f = qobject_cast<TFormMain*>(Owner))
    f->OpenLink(Url);
  else
    QDesktopServices::openUrl(QUrl(Url));
}

// LabelRegSoft1 opens the $5 address and LabelRegSoft2 opens the $10 one.
void TFormPurchase::LabelRegSoft1Click() {
  OpenDonationLink(parent(), tklinks::kDonate5);
}
void TFormPurchase::LabelRegSoft2Click() {
  OpenDonationLink(parent(), tklinks::kDonate10);
}
