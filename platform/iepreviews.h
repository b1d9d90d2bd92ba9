// TIEQtPreviewsDialog: the colour-adjustment and effects dialog that TImageProc::DoPreviews opens.
// One page per preview effect of the requested set, built from the page's record in the
// operations table (proc/procops.h), with a live preview on a reduced copy of the source; OK runs
// the page's operation on the full source and hands the result back (DoPreviews saves the undo
// copy and merges it).
#pragma once

#include <functional>

#include "proc/imageproc.h"

class QDialog;
class QWidget;

class TIEQtPreviewsDialog : public TIEPreviewsDialog {
public:
  explicit TIEQtPreviewsDialog(QWidget* Parent = nullptr) : fParent(Parent) {}
  bool Execute(TIEPreviewsDialogData& Data) override;
  // Called (queued) once the dialog is shown; tests pick a page and press a button from here.
  std::function<void(QDialog&)> OnShow;

private:
  QWidget* fParent;
};
