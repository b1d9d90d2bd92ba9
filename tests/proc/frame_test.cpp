// The processing frame: undo store, selection cut-out and merge, crop, preview-dialog entry.
#include <gtest/gtest.h>

#include <vector>

#include "proc/ieproc.h"
#include "proc/imageproc.h"
#include "procfixture.h"

using tkproc::Fill24;
using tkproc::Px;

namespace {

// Holds a viewer and a processor attached to it, with an undo limit of 5. Every operation in the
// Rig tests works on the viewer's bitmap.
struct Rig {
  TIEBasicView view;
  TImageProc proc;
  Rig() {
    // The processor reads and writes whatever bitmap the attached viewer holds. The attachment
    // test below checks this and that it follows a replaced bitmap.
    proc.SetAttachedView(&view);
    proc.SetUndoLimit(5);
  }
  // Dereferences the viewer's bitmap without a check. Fill24 reallocates this same object in
  // place.
  TIEBitmap& img() { return *view.IEBitmap(); }
};

// Builds a TRGB with all three members equal. The uint8_t casts truncate, so callers keep v inside
// 0..255.
TRGB Grey(int v) {
  return TRGB{uint8_t(v), uint8_t(v), uint8_t(v)};
}

} // namespace

// Before each Negative the image is refilled with Grey(10k), so the undo copy of step k holds
// Grey(10k). With limit 5 the store drops the copy of Grey(0) after the sixth step and keeps
// 10..50.
TEST(ProcUndo, SixOperationsWithLimitFiveKeepFiveStepsBack) {
  Rig r;
  for (int k = 0; k < 6; ++k) {
    Fill24(r.img(), 4, 3, [&](int, int) { return Grey(10 * k); });
    r.proc.Negative();
  }
  EXPECT_EQ(r.proc.GetUndoCount(), 5);
  // Each menu Undo (restore newest, then drop it) goes one state back: 50, 40, ..., 10.
  for (int k = 5; k >= 1; --k) {
    // With false the entry stays in the store, so the test drops it with ClearUndo. Each pass
    // therefore goes one state further back.
    r.proc.Undo(false);
    r.proc.ClearUndo();
    // (3, 2) is the bottom-right pixel of the 4x3 image. Any pixel would do, since every fill is
    // uniform.
    EXPECT_EQ(Px(r.img(), 3, 2), Grey(10 * k)) << k;
  }
  EXPECT_FALSE(r.proc.GetCanUndo());
  r.proc.Undo(false); // sixth: nothing left
  r.proc.ClearUndo();
  // Only five copies were stored, so the image stays at the last restored state, Grey(10).
  EXPECT_EQ(Px(r.img(), 0, 0), Grey(10));
}

// The undo copy is taken before the operation converts the image to 24 bits. Undo brings back the
// 48-bit format with exact 16-bit values: at x = 2 the third member is 300 * 2 = 600.
TEST(ProcUndo, UndoRestoresFormatBeforeConversion) {
  Rig r;
  r.img().Allocate(3, 2, ie48RGB);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      r.img().Pixels_ie48RGB(x, y) = TRGB48{1000, 20000, uint16_t(300 * x)};
  r.proc.HistAutoEqualize(); // accepts ie24RGB only
  EXPECT_EQ(r.img().PixelFormat(), ie24RGB);
  r.proc.Undo(false);
  ASSERT_EQ(r.img().PixelFormat(), ie48RGB);
  EXPECT_EQ(r.img().Pixels_ie48RGB(2, 1), (TRGB48{1000, 20000, 600}));
}

TEST(ProcUndo, UndoCopyLivesInTemporaryFileAndKeepsCaptionAndLayer) {
  Rig r;
  int events = 0;
  // The event reports the source as ieuImage and must fire once per saved entry.
  r.proc.OnSaveUndo = [&](void*, TIEUndoSource s) {
    EXPECT_EQ(s, ieuImage);
    ++events;
  };
  Fill24(r.img(), 8, 8, tkproc::Noise);
  r.proc.AdjustGainOffset();
  ASSERT_EQ(r.proc.GetUndoCount(), 1);
  EXPECT_EQ(events, 1);
  const TIEUndoStore& u = r.proc.UndoList();
  // An entry created under the Rig's default location lives in a file.
  EXPECT_EQ(u.GetObject(0)->Location(), ieFile);
  // Checks the operation code recorded for AdjustGainOffset, the layer index 0 and no multi-view
  // index (-1).
  EXPECT_EQ(u.GetOperation(0), 4);
  EXPECT_EQ(u.GetLayerIndex(0), 0);
  EXPECT_EQ(u.GetMViewIndex(0), -1);
  EXPECT_FALSE(u.GetCaption(0).empty());
}

