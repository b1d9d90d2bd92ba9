// TImageIO: the input/output component. It owns (or borrows from an attached viewer) one image
// buffer and owns one parameter record, identifies files by name and by content, and dispatches
// loads, parameter reads and saves to the readers and writers of the format table
// (imageio/iefformat.h).
//
// Results are booleans meaning "the abort flag is clear at the end". Readers and writers report
// ordinary failure through the abort flag; exceptions of readers, writers, file opens and the
// buffer check reach the caller after the streams are freed and the end of work is signalled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "imageio/iebitmap.h"
#include "imageio/iecommon.h"
#include "imageio/iefformat.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

enum TIEIOWorkType : uint8_t {
  ieftBeforeLoad = 0,
  ieftAfterLoad = 1,
  ieftBeforeSave = 2,
  ieftAfterSave = 3,
  ieftBeforeAcquire = 4,
  ieftAfterAcquire = 5,
  ieftBeforeOther = 6,
  ieftAfterOther = 7,
  ieftAborted = 8,
};

// What TImageIO needs of an attached viewer (the Qt viewer implements it; tests may fake it).
class TIEAttachedViewer {
public:
  virtual ~TIEAttachedViewer() = default;
  // The viewer's current image buffer, or null when it has none.
  virtual TIEBitmap* ViewerBitmap() = 0;
  // Makes the current layer's buffer valid (waits for a pending load); false when impossible.
  virtual bool ViewerMakeBitmapValid() { return ViewerBitmap() != nullptr; }
  // Start and end of work of the component (the viewer may show a progress task).
  virtual void ViewerWorkBegin(TIETask /*Task*/) {}
  virtual void ViewerWorkEnd(TIEIOWorkType /*Kind*/) {}
  // The buffer's content changed through a load: repaint.
  virtual void ViewerUpdate() {}
};

class TIEOutputFile;

class TImageIO : public TIEParamsOwner {
public:
  TImageIO();
  ~TImageIO() override;
  TImageIO(const TImageIO&) = delete;
  TImageIO& operator=(const TImageIO&) = delete;

  // ---- Buffer, viewer, record ----
  TIOParams& Params() { return *fParams; }
  TIEBitmap* IEBitmap() { return fIEBitmap; }
  // Attaches a viewer (null detaches). Raises EIEException("IEBitmap invalid!") when the viewer
  // has no buffer. Detaching gives the component a fresh buffer of its own.
  void SetAttachedView(TIEAttachedViewer* Viewer);
  TIEAttachedViewer* AttachedView() const { return fImageView; }
  // The viewer tells the component that its buffer object changed.
  void ViewerBitmapChanged();
  TIEBitmap* ParamsOwnerBitmap() override { return fIEBitmap; }

  // ---- Events and state ----
  TIEProgressEvent OnProgress; // the user's progress handler (Sender = this)
  std::function<void(TImageIO*, TIEIOWorkType)> OnFinishWork;
  bool Aborting() const { return fAborting; }
  void SetAborting(bool v) { fAborting = v; }
  // Why the last load, parameter read or save failed ("truncated at byte 4096", "No space left
  // on device"); empty after a success. Shown as `cannot load "FILE": REASON`.
  const std::string& LastError() const { return fLastError; }
  TIETask ProgressTask() const { return fProgressTask; }
  bool Modified = false; // cleared by a successful RAW load

  // ---- Loading ----
  bool LoadFromFile(const std::string& FileName, bool bCheckUnknown = false);
  bool LoadFromFile(const std::string& FileName, int32_t FileFormat);
  // Loads from a stream with the given format (0: detect by content).
  bool LoadFromStream(TStream& Stream, int32_t FileFormat = 0);
  bool LoadFromFileRAW(const std::string& FileName);
  bool LoadFromStreamRAW(TStream& Stream);
  bool ParamsFromFile(const std::string& FileName, bool bUseExtension = true);
  bool ParamsFromStream(TStream& Stream, int32_t FileFormat = 0);

