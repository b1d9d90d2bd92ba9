// TImageProc: the processing component through which every Image-menu command changes the
// picture of the attached viewer. It checks that an image is present, converts it to a format the
// operation accepts, keeps bounded undo copies (in temporary files), cuts out the selection's
// bounding box, merges the result back through the selection mask and refreshes the viewer.
//
// Calling order of an operation: BeginImageProcessing -> algorithm on ProcBitmap ->
// EndImageProcessing -> DoFinishWork. The algorithms themselves are free routines (ieproc.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/iecommon.h"
#include "proc/ieview.h"

enum TIEUndoSource : uint8_t {
  ieuUnknown,
  ieuImage,
  ieuSelection,
  ieuObject,
  ieuLayer,
  ieuFullLayer,
  ieuObjectsAndLayers,
};

struct TIEUndoStoreInfo {
  std::string Caption;
  TIEUndoSource Source = ieuUnknown;
  int32_t Operation = 0;
  int32_t MViewIndex = -1;
  int32_t LayerIndex = -1;
};

// Two lists of equal length, index 0 the oldest entry. The store owns the saved images.
class TIEUndoStore {
public:
  void Add(std::unique_ptr<TIEBitmap> Obj, TIEUndoSource Source, int32_t MViewIndex,
           int32_t Operation);
  int Count() const { return int(fObjectList.size()); }
  // Removes one entry (index outside 0..Count-1: nothing); FreeObj false hands nothing back
  // either: the object is dropped with the entry in both cases since the store owns it.
  void ClearAt(int Index, bool FreeObj = true);
  void ClearAll();
  // Removes entry Index and hands its object to the caller.
  std::unique_ptr<TIEBitmap> Extract(int Index);

  TIEBitmap* GetObject(int Index) const;
  std::string GetCaption(int Index) const;
  TIEUndoSource GetSource(int Index) const;
  int32_t GetOperation(int Index) const;
  int32_t GetMViewIndex(int Index) const;
  int32_t GetLayerIndex(int Index) const;
  void SetCaption(int Index, const std::string& v);
  void SetSource(int Index, TIEUndoSource v);
  void SetOperation(int Index, int32_t v);
  void SetMViewIndex(int Index, int32_t v);
  void SetLayerIndex(int Index, int32_t v);

private:
  bool Valid(int Index) const { return Index >= 0 && Index < Count(); }
  std::vector<std::unique_ptr<TIEBitmap>> fObjectList;
  std::vector<TIEUndoStoreInfo> fInfoList;
};

enum TIEChannel : uint8_t { iecRed, iecGreen, iecBlue };
// A set of channels; empty means all three.
class TIEChannels {
public:
  constexpr TIEChannels() = default;
  constexpr TIEChannels(std::initializer_list<TIEChannel> l) {
    for (auto c : l) fBits |= uint8_t(1u << c);
  }
  constexpr bool Contains(TIEChannel c) const { return (fBits >> c) & 1u; }
  constexpr bool Empty() const { return fBits == 0; }

private:
  uint8_t fBits = 0;
};

// Preview-dialog options (bit n for flag n).
enum TPRPreviewsParam : uint8_t {
  prppDefaultLockPreview = 0,
  prppShowResetButton = 1,
  prppHardReset = 2,
  prppResetSelectedTab = 3,
  prppSingleEffectOnly = 4,
};

// Pages of the preview dialogs (bit n of a page set for ordinal n).
enum TPreviewEffect : uint8_t {
  peAll = 0,
  peContrast = 1,
  peHSV = 2,
  peHSL = 3,
  peRGB = 4,
  peUserFilt = 5,
  peEqualize = 6,
  peBumpMap = 7,
  peLens = 8,
  peMorph = 9,
  peRotate = 10,
  peFFT = 11,
  peGamma = 12,
  peSharpen = 13,
  peResize = 14,
  peSoftShadow = 15,
  peAutoEnhance = 16,
  peCrop = 17,
  peColorCurve = 18,
  peLevels = 19,
  peSmoothing = 20,
  pePixelize = 21,
  peOtherColor = 22,
  peOtherEffects = 23,
};
using TPreviewEffects = uint32_t;