// A one-pixel-wide image gets no undo copy, but the operation still runs and OnSaveUndo still
// fires. At (0, 10) the value 10 becomes 255 - 10 = 245.
TEST(ProcUndo, SmallImagesAndLimitZeroLeaveNoEntry) {
  Rig r;
  int events = 0;
  r.proc.OnSaveUndo = [&](void*, TIEUndoSource) { ++events; };
  Fill24(r.img(), 1, 100, [](int, int y) { return Grey(y); });
  r.proc.Negative();
  EXPECT_EQ(Px(r.img(), 0, 10), Grey(245)); // the operation ran
  EXPECT_EQ(r.proc.GetUndoCount(), 0);
  EXPECT_EQ(events, 1); // the event still comes

  r.proc.SetUndoLimit(0);
  // With limit 0 there is no copy and no event. Column 1 holds Grey(1), which the negative turns
  // into 254.
  Fill24(r.img(), 5, 5, [](int x, int) { return Grey(x); });
  r.proc.Negative();
  EXPECT_EQ(Px(r.img(), 1, 0), Grey(254));
  EXPECT_FALSE(r.proc.GetCanUndo());
  EXPECT_EQ(events, 1); // limit 0 returns before the event
}

// On an empty store, every getter given an index outside the list returns a fixed default, and
// ClearAt does nothing.
TEST(ProcUndo, StoreGettersOutsideTheListsGiveDefaults) {
  TIEUndoStore s;
  EXPECT_EQ(s.GetCaption(3), "");
  EXPECT_EQ(s.GetSource(-1), ieuUnknown);
  EXPECT_EQ(s.GetOperation(0), 0);
  EXPECT_EQ(s.GetMViewIndex(0), -1);
  EXPECT_EQ(s.GetLayerIndex(7), -1);
  EXPECT_EQ(s.GetObject(0), nullptr);
  s.ClearAt(0); // ignored
  // The third Add argument becomes the multi-view index. The layer index and caption keep their
  // defaults (-1 and empty).
  s.Add(std::make_unique<TIEBitmap>(2, 2, ie24RGB), ieuImage, 3, 68);
  EXPECT_EQ(s.GetMViewIndex(0), 3);
  EXPECT_EQ(s.GetLayerIndex(0), -1);
  EXPECT_EQ(s.GetCaption(0), "");
}

// A Rig starts with file location, so setting ieFile again leaves both entries. Switching to
// ieMemory removes the newest one: 2 becomes 1.
TEST(ProcUndo, ChangingUndoLocationDropsNewestEntry) {
  Rig r;
  Fill24(r.img(), 4, 4, tkproc::Noise);
  r.proc.Negative();
  r.proc.Negative();
  ASSERT_EQ(r.proc.GetUndoCount(), 2);
  r.proc.SetUndoLocation(ieFile); // same value: nothing
  EXPECT_EQ(r.proc.GetUndoCount(), 2);
  r.proc.SetUndoLocation(ieMemory);
  EXPECT_EQ(r.proc.GetUndoCount(), 1);
  r.proc.ClearAllUndo();
  r.proc.ClearUndo(); // empty store: nothing
  EXPECT_EQ(r.proc.GetUndoCount(), 0);
}

// The viewer's bitmap is empty here. The check runs before any undo copy, so the count stays 0.
TEST(ProcFrame, MissingImageRaisesWithoutUndoEntry) {
  Rig r;
  try {
    r.proc.Negative();
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Active layer does not contain bitmap");
  }
  EXPECT_THROW(r.proc.CropSel(false), EIEException);
  EXPECT_EQ(r.proc.GetUndoCount(), 0);
}