  // ---- Saving ----
  void SaveToFile(const std::string& FileName, int32_t ImageFormat = -1);
  bool SaveToFileTIFF(const std::string& FileName);
  bool SaveToFileGIF(const std::string& FileName);
  bool SaveToFileJpeg(const std::string& FileName);
  bool SaveToFilePCX(const std::string& FileName);
  bool SaveToFileBMP(const std::string& FileName);
  bool SaveToFilePNG(const std::string& FileName);
  bool SaveToFileTGA(const std::string& FileName);
  bool SaveToFilePXM(const std::string& FileName);
  bool SaveToFileJP2(const std::string& FileName);
  bool SaveToFileJ2K(const std::string& FileName);
  bool SaveToFileDCX(const std::string& FileName);
  bool SaveToStreamTIFF(TStream& Stream);
  bool SaveToStreamGIF(TStream& Stream);
  bool SaveToStreamJpeg(TStream& Stream);
  bool SaveToStreamPCX(TStream& Stream);
  bool SaveToStreamBMP(TStream& Stream);
  bool SaveToStreamPNG(TStream& Stream);
  bool SaveToStreamTGA(TStream& Stream);
  bool SaveToStreamPXM(TStream& Stream);
  bool SaveToStreamJP2(TStream& Stream);
  bool SaveToStreamJ2K(TStream& Stream);
  bool SaveToStreamDCX(TStream& Stream);
  // Saves to a stream in the given format (one of the identifiers above).
  bool SaveToStream(TStream& Stream, int32_t ImageFormat);

  // ---- Common frame (public for the RAW frame and the tests) ----
  // Raises "Bitmap is not valid" / "Active layer does not contain a bitmap".
  void CheckHaveValidBitmap(bool RequireContent);
  // False only when there is no buffer. An empty set allows every format.
  bool MakeConsistentBitmap(TIEPixelFormatSet Allowed);
  void DoBeginWork(TIEIOWorkType Kind);
  void DoFinishWork(TIEIOWorkType Kind);
  // Progress record whose Sender is this component, whose callback forwards to OnProgress and
  // whose abort flag is fAborting.
  TProgressRec MakeProgressRec();
  void CheckDPI();

private:
  bool ParamsFromFileAs(const std::string& FileName, int32_t FileFormat);
  bool SyncLoadFromStreamRAW(TStream& Stream, const std::string& FileName);
  bool LoadWithReader(TStream& Stream, int32_t FileFormat, const std::string& FileName);
  // The one save routine of every format, to a file (FileName) or to Stream: the format's writer
  // gets an image prepared for it by IEPrepareForWriter (a copy when anything must change, so the
  // component's image is never touched). A file is written to a temporary file that replaces
  // the target only when the writer succeeded: a failed save leaves no partial file and an
  // existing target as it was.
  bool SaveFrame(int32_t FileType, const std::string* FileName, TStream* Stream);
  // The output file of a save; when it cannot be created, the reason goes to LastError and the
  // error is raised.
  std::unique_ptr<TIEOutputFile> MakeOutput(const std::string& FileName);
  // Puts a finished output in place of its target; raises "cannot save "FILE": REASON" (with the
  // abort flag set) when that fails.
  void CommitOutput(TIEOutputFile& Out);
  void InternalProgress(int per);
  // Keeps the first reason given for the current failure.
  void SetLastError(const std::string& Reason);

  // The buffer comes first: the record's constructor may ask for it (ParamsOwnerBitmap).
  std::unique_ptr<TIEBitmap> fOwnBitmap;
  TIEBitmap* fIEBitmap = nullptr;
  std::unique_ptr<TIOParams> fParams;
  bool fIEBitmapCreated = true;
  TIEAttachedViewer* fImageView = nullptr;
  bool fAborting = false;
  std::string fLastError;
  TIETask fProgressTask = ietUnknown;
  // The asynchronous mode, resampling to the screen resolution after a load and the 12-byte
  // stream header blocks are never switched on in this program and are not built.
};

// Puts the writers and the camera RAW reader into the format table (done once per program by
// linking this component; callable again without effect).
void IERegisterAllFormats();
