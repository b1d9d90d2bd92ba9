/*
 * Decodes one frame of a GIF through giflib, which pulls its bytes from a TStream via ReadFn.
 * IEReadGIFStream opens the file, then a TGifWalk steps through every record. Graphic control
 * extensions are held in a TFrameControl until the next image, and comment extensions are
 * collected. Each image is either skipped or, for the wanted index, described into TIOParams and
 * decoded row by row into the bitmap. IEGIFImageCount reuses the same walk with no wanted frame,
 * only to count images.
 */
#include "imageio/iereadgif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imageio/ielazylib.h"
#include "imageio/iereadutil.h"

namespace {

// giflib's functions, bound at the first GIF read.
struct TGifApi : TIELazyLibrary {
  TGifApi() : TIELazyLibrary(TK_SONAME_GIF) {}
  TK_LAZY_FUNCTION(DGifCloseFile, DGifCloseFile);
  TK_LAZY_FUNCTION(DGifGetCode, DGifGetCode);
  TK_LAZY_FUNCTION(DGifGetCodeNext, DGifGetCodeNext);
  TK_LAZY_FUNCTION(DGifGetExtension, DGifGetExtension);
  TK_LAZY_FUNCTION(DGifGetExtensionNext, DGifGetExtensionNext);
  TK_LAZY_FUNCTION(DGifGetImageDesc, DGifGetImageDesc);
  TK_LAZY_FUNCTION(DGifGetLine, DGifGetLine);
  TK_LAZY_FUNCTION(DGifGetRecordType, DGifGetRecordType);
  TK_LAZY_FUNCTION(DGifOpen, DGifOpen);
  TK_LAZY_FUNCTION(GifErrorString, GifErrorString);
};

// The table of giflib functions used by every call here; IEReadGIFStream checks its Error() before
// using anything else.
const TGifApi& Gif() {
  return IELazyApi<TGifApi>();
}

// giflib's input callback reads from the TStream stored as user data at DGifOpen. An exception
// becomes a zero-byte read, which giflib reports as a failed read, and GifReason then turns that
// into the truncation message.
int ReadFn(GifFileType* gif, GifByteType* buf, int n) {
  auto* s = static_cast<TStream*>(gif->UserData);
  try {
    return int(s->Read(buf, n));
  } catch (...) {
    return 0;
  }
}

// Deleter so that an opened GifFileType is closed on every return path; the error code from
// closing is ignored.
struct TGifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    Gif().DGifCloseFile(g, &err);
  }
};

// The reason for a giflib error: a read that came short is the end of the data.
std::string GifReason(int Error, const std::string& Truncated) {
  // A short read is reported as the caller's truncation text, which names the stream size, instead
  // of giflib's generic message.
  if (Error == D_GIF_ERR_READ_FAILED || Error == D_GIF_ERR_EOF_TOO_SOON) return Truncated;
  const char* e = Gif().GifErrorString(Error);
  std::string r = e ? e : "damaged GIF data";
  // Only the first letter is lowered, so the library's message reads like the reasons written in
  // this file.
  if (!r.empty()) r[0] = char(std::tolower(static_cast<unsigned char>(r[0])));
  return r;
}

// Settings from a graphic control extension that apply only to the next image; transparent is a
// palette index, or -1 for none.
struct TFrameControl {
  int disposal = 0, delay = 0, transparent = -1;
};

// Walks the records of the file: every frame is counted, comments are gathered, and the frame
// of Wanted is decoded into the bitmap (unless Bitmap is null). False when the file cannot be
// read up to the wanted frame or that frame cannot be decoded.
struct TGifWalk {
  TStream* stream = nullptr;
  TIEBitmap* bitmap = nullptr;
  TIOParams* params = nullptr;
  TProgressRec* progress = nullptr;
  int wanted = 0;
  bool headerOnly = false; // stop after the wanted frame's descriptor (parameters)
  int frames = 0;
  bool found = false, decoded = false;
  std::vector<std::string> comments;
  std::string truncated; // the reason for data that end too soon
  std::string reason;    // why Run returned false

  // Only the first reason is kept. An error after the wanted frame was decoded still returns true,
  // so damage later in the file does not lose the image.
  bool Failed(GifFileType* gif) {
    if (reason.empty()) reason = GifReason(gif->Error, truncated);
    return found && decoded;
  }