TEST(ProcFrame, SelectionLimitsChangeAndStatistics) {
  Rig r;
  // Outside the selection: a saturated colour that would dominate whole-image means.
  Fill24(r.img(), 10, 8, [](int x, int y) {
    return x >= 4 && y >= 2 && y < 6 ? TRGB{100, 120, 150} : TRGB{250, 5, 5};
  });
  // SelectRect takes inclusive corners: (9, 5) is changed while (3, 2) and (4, 6) keep the outside
  // colour.
  r.view.SelectRect(4, 2, 9, 5);
  r.proc.WhiteBalance_GrayWorld();
  // Means of the selected rectangle: 100, 120, 150 -> coefficients 1.5, 1.25, 1.
  EXPECT_EQ(Px(r.img(), 4, 2), (TRGB{150, 150, 150}));
  EXPECT_EQ(Px(r.img(), 9, 5), (TRGB{150, 150, 150}));
  EXPECT_EQ(Px(r.img(), 3, 2), (TRGB{250, 5, 5}));
  EXPECT_EQ(Px(r.img(), 4, 6), (TRGB{250, 5, 5}));
  // Undo restores the whole image.
  r.proc.Undo();
  EXPECT_EQ(Px(r.img(), 4, 2), (TRGB{100, 120, 150}));
}

// Every pixel is compared: inside the inclusive rectangle (1,1)-(3,2) with its complement, outside
// with its old value.
TEST(ProcFrame, NegativeOfSelectionTouchesOnlyTheRectangle) {
  Rig r;
  Fill24(r.img(), 6, 5, tkproc::Noise);
  TIEBitmap before;
  before.Assign(&r.img());
  r.view.SelectRect(1, 1, 3, 2);
  r.proc.Negative();
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) {
      const TRGB o = Px(before, x, y), n = Px(r.img(), x, y);
      const bool in = x >= 1 && x <= 3 && y >= 1 && y <= 2;
      // TRGB is brace-initialised in member order (b, g, r), so this builds the complement of each
      // channel.
      const TRGB inv{uint8_t(255 - o.b), uint8_t(255 - o.g), uint8_t(255 - o.r)};
      EXPECT_EQ(n, in ? inv : o);
    }
  r.proc.Undo();
  // SameImage compares only the pixel bytes of each row, so row padding does not take part.
  EXPECT_TRUE(tkproc::SameImage(before, r.img()));
}

namespace {

// A viewer whose selection carries weights (8-bit mask).
class TWeightView : public TIEBasicView {
public:
  // Supplies the weight mask as the selection and always reports a selection, so the result is
  // mixed per pixel by its weight.
  TIEMask* SelectionMask() override { return &fWeights; }
  bool Selected() override { return true; }
  TIEMask fWeights;
};

} // namespace

// Each pixel becomes old + (new - old) * weight / 255, rounded. With old 100 and new 155: weight 1
// gives 100.2, so 100; weight 0 leaves 100.
TEST(ProcFrame, EightBitMaskMixesByWeight) {
  TWeightView view;
  TImageProc proc;
  proc.SetAttachedView(&view);
  Fill24(*view.IEBitmap(), 4, 1, [](int, int) { return Grey(100); });
  // An 8-bit mask whose allocation starts at 0, so pixel 3 has weight 0.
  view.fWeights.AllocateBits(4, 1, 8);
  view.fWeights.SetPixel(0, 0, 255);
  view.fWeights.SetPixel(1, 0, 128);
  view.fWeights.SetPixel(2, 0, 1); // 3 stays 0
  proc.Negative();                 // source 155 everywhere
  TIEBitmap& b = *view.IEBitmap();
  EXPECT_EQ(Px(b, 0, 0), Grey(155)); // full weight reaches the source
  EXPECT_EQ(Px(b, 1, 0), Grey(128)); // 100 + 55 * 128 / 255 = 127.6
  EXPECT_EQ(Px(b, 2, 0), Grey(100));
  EXPECT_EQ(Px(b, 3, 0), Grey(100));
}