// What DoPreviews hands to the dialog and gets back from it.
struct TIEPreviewsDialogData {
  // In: the pages (never empty: all pages are expanded), the ie24RGB source image (the
  // selection's bounding box), window style and geometry in screen pixels (Left/Top -1 means
  // centred), the options and the page to open (-1: first).
  TPreviewEffects Pages = 0;
  const TIEBitmap* Source = nullptr;
  bool IsResizeable = false;
  int Width = 0, Height = 0, Left = -1, Top = -1;
  bool LockPreview = false, ShowResetButton = true, HardReset = true, ResetAllTabs = true,
       SingleEffectOnly = false;
  int ActivePage = -1;
  // Out: on confirm the result image (any size), the undo caption and the lock choice; in every
  // case the final geometry and page.
  std::unique_ptr<TIEBitmap> Result;
  std::string UndoCaption;
};

// The modal preview dialog, supplied by the desktop application (or a test).
class TIEPreviewsDialog {
public:
  virtual ~TIEPreviewsDialog() = default;
  // Screen scale (1.0 at 96 DPI).
  virtual double DPIScale() { return 1.0; }
  // Shows the dialog; true when the user confirmed (then Data.Result holds the image).
  virtual bool Execute(TIEPreviewsDialogData& Data) = 0;
};

// Last size, position and page of the preview dialog (size and position at 96 DPI).
struct TIEDialogParams {
  int Width = -1, Height = -1, Left = -1, Top = -1;
  int Page = -1;
};

using TIEUndoRedoEvent = std::function<void(void* Sender, bool IsUndo, TIEUndoSource Source,
                                            TIEBitmap* Obj, int32_t MViewIndex, bool& Handled)>;

// The Image menu's arguments of the enhancements and the sharpening: the default arguments below,
// the operations table and the auto-enhance page read them.
namespace tkmenu {
inline constexpr int kACESubsampledSize = 60, kACESlope = 20, kACECut = 25, kACENeighbour = 2;
inline constexpr int kRetinexScaleCount = 3, kRetinexScaleCurve = 2, kRetinexScaleHigh = 200;
inline constexpr double kRetinexVariance = 1.8;
inline constexpr bool kRetinexLuminance = true;
inline constexpr double kLuminanceGamma = 0.35;
inline constexpr int kLuminanceSaturation = 80;
inline constexpr int kSharpIntensity = 68;
inline constexpr double kSharpRate = 0.035;
} // namespace tkmenu

class TImageProc {
public:
  // HasOwner: constructed with an owner component (then AutoUndo starts on).
  explicit TImageProc(bool HasOwner = true);
  virtual ~TImageProc();
  TImageProc(const TImageProc&) = delete;
  TImageProc& operator=(const TImageProc&) = delete;

  // ---- Properties ----
  TIEView* AttachedView() const { return fImageView; }
  void SetAttachedView(TIEView* View);
  TIEBitmap* IEBitmap() const { return fIEBitmap; }
  int UndoLimit() const { return fUndoLimit; }
  void SetUndoLimit(int v) { fUndoLimit = v; }
  TIELocation UndoLocation() const { return fUndoLocation; }
  void SetUndoLocation(TIELocation v);
  uint32_t PreviewsParams() const { return fPreviewsParams; }
  void SetPreviewsParams(uint32_t v) { fPreviewsParams = v; }

  bool AutoUndo;
  bool AutoConvertFormat = true;
  TColor Background = 0;
  int32_t MViewIndex = -1;
  TIEProgressEvent OnProgress;
  std::function<void(void* Sender, TIEUndoSource Source)> OnSaveUndo;
  TIEUndoRedoEvent OnUndoRedo;
  std::function<void(void* Sender)> OnFinishWork;
  // The dialog DoPreviews opens; not owned. Without one DoPreviews returns false.
  TIEPreviewsDialog* PreviewsDialog = nullptr;
  TIETask ProgressTask() const { return fProgressTask; }
  const TIEDialogParams& DialogParams() const { return fIPDialogParams; }

  // ---- Undo ----
  virtual bool GetCanUndo() const { return fUndoList.Count() > 0; }
  virtual bool GetCanRedo() const { return fRedoList.Count() > 0; }
  virtual int GetUndoCount() const { return fUndoList.Count(); }
  virtual int GetRedoCount() const { return fRedoList.Count(); }
  // Caption of an entry counted from the newest (0 = newest).
  virtual std::string GetUndoCaptions(int Index) const;
  virtual std::string GetRedoCaptions(int Index) const;
  virtual TIEUndoStoreInfo GetUndoInfo(int Position) const;
  virtual void DoFinishWork();
  virtual void SaveUndo(TIEUndoSource Source = ieuImage, bool ClearRedo = true);
  virtual void SaveUndo(const std::string& Caption, TIEUndoSource Source, bool ClearRedo,
                        int32_t Operation, const TIEBitmap* UndoBmp = nullptr);
  virtual void ClearUndo();
  virtual void ClearAllUndo();
  virtual void Undo(bool AutoRedo = false) { UndoAt(0, AutoRedo); }
  virtual void UndoAt(int Position, bool AutoRedo = false);
  virtual void ClearAllRedo();
  const TIEUndoStore& UndoList() const { return fUndoList; }