  bool Run(GifFileType* gif, int64_t available) {
    TFrameControl pending;
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      if (Gif().DGifGetRecordType(gif, &type) == GIF_ERROR) return Failed(gif);
      if (type == TERMINATE_RECORD_TYPE) {
        // A negative or too large wanted index is never found; IEGIFImageCount relies on this to
        // walk and count every frame.
        if (!found) reason = "no image " + std::to_string(wanted) + " in the file";
        return found;
      }
      if (type == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* ext = nullptr;
        if (Gif().DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return Failed(gif);
        std::string text;
        // ext[0] is the block length, at least 4 here. Example: ext[1] = 0x09 gives disposal (0x09
        // >> 2) & 7 = 2 and sets the transparent flag, so ext[4] is the index; ext[2], ext[3] =
        // 0x0A, 0x00 give delay 10, little-endian.
        if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
          pending.disposal = (ext[1] >> 2) & 7;
          pending.delay = ext[2] | ext[3] << 8;
          pending.transparent = (ext[1] & 1) ? ext[4] : -1;
        }
        // Each sub-block is length-prefixed; comment text is joined across sub-blocks, and one
        // entry is kept per comment extension, empty ones included.
        while (ext) {
          if (code == COMMENT_EXT_FUNC_CODE)
            text.append(reinterpret_cast<const char*>(ext + 1), ext[0]);
          if (Gif().DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return Failed(gif);
        }
        if (code == COMMENT_EXT_FUNC_CODE) comments.push_back(text);
        continue;
      }
      if (type != IMAGE_DESC_RECORD_TYPE) continue;
      if (Gif().DGifGetImageDesc(gif) == GIF_ERROR) return Failed(gif);
      // frames counts every image descriptor met, including those after the wanted one.
      const int index = frames++;
      // giflib keeps a record per frame; the pixels are not needed there.
      if (index != wanted) {
        if (!Skip(gif)) return Failed(gif);
      } else {
        found = true;
        Describe(gif, pending);
        // In preview the pixels are only skipped; a failure there still returns true because the
        // parameters are already set.
        if (headerOnly) {
          if (!Skip(gif)) return true;
        } else {
          decoded = Decode(gif, pending, available);
          if (!decoded) return false;
        }
      }
      // A graphic control extension is used up by one image; the next image starts from the
      // defaults.
      pending = TFrameControl();
    }
  }

  // Steps over the compressed data one block at a time; DGifGetCodeNext sets block to null after
  // the last one.
  bool Skip(GifFileType* gif) {
    int size = 0;
    GifByteType* block = nullptr;
    if (Gif().DGifGetCode(gif, &size, &block) == GIF_ERROR) return false;
    while (block)
      if (Gif().DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
    return true;
  }

  const ColorMapObject* Map(GifFileType* gif) const {
    // The frame's local colour table takes precedence over the global one; the result is null when
    // neither exists.
    return gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
  }

  // The frame's colours (a grey ramp when the file has no colour table).
  void SetPalette(GifFileType* gif, TIEPaletteRows& pal) const {
    TRGB colours[256];
    int count = 256;
    if (const ColorMapObject* map = Map(gif)) {
      // ColorCount is clamped to 0..256 so that a bad count cannot overrun colours.
      count = std::clamp(map->ColorCount, 0, 256);
      for (int i = 0; i < count; ++i)
        colours[i] = CreateRGB(map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue);
    } else {
      for (int i = 0; i < 256; ++i) colours[i] = CreateRGB(uint8_t(i), uint8_t(i), uint8_t(i));
    }
    pal.SetPalette(colours, count);
  }

  void Describe(GifFileType* gif, const TFrameControl& fc) {
    TIOParams& p = *params;
    const GifImageDesc& d = gif->Image;
    IESetReadSize(p, d.Width, d.Height);
    p.OriginalWidth = d.Width;
    p.OriginalHeight = d.Height;
    p.GIF_XPos = d.Left;
    p.GIF_YPos = d.Top;
    p.GIF_Interlaced = d.Interlace;
    p.GIF_DelayTime = fc.delay;
    // Disposal methods above 3 are stored as 3.
    p.GIF_Action = TIEGIFAction(std::min(fc.disposal, 3));
    const ColorMapObject* map = Map(gif);
    TIEPaletteRows pal;
    SetPalette(gif, pal);
    // Depth comes from the colour table's bits, clamped to 1..8, or 8 without a table, which
    // matches the 256-entry grey ramp.
    IESetPaletteDepth(p, map ? std::clamp(map->BitsPerPixel, 1, 8) : 8, pal.Format());
    p.GIF_FlagTranspColor = fc.transparent >= 0;
    p.GIF_TranspColor = TRGB{};
    // The colour is looked up only for an index inside the table; otherwise it stays zero even
    // while the flag is set.
    if (map && fc.transparent >= 0 && fc.transparent < map->ColorCount) {
      const GifColorType& c = map->Colors[fc.transparent];
      p.GIF_TranspColor = CreateRGB(c.Red, c.Green, c.Blue);
    }
    p.GIF_Background = TRGB{};
    // The background comes from the global table only.
    if (gif->SColorMap && gif->SBackGroundColor < gif->SColorMap->ColorCount) {
      const GifColorType& c = gif->SColorMap->Colors[gif->SBackGroundColor];
      p.GIF_Background = CreateRGB(c.Red, c.Green, c.Blue);
    }
    p.FreeColorMap();
  }

  bool Decode(GifFileType* gif, const TFrameControl& fc, int64_t available) {
    const GifImageDesc& d = gif->Image;
    const int w = d.Width, h = d.Height;
    // A code of twelve bits can stand for at most 4096 pixels.
    reason = IEReadSizeProblem(w, h, 3, available, 9000);
    if (!reason.empty()) return false;
    TIEPaletteRows pal;
    SetPalette(gif, pal);
    if (!bitmap->Allocate(w, h, pal.Format())) {
      reason = "out of memory";
      return false;
    }
    TIEBitmap* alpha = fc.transparent >= 0 ? bitmap->AlphaChannel() : nullptr;
    std::vector<GifPixelType> line(static_cast<size_t>(w) + 8);
    // Row order of the four interlace passes. Example with h = 10: pass 0 reads rows 0 and 8, pass
    // 1 row 4, pass 2 rows 2 and 6, pass 3 rows 1, 3, 5, 7 and 9.
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    const int passes = d.Interlace ? 4 : 1;
    progress->per1 = 100.0 / h;
    int done = 0;
    for (int pass = 0; pass < passes; ++pass) {
      const int y0 = d.Interlace ? kStart[pass] : 0, step = d.Interlace ? kStep[pass] : 1;
      for (int y = y0; y < h; y += step) {
        if (Gif().DGifGetLine(gif, line.data(), w) == GIF_ERROR) {
          reason = GifReason(gif->Error, truncated);
          return false;
        }
        pal.PutRow(line.data(), w, bitmap->GetScanLine(y));
        if (alpha) {
          uint8_t* a = alpha->GetScanLine(y);
          // A pixel whose index equals the transparent one becomes fully transparent; every other
          // pixel is opaque.
          for (int x = 0; x < w; ++x) a[x] = line[size_t(x)] == fc.transparent ? 0 : 255;
        }
        // done counts rows in read order, so progress rises evenly across the interlace passes. An
        // abort stops here and returns true with the rows decoded so far.
        if (!DoProgress(*progress, int(done++ * progress->per1))) return true;
      }
    }
    return true;
  }
};

std::unique_ptr<GifFileType, TGifCloser> Open(TStream& Stream, int* Error = nullptr) {
  int err = 0;
  // The stream is passed as user data for ReadFn; the returned pointer closes the file when it
  // goes out of scope.
  std::unique_ptr<GifFileType, TGifCloser> gif(Gif().DGifOpen(&Stream, ReadFn, &err));
  if (Error) *Error = err;
  return gif;
}

} // namespace

void IEReadGIFStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview) {
  // The flag is cleared first so that only a failure in this read leaves it set.
  if (Progress.Aborting) *Progress.Aborting = false;
  if (!Gif().Error().empty()) return IEReadFail(Progress, Gif().Error());
  int64_t available = 0, end = 0;
  char version[7] = {};
  try {
    const int64_t pos = Stream.Position();
    end = Stream.Size();
    available = end - pos;
    // The six signature bytes are peeked for GIF_Version, and the position is restored so giflib
    // starts reading from the same place.
    Stream.Read(version, 6);
    Stream.SetPosition(pos);
  } catch (...) {
    return IEReadFail(Progress, "cannot read the stream");
  }
  const std::string truncated = "truncated at byte " + std::to_string(end);
  int err = 0;
  auto gif = Open(Stream, &err);
  if (!gif) return IEReadFail(Progress, GifReason(err, truncated));
  TGifWalk walk;
  walk.stream = &Stream;
  walk.bitmap = &Bitmap;
  walk.params = &IOParams;
  walk.progress = &Progress;
  walk.wanted = IOParams.ImageIndex();
  walk.headerOnly = Preview;
  walk.truncated = truncated;
  // A negative ImageIndex fails without walking, which leaves the image count at 0.
  const bool ok = walk.wanted >= 0 && walk.Run(gif.get(), available);
  IOParams.GIF_Version = std::string(version, 6);
  // The comments and frame count are stored even when the read fails; frames then counts only the
  // images met before the failure.
  IOParams.GIF_Comments = walk.comments;
  IOParams.SetImageCount(walk.frames);
  if (!ok) return IEReadFail(Progress, walk.reason.empty() ? "damaged GIF data" : walk.reason);
  // A preview does not take progress to 100.
  if (!Preview) DoProgress(Progress, 100);
}

bool IEGIFTryStream(TStream& Stream) {
  const int64_t pos = Stream.Position();
  char b[6] = {};
  // Both signatures are accepted, and the position is restored whatever the result.
  const bool r = Stream.Read(b, 6) == 6 &&
                 (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0);
  Stream.SetPosition(pos);
  return r;
}

int IEGIFImageCount(TStream& Stream) {
  const int64_t pos = Stream.Position();
  int frames = 0;
  {
    auto gif = Open(Stream);
    if (gif) {
      TIOParams scratch;
      TProgressRec progress;
      TGifWalk walk;
      walk.params = &scratch;
      walk.progress = &progress;
      // No index matches -1, so every frame is skipped and counted; Run's result is ignored, and
      // frames holds the images met before the end or the first error.
      walk.wanted = -1;
      walk.headerOnly = true;
      walk.Run(gif.get(), 0);
      frames = walk.frames;
    }
  }
  // The position is restored after giflib has closed the file at the end of the inner block.
  Stream.SetPosition(pos);
  return frames;
}