TEST(ProcFrame, ProgressFollowsTheRowRuleAndFinishesAt100) {
  Rig r;
  std::vector<int> seen;
  // The sender passed to the handler must be the processor itself.
  r.proc.OnProgress = [&](void* s, int per) {
    EXPECT_EQ(s, &r.proc);
    seen.push_back(per);
  };
  int finished = 0;
  r.proc.OnFinishWork = [&](void*) { ++finished; };
  Fill24(r.img(), 2, 3, tkproc::Noise);
  r.proc.Negative();
  // truncate((y + 1) * 100 / 2.5) for rows 0..2, then the end of work.
  EXPECT_EQ(seen, (std::vector<int>{40, 80, 120, 100}));
  EXPECT_EQ(finished, 1);
  // After finishing, the processor's task is reset to ietUnknown and the viewer has been refreshed
  // at least once.
  EXPECT_EQ(r.proc.ProgressTask(), ietUnknown);
  EXPECT_GE(r.view.UpdateCount, 1);
}

TEST(ProcFrame, AttachmentFollowsViewerAndSurvivesItsDestruction) {
  TImageProc proc;
  {
    TIEBasicView view;
    proc.SetAttachedView(&view);
    EXPECT_EQ(proc.IEBitmap(), view.IEBitmap());
    view.ReplaceBitmap(std::make_unique<TIEBitmap>(3, 3, ie24RGB));
    EXPECT_EQ(proc.IEBitmap(), view.IEBitmap());
  }
  // When the viewer is destroyed, the processor's attachment is cleared to null.
  EXPECT_EQ(proc.AttachedView(), nullptr);
  proc.SetAttachedView(nullptr);
  ASSERT_NE(proc.IEBitmap(), nullptr);
  // After detaching, the processor has its own bitmap; it is empty, so the operation throws.
  EXPECT_THROW(proc.Negative(), EIEException); // the private buffer is empty
}

TEST(ProcCrop, RectangleBecomesTheImage) {
  Rig r;
  Fill24(r.img(), 200, 100, tkproc::Noise);
  // Inclusive corners: columns 10..109 and rows 20..69 give a 100x50 result.
  r.view.SelectRect(10, 20, 109, 69);
  r.proc.CropSel(false);
  ASSERT_EQ(r.img().Width(), 100);
  ASSERT_EQ(r.img().Height(), 50);
  for (int y = 0; y < 50; y += 7)
    for (int x = 0; x < 100; x += 9) EXPECT_EQ(Px(r.img(), x, y), tkproc::Noise(x + 10, y + 20));
  EXPECT_FALSE(r.img().HasAlphaChannel());
  EXPECT_FALSE(r.view.Selected());
  // Checks the operation code recorded for a crop; Undo restores the full 200-pixel width.
  EXPECT_EQ(r.proc.UndoList().GetOperation(0), 39);
  r.proc.Undo();
  EXPECT_EQ(r.img().Width(), 200);
}

TEST(ProcCrop, TwoRectanglesKeepTheirBoundingBoxWithBackgroundBetween) {
  Rig r;
  r.view.fBackground = 0x0000FF; // red as a colour value
  Fill24(r.img(), 40, 40, [](int, int) { return Grey(7); });
  r.view.SelectRect(5, 5, 14, 14);
  // The true argument adds a second rectangle instead of replacing the first.
  r.view.SelectRect(25, 20, 34, 29, true);
  r.proc.CropSel(false);
  // The crop keeps the bounding box: columns 5..34 (30) and rows 5..29 (25).
  ASSERT_EQ(r.img().Width(), 30);
  ASSERT_EQ(r.img().Height(), 25);
  EXPECT_EQ(Px(r.img(), 0, 0), Grey(7));
  EXPECT_EQ(Px(r.img(), 29, 24), Grey(7));
  // Crop pixel (15, 10) is original (20, 15), between the two rectangles. The background value
  // 0x0000FF comes out with 255 in the third member, r.
  EXPECT_EQ(Px(r.img(), 15, 10), (TRGB{0, 0, 255})); // the gap
  // Crop pixel (29, 0) is original (34, 5), above the second rectangle, so it is background too.
  EXPECT_EQ(Px(r.img(), 29, 0), (TRGB{0, 0, 255}));
}

