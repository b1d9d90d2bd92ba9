/*
 * Implements TImageIO's loads, parameter reads and saves. It picks a format from the file name or
 * the content, then runs that format's reader or writer from the format table on the component's
 * buffer and parameter record. Each operation clears fLastError and resets fAborting, and readers
 * and writers set fAborting on failure; SetLastError keeps the first reason, and fallback reasons
 * come from the file system or the stream. Work is bracketed by DoBeginWork and DoFinishWork, with
 * TFinishGuard signalling the end even when a reader or writer throws. File saves go to a
 * TIEOutputFile temporary name and are committed only after a writer that did not abort.
 */
#include "component/imageio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/ieengine.h"
#include "engine/ielib.h"
#include "imageio/ieoutfile.h"
#include "raw/ierawread.h"
#include "writers/iewriters.h"

namespace {

// Signals the end of work when a scope is left, also by an exception. A failing finish
// notification must not replace an exception already on its way.
class TFinishGuard {
public:
  TFinishGuard(TImageIO& io, TIEIOWorkType kind) : fIO(io), fKind(kind) {}
  ~TFinishGuard() {
    // If an exception escaped this destructor while another one is unwinding, std::terminate would
    // end the program.
    try {
      fIO.DoFinishWork(fKind);
    } catch (...) {
    }
  }
  TFinishGuard(const TFinishGuard&) = delete;
  TFinishGuard& operator=(const TFinishGuard&) = delete;

private:
  TImageIO& fIO;
  TIEIOWorkType fKind;
};

// Programs that link the component get the whole format table: the library's link interface
// asks the linker for tk_component_formats (see component/CMakeLists.txt), which keeps this unit
// and so this registration in every program, even one that only identifies files.
const bool kFormatsRegistered = (IERegisterAllFormats(), true);

// Why a file could not be identified as anything readable.
std::string IEFileUnrecognisedReason(const std::string& FileName) {
  // The file system is asked first. A failing stat gives the system's reason, a directory gives
  // EISDIR's text, and a zero-length regular file gives "empty file". An empty name, or any other
  // file, falls through to the generic text.
  struct stat st {};
  if (!FileName.empty()) {
    if (::stat(FileName.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    if (S_ISREG(st.st_mode) && st.st_size == 0) return "empty file";
  }
  return "not an image file of a known format";
}

// The reason of a failed read when the reader gave none.
std::string IEReadFailedReason(TStream& Stream) {
  // -1 stands for an unknown size, so a Size call that throws yields the generic reason rather
  // than "empty file".
  int64_t size = -1;
  try {
    size = Stream.Size();
  } catch (...) {
  }
  return size == 0 ? "empty file" : "damaged or unsupported data";
}

// Opens a file for a load; a failure raises the stream exception with the system's reason.
std::unique_ptr<TFileStream> OpenForReading(const std::string& FileName, std::string& Reason) {
  // stat only supplies a readable reason for missing files and directories. The open is attempted
  // whatever stat found.
  struct stat st {};
  if (::stat(FileName.c_str(), &st) != 0)
    Reason = std::strerror(errno);
  else if (S_ISDIR(st.st_mode))
    Reason = std::strerror(EISDIR);
  // errno is remembered so that only a value the failed open changed is reported. If the open left
  // errno as it was, EIO's text is used; a reason found by stat is kept, and the exception is
  // rethrown.
  const int before = errno;
  try {
    return std::make_unique<TFileStream>(FileName, fmOpenRead);
  } catch (...) {
    if (Reason.empty()) Reason = std::strerror(errno != before ? errno : EIO);
    throw;
  }
}

} // namespace

extern "C" const bool tk_component_formats = true;

void IERegisterAllFormats() {
  IERegisterWriters();
  IERegisterCameraRaw();
}

// ---- Construction, viewer ---------------------------------------------------------------------

TImageIO::TImageIO()
    : fOwnBitmap(std::make_unique<TIEBitmap>()), fIEBitmap(fOwnBitmap.get()),
      fParams(std::make_unique<TIOParams>(static_cast<TIEParamsOwner*>(this))) {
  (void)kFormatsRegistered;
}

TImageIO::~TImageIO() = default;

// Attaching drops the component's own buffer and borrows the viewer's. The viewer's buffer is
// checked before anything changes, so a viewer without a buffer leaves the component as it was.
void TImageIO::SetAttachedView(TIEAttachedViewer* Viewer) {
  if (Viewer) {
    TIEBitmap* b = Viewer->ViewerBitmap();
    if (!b) throw EIEException("IEBitmap invalid!");
    fImageView = Viewer;
    fOwnBitmap.reset();
    fIEBitmap = b;
    fIEBitmapCreated = false;
  } else {
    fImageView = nullptr;
    fOwnBitmap = std::make_unique<TIEBitmap>();
    fIEBitmap = fOwnBitmap.get();
    fIEBitmapCreated = true;
  }
}

// Only a component with a viewer is affected; one with its own buffer keeps pointing to that
// buffer.
void TImageIO::ViewerBitmapChanged() {
  if (fImageView) fIEBitmap = fImageView->ViewerBitmap();
}

// ---- Common frame -----------------------------------------------------------------------------

void TImageIO::CheckHaveValidBitmap(bool RequireContent) {
  // With a viewer, the buffer pointer is fetched again on every check, because the viewer's
  // current layer may have changed since the last call.
  if (fImageView) {
    if (!fImageView->ViewerMakeBitmapValid() || !fImageView->ViewerBitmap())
      throw EIEException("Active layer does not contain a bitmap");
    fIEBitmap = fImageView->ViewerBitmap();
    if (RequireContent && fIEBitmap->IsEmpty())
      throw EIEException("Active layer does not contain a bitmap");
    return;
  }
  if (!fIEBitmap || (RequireContent && fIEBitmap->IsEmpty()))
    throw EIEException("Bitmap is not valid");
}

bool TImageIO::MakeConsistentBitmap(TIEPixelFormatSet Allowed) {
  if (!fIEBitmap) return false;
  // An empty Allowed set skips the format check. Every call in this file passes {}, so here the
  // method only tests that a buffer exists.
  if (!Allowed.Empty() && !fIEBitmap->IsEmpty()) fIEBitmap->CheckFormat(Allowed, true);
  return true;
}

void TImageIO::DoBeginWork(TIEIOWorkType Kind) {
  // Only the four Before kinds set a task; any other kind leaves fProgressTask unchanged before
  // the viewer is told.
  switch (Kind) {
  case ieftBeforeLoad:
    fProgressTask = ietLoading;
    break;
  case ieftBeforeSave:
    fProgressTask = ietSaving;
    break;
  case ieftBeforeAcquire:
    fProgressTask = ietAcquisition;
    break;
  case ieftBeforeOther:
    fProgressTask = ietOtherIO;
    break;
  default:
    break;
  }
  if (fImageView) fImageView->ViewerWorkBegin(fProgressTask);
}

void TImageIO::DoFinishWork(TIEIOWorkType Kind) {
  // The viewer hears of the end first, then progress is reported at 100, then OnFinishWork runs.
  // The task returns to ietUnknown last.
  if (fImageView) fImageView->ViewerWorkEnd(Kind);
  TProgressRec pr = MakeProgressRec();
  DoProgress(pr, 100);
  if (OnFinishWork) OnFinishWork(this, Kind);
  fProgressTask = ietUnknown;
}

void TImageIO::InternalProgress(int per) {
  if (OnProgress) OnProgress(this, per);
}

TProgressRec TImageIO::MakeProgressRec() {
  TProgressRec pr;
  // The lambda captures this, so the record must not outlive the component.
  pr.OnProgress = [this](void*, int per) { InternalProgress(per); };
  pr.Sender = this;
  pr.Aborting = &fAborting;
  pr.Reason = &fLastError;
  return pr;
}

void TImageIO::SetLastError(const std::string& Reason) {
  // A specific reason a reader set during the read therefore survives the generic reason from
  // IEReadFailedReason that follows it.
  if (fLastError.empty()) fLastError = Reason;
}

void TImageIO::CheckDPI() {
  // Values below 2 count as unset and take the global defaults; for example, DpiX 0 becomes
  // DefaultDPIX.
  if (fParams->DpiX() < 2) fParams->SetDpiX(IEGlobalSettings().DefaultDPIX);
  if (fParams->DpiY() < 2) fParams->SetDpiY(IEGlobalSettings().DefaultDPIY);
  // Resampling to the screen resolution (fAutoAdjustDPI) is never switched on here.
}

// ---- Loading ----------------------------------------------------------------------------------

bool TImageIO::LoadFromFile(const std::string& FileName, bool bCheckUnknown) {
  // The abort flag starts set, so a call that runs no reader leaves it matching the false result.
  fAborting = true;
  fLastError.clear();
  // An "avi" extension maps straight to ioAVI; any other name goes through the extension table.
  const int32_t byName =
      IEExtractExtension(FileName) == "avi" ? ioAVI : IEFilenameToFileFormat(FileName);
  bool result = false;
  if (byName != ioUnknown) result = LoadFromFile(FileName, byName);
  // the reader chosen by content knows better why the file failed than the one chosen by name
  const std::string byNameReason = fLastError;
  int32_t byContent = ioUnknown;
  if (!result && bCheckUnknown) {
    byContent = FindFileFormat(FileName, ffContentOnly);
    // Content is tried only when it names a different format than the name did, so the same reader
    // never reads the file twice. Unknown from both sides skips the attempt.
    if (byContent != byName) result = LoadFromFile(FileName, byContent);
  }
  // When no reader ran, nothing has signalled the end of work, so it is signalled here as aborted.
  if (byName == ioUnknown && (!bCheckUnknown || byContent == ioUnknown)) DoFinishWork(ieftAborted);
  if (result) {
    fLastError.clear();
  } else {
    // The name's reason wins when content detection found nothing or the content's reader gave no
    // reason. For example, a ".png" name on unrecognised content keeps the PNG reader's reason.
    // SetLastError then fills in a reason only if both attempts left none.
    if (!byNameReason.empty() && (byContent == ioUnknown || fLastError.empty()))
      fLastError = byNameReason;
    SetLastError(IEFileUnrecognisedReason(FileName));
  }
  return result;
}

bool TImageIO::LoadFromFile(const std::string& FileName, int32_t FileFormat) {
  fLastError.clear();
  // Every early exit goes through this lambda: it sets the abort flag, records a file-system
  // reason, signals an aborted end and returns false.
  auto aborted = [&] {
    fAborting = true;
    SetLastError(IEFileUnrecognisedReason(FileName));
    DoFinishWork(ieftAborted);
    return false;
  };
  if (FileName.empty()) return aborted();
  if (FileFormat == ioUnknown) FileFormat = FindFileFormat(FileName, ffContentOnly);
  if (FileFormat == ioUnknown) return aborted();
  // Layer files (ioLYR) skip the buffer check.
  if (FileFormat != ioLYR) CheckHaveValidBitmap(false);
  TIEFileFormatInfo* info = IEFileFormatGetInfo(FileFormat);
  if (!info) return aborted();
  // RAW files take their own path, which opens the file itself and may fall back to the embedded
  // preview.
  if (FileFormat == ioRAW) return LoadFromFileRAW(FileName);
  fAborting = true;
  std::unique_ptr<TFileStream> fs;
  try {
    // A failed open still signals the end of work before the exception goes on; OpenForReading has
    // already put the reason in fLastError.
    fs = OpenForReading(FileName, fLastError);
  } catch (...) {
    DoFinishWork(ieftAfterLoad);
    throw;
  }
  // Reads are buffered in 8192-byte blocks. fs outlives the synchronous LoadWithReader call.
  TIEBufferedReadStream bs(*fs, 8192);
  return LoadWithReader(bs, FileFormat, FileName);
}

bool TImageIO::LoadFromStream(TStream& Stream, int32_t FileFormat) {
  fLastError.clear();
  if (FileFormat == ioUnknown) FileFormat = FindStreamFormat(Stream);
  TIEFileFormatInfo* info = FileFormat == ioUnknown ? nullptr : IEFileFormatGetInfo(FileFormat);
  if (!info) {
    fAborting = true;
    // An empty stream reports "empty file". Other unknown content gets the generic text, since a
    // stream has no name to stat.
    SetLastError(IEReadFailedReason(Stream) == "empty file" ? "empty file"
                                                            : IEFileUnrecognisedReason(""));
    DoFinishWork(ieftAborted);
    return false;
  }
  CheckHaveValidBitmap(false);
  if (FileFormat == ioRAW) return LoadFromStreamRAW(Stream);
  return LoadWithReader(Stream, FileFormat, std::string());
}

bool TImageIO::LoadWithReader(TStream& Stream, int32_t FileFormat, const std::string& FileName) {
  // The reader sets the abort flag on failure, and the flag's final value decides the result.
  fAborting = false;
  TProgressRec progress = MakeProgressRec();
  if (!MakeConsistentBitmap({})) {
    DoFinishWork(ieftAfterLoad);
    return !fAborting;
  }
  TIEFileFormatInfo* info = IEFileFormatGetInfo(FileFormat);
  if (!info || !info->ReadFunction) {
    fAborting = true;
    DoFinishWork(ieftAborted);
    return false;
  }
  DoBeginWork(ieftBeforeLoad);
  // From here on, the guard signals the end of work, also when the reader throws.
  TFinishGuard finish(*this, ieftAfterLoad);
  fParams->ResetInfo(0);
  // Alpha left from a previous image is removed before the reader fills the buffer.
  fIEBitmap->RemoveAlphaChannel(false);
  info->ReadFunction(Stream, *fIEBitmap, *fParams, progress, false);
  // A reader that aborted without giving a reason gets one derived from the stream.
  if (fAborting) SetLastError(IEReadFailedReason(Stream));
  CheckDPI();
  // A stream load records an empty file name.
  fParams->FileName = IEUtf8ToWide(FileName);
  fParams->FileType = FileFormat;
  if (fImageView) fImageView->ViewerUpdate();
  if (!fAborting) {
    Modified = false;
    fLastError.clear();
  }
  return !fAborting;
}

bool TImageIO::LoadFromFileRAW(const std::string& FileName) {
  fAborting = true;
  fLastError.clear();
  std::unique_ptr<TFileStream> fs;
  try {
    fs = OpenForReading(FileName, fLastError);
  } catch (...) {
    DoFinishWork(ieftAfterLoad);
    throw;
  }
  // The RAW reader gets the file stream unbuffered, unlike the other formats.
  return SyncLoadFromStreamRAW(*fs, FileName);
}

bool TImageIO::LoadFromStreamRAW(TStream& Stream) {
  return SyncLoadFromStreamRAW(Stream, std::string());
}

bool TImageIO::SyncLoadFromStreamRAW(TStream& Stream, const std::string& FileName) {
  fAborting = false;
  TProgressRec progress = MakeProgressRec();
  if (!MakeConsistentBitmap({})) {
    DoFinishWork(ieftAfterLoad);
    return !fAborting;
  }
  DoBeginWork(ieftBeforeLoad);
  TFinishGuard finish(*this, ieftAfterLoad);
  TIOParams& p = *fParams;
  p.ResetInfo(0);
  fIEBitmap->RemoveAlphaChannel(false);
  // The start position is kept so the fallback can read the same data again.
  const int64_t start = Stream.Position();
  IEReadCameraRAWStream(Stream, *fIEBitmap, p, progress, false);
  const TIEImagingEngine engine = ActiveCameraRawEngine(false);
  // The embedded preview is tried only when the caller allowed it, the decode aborted, the engine
  // is ieenDLL or ieenWIC, and the caller asked for neither the thumbnail nor the embedded JPEG.
  if (p.RAW_FallbackToEmbeddedJpeg && fAborting && (engine == ieenDLL || engine == ieenWIC) &&
      !p.RAW_GetExifThumbnail() && !p.RAW_GetEmbeddedJpeg) {
    // the decode's own reason, kept for the record: the preview stands in for the camera data
    const std::string decodeFailure =
        fLastError.empty() ? IEReadFailedReason(Stream) : std::string(fLastError);
    // The retry starts from a clean state so that its own failure can be detected.
    fLastError.clear();
    fAborting = false;
    p.RAW_GetEmbeddedJpeg = true;
    try {
      Stream.SetPosition(start);
      IEReadCameraRAWStream(Stream, *fIEBitmap, p, progress, false);
    } catch (...) {
      // RAW_GetEmbeddedJpeg was false before the retry, as the condition required, so it is reset
      // to false on every exit and the caller's parameters come back unchanged.
      p.RAW_GetEmbeddedJpeg = false;
      throw;
    }
    p.RAW_GetEmbeddedJpeg = false;
    // A preview is rejected only when both sides are under the minimum. For example, with minimums
    // of 640 by 480, a 1024 by 300 preview is accepted because its width passes.
    if (fIEBitmap->Width() < p.RAW_EmbeddedJpegMinWidth &&
        fIEBitmap->Height() < p.RAW_EmbeddedJpegMinHeight)
      fAborting = true;
    if (fAborting) {
      fLastError = decodeFailure; // no preview either: the decode's reason is the one to give
    } else {
      // A preview that was used marks the engine as "preview" and records the decode failure,
      // unless a fallback reason is already there.
      p.RAW_Engine = "preview";
      if (p.RAW_FallbackReason.empty()) p.RAW_FallbackReason = decodeFailure;
    }
  }
  if (fAborting) SetLastError(IEReadFailedReason(Stream));
  CheckDPI();
  p.FileName = IEUtf8ToWide(FileName);
  p.FileType = ioRAW;
  if (fImageView) fImageView->ViewerUpdate();
  Modified = false;
  if (!fAborting) fLastError.clear();
  return !fAborting;
}

bool TImageIO::ParamsFromFile(const std::string& FileName, bool bUseExtension) {
  fLastError.clear();
  // With bUseExtension the name decides first. Otherwise, or when the name tells nothing, content
  // detection runs with a fallback to the extension, and a detection that throws counts as
  // unknown.
  int32_t id = bUseExtension ? IEFilenameToFileFormat(FileName) : ioUnknown;
  if (id == ioUnknown) {
    try {
      id = FindFileFormat(FileName, ffFallbackToExtension);
    } catch (...) {
      id = ioUnknown;
    }
  }
  TIOParams& p = *fParams;
  if (id == ioUnknown) {
    p.FileType = 0;
    SetLastError(IEFileUnrecognisedReason(FileName));
    DoFinishWork(ieftAborted);
    fAborting = true;
    return false;
  }
  bool result = ParamsFromFileAs(FileName, id);
  // A file whose name says one format and whose content another is read as the content says,
  // as a load does.
  if (!result && bUseExtension) {
    int32_t byContent = ioUnknown;
    try {
      byContent = FindFileFormat(FileName, ffContentOnly);
    } catch (...) {
    }
    // The retry happens only when the content names another format. The retry's own reason is
    // preferred, and the name's reason is restored when the retry gave none.
    if (byContent != ioUnknown && byContent != id) {
      const std::string byName = fLastError;
      fLastError.clear();
      result = ParamsFromFileAs(FileName, byContent);
      if (!result && fLastError.empty()) fLastError = byName;
    }
  }
  if (result) fLastError.clear();
  return result;
}

bool TImageIO::ParamsFromFileAs(const std::string& FileName, int32_t FileFormat) {
  TIOParams& p = *fParams;
  p.FileType = FileFormat;
  p.ResetInfo(0);
  // The flag stays set until the file is open; ParamsFromStream's reader then decides it.
  fAborting = true;
  bool result = false;
  try {
    std::unique_ptr<TFileStream> fs = OpenForReading(FileName, fLastError);
    TIEBufferedReadStream bs(*fs, 8192);
    fAborting = false;
    result = ParamsFromStream(bs, FileFormat);
    if (fAborting) SetLastError(IEReadFailedReason(bs));
  } catch (const EIEException& e) {
    // A missing-library message reaches the caller after the end of work is signalled. Every other
    // error becomes the reason of a failed read.
    if (e.what() == IELibMissingMessage()) {
      DoFinishWork(ieftAfterOther);
      throw;
    }
    fAborting = true;
    SetLastError(e.what());
  } catch (const std::exception& e) {
    fAborting = true;
    SetLastError(e.what());
  }
  // Any abort clears FileType and forces false, whatever ParamsFromStream returned.
  if (fAborting) {
    p.FileType = 0;
    result = false;
  }
  // The name is recorded and the end of work is signalled on success and failure alike.
  p.FileName = IEUtf8ToWide(FileName);
  DoFinishWork(ieftAfterOther);
  return result;
}

bool TImageIO::ParamsFromStream(TStream& Stream, int32_t FileFormat) {
  if (FileFormat == ioUnknown) FileFormat = FindStreamFormat(Stream);
  TIEFileFormatInfo* info = FileFormat == ioUnknown ? nullptr : IEFileFormatGetInfo(FileFormat);
  fParams->FileType = FileFormat;
  if (!info || !info->ReadFunction) {
    fAborting = true;
    SetLastError(IEReadFailedReason(Stream) == "empty file" ? "empty file"
                                                            : IEFileUnrecognisedReason(""));
    fParams->FileType = 0;
    return false;
  }
  fAborting = false;
  TProgressRec progress = MakeProgressRec();
  TIEBitmap scratch;
  // Without a buffer, the reader fills a local scratch bitmap, so a parameter read does not need
  // the component's buffer.
  TIEBitmap& target = fIEBitmap ? *fIEBitmap : scratch;
  // RAW goes to the camera RAW reader, as loads do, rather than to the table's read function.
  if (FileFormat == ioRAW)
    IEReadCameraRAWStream(Stream, target, *fParams, progress, true);
  else
    info->ReadFunction(Stream, target, *fParams, progress, true);
  if (fAborting) {
    SetLastError(IEReadFailedReason(Stream));
    fParams->FileType = 0;
  }
  return !fAborting;
}

// ---- Saving -----------------------------------------------------------------------------------

void TImageIO::SaveToFile(const std::string& FileName, int32_t ImageFormat) {
  fLastError.clear();
  // An empty name saves nothing and leaves fLastError empty.
  if (FileName.empty()) return;
  // A format below 1 is taken from the extension, then from the record's file type, then JPEG. For
  // example, an unknown extension on a record whose FileType is unknown saves as JPEG.
  if (ImageFormat < 1) {
    ImageFormat = IEFilenameToInternalFileType(FileName, false, true);
    if (ImageFormat == ioUnknown) ImageFormat = fParams->FileType;
    if (ImageFormat == ioUnknown) ImageFormat = ioJPEG;
  }
  SaveFrame(ImageFormat, &FileName, nullptr);
}

std::unique_ptr<TIEOutputFile> TImageIO::MakeOutput(const std::string& FileName) {
  try {
    return std::make_unique<TIEOutputFile>(FileName);
  } catch (const EIEOutputCreateError& e) {
    fLastError = e.Reason();
    throw;
  }
}

void TImageIO::CommitOutput(TIEOutputFile& Out) {
  std::string why;
  if (!Out.Commit(why)) {
    fAborting = true;
    SetLastError(why);
    throw EIEException("cannot save \"" + Out.Target() + "\": " + why);
  }
}

bool TImageIO::SaveFrame(int32_t FileType, const std::string* FileName, TStream* Stream) {
  fLastError.clear();
  // Documents, layers and vector drawings may be saved without a raster image.
  CheckHaveValidBitmap(FileType != ioPDF && FileType != ioLYR && FileType != ioSVG);
  TIEFileFormatInfo* info = IEFileFormatGetInfo(FileType);
  // A missing writer is reported with an aborted end of work only; no begin-of-work signal is
  // sent.
  if (!info || !info->WriteFunction) {
    fAborting = true;
    SetLastError("no writer for this file format");
    DoFinishWork(ieftAborted);
    return false;
  }
  TProgressRec progress = MakeProgressRec();
  if (!MakeConsistentBitmap({})) {
    fAborting = true;
    DoFinishWork(ieftAfterSave);
    return false;
  }
  DoBeginWork(ieftBeforeSave);
  TFinishGuard finish(*this, ieftAfterSave);
  std::unique_ptr<TIEBitmap> holder;
  // holder owns the prepared copy when one is made, so bmp stays valid until this call returns. A
  // null result is reported as lack of memory.
  const TIEBitmap* bmp = IEPrepareForWriter(*fIEBitmap, info->WriteInput, holder);
  if (!bmp) {
    fAborting = true;
    SetLastError("not enough memory");
    return false;
  }
  // With AutoSetBitDepth, the record's bit depth is updated from the prepared image's pixel format
  // for this file type.
  if (IEGlobalSettings().AutoSetBitDepth) fParams->UpdateBitDepth(bmp->PixelFormat(), FileType);
  fParams->SaveNotes.clear();
  // A stream save writes straight into the caller's stream with no temporary file, and the
  // record's FileName stays as it was.
  if (!FileName) {
    fAborting = false;
    info->WriteFunction(*Stream, *bmp, *fParams, progress);
    if (fAborting) SetLastError("write error");
    fParams->FileType = FileType;
    return !fAborting;
  }
  // A file is written under a temporary name and takes the target's place only when complete.
  std::unique_ptr<TIEOutputFile> outFile = MakeOutput(*FileName);
  TIEOutputFile& out = *outFile;
  {
    // fs lives only inside this block, so its destructor runs before the output is committed.
    std::unique_ptr<TFileStream> fs;
    try {
      fs = std::make_unique<TFileStream>(out.TempName(), fmCreate);
    } catch (...) {
      // errno from the failed create becomes the reason before the exception goes on; the guard
      // still signals the end of work.
      fLastError = std::strerror(errno);
      throw;
    }
    fAborting = false;
    info->WriteFunction(*fs, *bmp, *fParams, progress);
    // The stream's own errno, when it recorded one, gives the reason, such as "No space left on
    // device".
    if (fAborting) SetLastError(fs->LastErrno() ? std::strerror(fs->LastErrno()) : "write error");
  }
  // Only a writer that finished without aborting commits; otherwise the temporary file never
  // replaces the target.
  if (!fAborting) CommitOutput(out);
  // These lines run after an abort too, but not when CommitOutput raises.
  fParams->FileName = IEUtf8ToWide(*FileName);
  fParams->FileType = FileType;
  return !fAborting;
}

bool TImageIO::SaveToStream(TStream& Stream, int32_t ImageFormat) {
  return SaveFrame(ImageFormat, nullptr, &Stream);
}

// Each of these calls SaveFrame with a fixed format: the SaveToFile forms write through a
// temporary file, the SaveToStream forms straight to the stream.
bool TImageIO::SaveToFileTIFF(const std::string& f) {
  return SaveFrame(ioTIFF, &f, nullptr);
}
bool TImageIO::SaveToFileGIF(const std::string& f) {
  return SaveFrame(ioGIF, &f, nullptr);
}
bool TImageIO::SaveToFileJpeg(const std::string& f) {
  return SaveFrame(ioJPEG, &f, nullptr);
}
bool TImageIO::SaveToFilePCX(const std::string& f) {
  return SaveFrame(ioPCX, &f, nullptr);
}
bool TImageIO::SaveToFileBMP(const std::string& f) {
  return SaveFrame(ioBMP, &f, nullptr);
}
bool TImageIO::SaveToFilePNG(const std::string& f) {
  return SaveFrame(ioPNG, &f, nullptr);
}
bool TImageIO::SaveToFileTGA(const std::string& f) {
  return SaveFrame(ioTGA, &f, nullptr);
}
bool TImageIO::SaveToFilePXM(const std::string& f) {
  return SaveFrame(ioPXM, &f, nullptr);
}
bool TImageIO::SaveToFileJP2(const std::string& f) {
  return SaveFrame(ioJP2, &f, nullptr);
}
bool TImageIO::SaveToFileJ2K(const std::string& f) {
  return SaveFrame(ioJ2K, &f, nullptr);
}
bool TImageIO::SaveToFileDCX(const std::string& f) {
  return SaveFrame(ioDCX, &f, nullptr);
}
bool TImageIO::SaveToStreamTIFF(TStream& s) {
  return SaveFrame(ioTIFF, nullptr, &s);
}
bool TImageIO::SaveToStreamGIF(TStream& s) {
  return SaveFrame(ioGIF, nullptr, &s);
}
bool TImageIO::SaveToStreamJpeg(TStream& s) {
  return SaveFrame(ioJPEG, nullptr, &s);
}
bool TImageIO::SaveToStreamPCX(TStream& s) {
  return SaveFrame(ioPCX, nullptr, &s);
}
bool TImageIO::SaveToStreamBMP(TStream& s) {
  return SaveFrame(ioBMP, nullptr, &s);
}
bool TImageIO::SaveToStreamPNG(TStream& s) {
  return SaveFrame(ioPNG, nullptr, &s);
}
bool TImageIO::SaveToStreamTGA(TStream& s) {
  return SaveFrame(ioTGA, nullptr, &s);
}
bool TImageIO::SaveToStreamPXM(TStream& s) {
  return SaveFrame(ioPXM, nullptr, &s);
}
bool TImageIO::SaveToStreamJP2(TStream& s) {
  return SaveFrame(ioJP2, nullptr, &s);
}
bool TImageIO::SaveToStreamJ2K(TStream& s) {
  return SaveFrame(ioJ2K, nullptr, &s);
}
bool TImageIO::SaveToStreamDCX(TStream& s) {
  return SaveFrame(ioDCX, nullptr, &s);
}
