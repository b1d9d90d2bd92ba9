// TFormPurchase: the donation dialog, a fixed-size dialog with a note and two payment links.
#pragma once

#include <QDialog>

class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

class TFormPurchase : public QDialog {
  Q_OBJECT
public:
  explicit TFormPurchase(QWidget* Owner);
  QPlainTextEdit* Memo1;
  QGroupBox* GroupBoxRegSoft;
  QLabel *Label1, *Label2, *LabelRegSoft1, *LabelRegSoft2;
  QPushButton* BitBtn1;

  void LabelRegSoft1Click();
  void LabelRegSoft2Click();

protected:
  void showEvent(QShowEvent*) override;
};