// With nothing selected the image keeps its size, yet an undo entry is stored and the viewer is
// refreshed.
TEST(ProcCrop, WithoutSelectionOnlyUndoAndRefresh) {
  Rig r;
  Fill24(r.img(), 6, 6, tkproc::Noise);
  const int updates = r.view.UpdateCount;
  r.proc.CropSel(false);
  EXPECT_EQ(r.img().Width(), 6);
  EXPECT_EQ(r.proc.GetUndoCount(), 1);
  EXPECT_GT(r.view.UpdateCount, updates);
}

TEST(ProcCrop, AlphaOfSelectedPixelsIsKept) {
  Rig r;
  Fill24(r.img(), 8, 8, tkproc::Noise);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) r.img().SetAlpha(x, y, uint8_t(x * 30));
  r.view.SelectRect(2, 2, 5, 4);
  r.proc.CropSel(false);
  ASSERT_TRUE(r.img().HasAlphaChannel());
  // Alpha was x * 30: crop column 0 is original column 2 (60), and column 3 is column 5 (150).
  EXPECT_EQ(r.img().GetAlpha(0, 0), 60);
  EXPECT_EQ(r.img().GetAlpha(3, 2), 150);
}

namespace {

// Reports a DPI scale of 1.5 and records the size, position and page set it receives. On confirm
// it returns a Grey(9) result of the source's size captioned "Levels". It always writes back Width
// 900 and Left 30, so the next call shows what the processor kept.
class TFakeDialog : public TIEPreviewsDialog {
public:
  bool Confirm = true;
  int Calls = 0;
  TIEPreviewsDialogData Seen;
  double DPIScale() override { return 1.5; }
  bool Execute(TIEPreviewsDialogData& d) override {
    ++Calls;
    Seen.Pages = d.Pages;
    Seen.Width = d.Width;
    Seen.Height = d.Height;
    Seen.Left = d.Left;
    EXPECT_EQ(d.Source->PixelFormat(), ie24RGB);
    if (Confirm) {
      d.Result = std::make_unique<TIEBitmap>();
      Fill24(*d.Result, d.Source->Width(), d.Source->Height(), [](int, int) { return Grey(9); });
      d.UndoCaption = "Levels";
    }
    d.Width = 900;
    d.Left = 30;
    return Confirm;
  }
};

} // namespace

TEST(ProcPreviews, DialogRulesAndApplication) {
  Rig r;
  TFakeDialog dlg;
  r.proc.PreviewsDialog = &dlg;
  Fill24(r.img(), 1, 1, tkproc::Noise);
  // A 1x1 image is refused before the dialog opens.
  EXPECT_FALSE(r.proc.DoPreviews());
  EXPECT_EQ(dlg.Calls, 0);

  Fill24(r.img(), 1, 5, tkproc::Noise);
  dlg.Confirm = false;
  EXPECT_FALSE(r.proc.DoPreviews());
  EXPECT_EQ(dlg.Calls, 1);
  EXPECT_EQ(dlg.Seen.Pages, 0x00FFFFFEu);      // empty set: every page
  // 619 * 1.5 = 928.5, rounded up to 929.
  EXPECT_EQ(dlg.Seen.Width, 929);              // 619 at 1.5
  EXPECT_EQ(dlg.Seen.Height, 693);             // 462 at 1.5
  EXPECT_EQ(dlg.Seen.Left, -1);                // centred
  EXPECT_EQ(r.proc.DialogParams().Width, 600); // 900 / 1.5
  EXPECT_EQ(r.proc.GetUndoCount(), 0);
  EXPECT_NE(Px(r.img(), 0, 0), Grey(9));

  dlg.Confirm = true;
  Fill24(r.img(), 3, 5, tkproc::Noise); // wide enough for an undo copy
  EXPECT_TRUE(r.proc.DoPreviews(1u << peGamma));
  // The kept 600 is scaled by 1.5 again, giving 900. Left comes back as the 30 written by the
  // dialog.
  EXPECT_EQ(dlg.Seen.Width, 900); // the last size
  EXPECT_EQ(dlg.Seen.Left, 30);
  EXPECT_EQ(Px(r.img(), 0, 4), Grey(9));
  EXPECT_EQ(r.proc.GetUndoCount(), 1);
  // The applied result replaces the image and is recorded under the caption the dialog set.
  EXPECT_EQ(r.proc.GetUndoCaptions(0), "Levels");
}
