// The Image menu: adjustments through ImageProc1, undo, the preview dialogs, zoom, selection and
// crop.
#include <QAction>
#include <QProgressBar>

#include "app/fmain.h"
#include "platform/ieimageview.h"
#include "platform/iepreviews.h"
#include "proc/imageproc.h"
#include "proc/procops.h"

namespace {
// Page sets of the two preview dialogs (bit n for page n).
constexpr TPreviewEffects Bits(std::initializer_list<TPreviewEffect> l) {
  // Each enum value is a bit position. For example, a list holding values 0 and 2 yields 1 | 4 =
  // 5. A duplicate in the list sets the same bit again and changes nothing.
  TPreviewEffects s = 0;
  for (auto e : l) s |= 1u << e;
  return s;
}
constexpr TPreviewEffects kColorAdjustPages =
    Bits({peContrast, peHSV, peHSL, peRGB, peEqualize, peFFT, peGamma, peSharpen, peAutoEnhance,
          peColorCurve, peLevels, peOtherColor});
constexpr TPreviewEffects kEffectsPages = Bits({peUserFilt, peBumpMap, peLens, peMorph, peRotate,
                                                peResize, peSoftShadow, peCrop, peOtherEffects});
// Pins both page sets to fixed masks, so any change to the enum that moves these bits stops the
// build.
static_assert(kColorAdjustPages == 0x4D385E && kEffectsPages == 0x82C7A0);
} // namespace

// The deleter is defined here, where TImageProc is a complete type, so the owning pointer can be
// declared with only a forward declaration.
void TImageProcDeleter::operator()(TImageProc* p) const {
  delete p;
}

void TFormMain::CreateProcSide() {
  fImageProc1.reset(new TImageProc(true));
  fImageProc1->SetAttachedView(ImageView1);
  fImageProc1->Background = ImageView1->Background();
  // Keeps at most five undo copies.
  fImageProc1->SetUndoLimit(5);
  fImageProc1->PreviewsDialog = fPreviewsDialog.get();
  // every operation saves an undo copy first: that marks the shown picture as edited
  fImageProc1->OnSaveUndo = [this](void*, TIEUndoSource) { fEditedSinceLoad = true; };
}

// Refreshes the enabling just before the menu is used. Crop needs a selection, and Undo needs a
// stored copy.
void TFormMain::Image1Click() {
  Cropselected1->setEnabled(ImageView1->Selected());
  Undo1->setEnabled(ImageProc1().GetCanUndo());
}

void TFormMain::Undo1Click() {
  ImageProc1().Undo(false);
  // One step is restored, and then every remaining undo copy is dropped.
  ImageProc1().ClearUndo();
  ShownImageChanged();
}

void TFormMain::ColorAdjust1Click() {
  // The page mask limits the dialog to the colour pages. The progress bar is reset after the
  // dialog returns.
  ImageProc1().DoPreviews(kColorAdjustPages, true, -1, -1, -1, -1);
  ProgressBar1->setValue(0);
  ShownImageChanged();
}

void TFormMain::Effects1Click() {
  ImageProc1().DoPreviews(kEffectsPages, true, -1, -1, -1, -1);
  ProgressBar1->setValue(0);
  ShownImageChanged();
}

// Every adjustment takes its arguments from the operations table and refreshes the menu's
// enabling afterwards so that the shortcuts follow it.
#define TK_PROC_HANDLER(Handler, Operation)                                                        \
  void TFormMain::Handler() {                                                                      \
    TKRunMenuOperation(ImageProc1(), Operation);                                                   \
    ShownImageChanged();                                                                           \
  }
// Each line expands to a handler that runs the named table operation and then refreshes the shown
// picture.
TK_PROC_HANDLER(AdjustGainOffset1Click, "adjustgainoffset")
TK_PROC_HANDLER(AutoImageEnhance11Click, "autoimageenhance1")
TK_PROC_HANDLER(AutoImageEnhance21Click, "autoimageenhance2")
TK_PROC_HANDLER(AutoImageEnhance31Click, "autoimageenhance3")
TK_PROC_HANDLER(AutoSharp1Click, "autosharp")
TK_PROC_HANDLER(HistogramAutoEqualize1Click, "histautoequalize")
TK_PROC_HANDLER(WhiteBalanceAutoWhite1Click, "whitebalance_autowhite")
TK_PROC_HANDLER(WhiteBalanceGrayWorld1Click, "whitebalance_grayworld")
TK_PROC_HANDLER(Negative1Click, "negative")
#undef TK_PROC_HANDLER

void TFormMain::Zoom100Click() {
  ImageView1->SetZoom(100);
}

void TFormMain::FitClick() {
  ImageView1->Fit(true);
}

void TFormMain::Select1Click() {
  ImageView1->SetMouseInteract(IEMI(miSelect));
}

void TFormMain::Cropselected1Click() {
  // The menu path crops and then removes the selection. It also returns the mouse to scrolling so
  // that a later drag does not start a new selection.
  ImageProc1().CropSel(false);
  ProgressBar1->setValue(0);
  ImageView1->Deselect();
  ImageView1->SetMouseInteract(IEMI(miScroll));
  ShownImageChanged();
}

void TFormMain::ImageView1DblClick() {
  // A double click with no selection does nothing. This path crops without calling Deselect.
  if (!ImageView1->Selected()) return;
  ImageProc1().CropSel(false);
  ProgressBar1->setValue(0);
  ImageView1->SetMouseInteract(IEMI(miScroll));
  ShownImageChanged();
}
