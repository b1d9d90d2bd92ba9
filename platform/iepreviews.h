// TIEQtPreviewsDialog: the colour-adjustment and effects dialog that TImageProc::DoPreviews opens.
// One page per preview effect of the requested set, each a parameterised operation with a live
// preview on a reduced copy of the source; OK runs the page's operation on the full source and
// hands the result back (DoPreviews saves the undo copy and merges it).
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "proc/imageproc.h"

class QDialog;
class QWidget;

// A page's parameters by name (integers; scaled values say so in their caption).
using TIEPageValues = std::map<QString, int>;

struct TIEPreviewPage {
  TPreviewEffect Effect;
  QString Title;
  struct TParam {
    QString Name;
    int Min, Max, Default;
    QStringList Choices; // non-empty: a choice list (value = index); {"", ""}: a check box
  };
  std::vector<TParam> Params;
  // Source ie24RGB; Scale is the ratio of the image given to the full image (size-dependent
  // parameters are multiplied by it). Returns the result image.
  std::function<std::unique_ptr<TIEBitmap>(const TIEBitmap& Source, const TIEPageValues& V,
                                           double Scale)>
      Apply;
};

// Every page of the pack, in ordinal order.
const std::vector<TIEPreviewPage>& IEPreviewPages();
const TIEPreviewPage* IEPreviewPage(TPreviewEffect e);
// Default values of a page.
TIEPageValues IEPageDefaults(const TIEPreviewPage& Page);

class TIEQtPreviewsDialog : public TIEPreviewsDialog {
public:
  explicit TIEQtPreviewsDialog(QWidget* Parent = nullptr) : fParent(Parent) {}
  bool Execute(TIEPreviewsDialogData& Data) override;
  // Called (queued) once the dialog is shown; tests pick a page and press a button from here.
  std::function<void(QDialog&)> OnShow;

private:
  QWidget* fParent;
};