  // ---- Frame ----
  void CheckHaveValidBitmap();
  bool MakeConsistentBitmap(TIEPixelFormatSet AllowedFormats, bool Check = true);
  // Whole image or the selection's bounding box (x2, y2 exclusive); Mask is the viewer's mask.
  bool GetReSel(int& x1, int& y1, int& x2, int& y2, TIEMask*& Mask);
  bool BeginImageProcessing(TIEPixelFormatSet AllowedFormats, int& x1, int& y1, int& x2, int& y2,
                            const std::string& OpName, TIEBitmap*& ProcBitmap, TIEMask*& Mask,
                            int32_t OpID = 0, bool ExtractROI = true);
  void EndImageProcessing(TIEBitmap* ProcBitmap, TIEMask* Mask);
  bool BeginImageAnalysis(TIEPixelFormatSet AllowedFormats, int& x1, int& y1, int& x2, int& y2,
                          TIEBitmap*& ProcBitmap, TIEMask*& Mask);
  void EndImageAnalysis(TIEBitmap* ProcBitmap);
  void Update();

  // ---- Dialog ----
  bool DoPreviews(TPreviewEffects pe = 0, bool IsResizeable = true, int FormWidth = -1,
                  int FormHeight = -1, int FormLeft = -1, int FormTop = -1);

  // ---- Image-menu operations ----
  void AutoImageEnhance1(int SubsampledSize = tkmenu::kACESubsampledSize,
                         int Slope = tkmenu::kACESlope, int Cut = tkmenu::kACECut,
                         int Neighbour = tkmenu::kACENeighbour);
  void AutoImageEnhance2(int ScaleCount = tkmenu::kRetinexScaleCount,
                         int ScaleCurve = tkmenu::kRetinexScaleCurve,
                         double Variance = tkmenu::kRetinexVariance,
                         int ScaleHigh = tkmenu::kRetinexScaleHigh,
                         bool Luminance = tkmenu::kRetinexLuminance);
  void AutoImageEnhance3(double Gamma = tkmenu::kLuminanceGamma,
                         int Saturation = tkmenu::kLuminanceSaturation);
  void AutoSharp(int Intensity = tkmenu::kSharpIntensity, double Rate = tkmenu::kSharpRate);
  void AdjustGainOffset();
  void HistAutoEqualize();
  void WhiteBalance_AutoWhite();
  void WhiteBalance_GrayWorld();
  void WhiteBalance_Coef(double Red, double Green, double Blue);
  void Negative() { Negative(TIEChannels{iecRed, iecGreen, iecBlue}); }
  void Negative(TIEChannels Ch);
  void CropSel(bool TransparencyOnly = false);

private:
  void SetProgressTask(TIETask Task);
  void FollowViewBitmap();
  void MergeBack(TIEBitmap& Src, TIEBitmap& Dst, const TIEMask& Mask);
  // Runs one algorithm inside the frame.
  void RunOperation(TIEPixelFormatSet Formats, int32_t OpID, const std::string& Caption,
                    const std::function<void(TIEBitmap&, int, int, int, int)>& Algo);

  TIEView* fImageView = nullptr;
  TIEView::THandle fBitmapChangeHandle = 0;
  TIEView::THandle fFreeHandle = 0;
  uint32_t fPreviewsParams = (1u << prppShowResetButton) | (1u << prppHardReset);
  std::unique_ptr<TIEBitmap> fOwnBitmap; // the private buffer when no viewer is attached
  TIEBitmap* fIEBitmap = nullptr;
  TIEDialogParams fIPDialogParams;
  TIEUndoStore fUndoList;
  TIEUndoStore fRedoList;
  TIELocation fUndoLocation = ieFile;
  int32_t fUndoLimit = 1;
  TIETask fProgressTask = ietUnknown;
  // The working image handed out by BeginImageProcessing when it cut out the selection.
  std::unique_ptr<TIEBitmap> fROI;
};
