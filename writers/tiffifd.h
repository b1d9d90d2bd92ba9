// The TIFF directory builder shared by the TIFF writer and the EXIF block of the JPEG writer:
// TIETIFFIFDWriter collects on-disk IFD entries and writes their out-of-line values to the output
// as each entry is added (word-aligned, through SafeStreamWrite). Also the real-to-rational
// conversion, the EXIF/Interop/GPS directories built from a parameter record, the maker-note
// serialiser, and the relocation of a directory built in a separate memory block.
// Everything here is little-endian ("II").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/iestream.h"
#include "imageio/ioparams.h"

// TIFF 6.0 field types.
enum : uint16_t {
  ietByte = 1,
  ietAscii = 2,
  ietShort = 3,
  ietLong = 4,
  ietRational = 5,
  ietSByte = 6,
  ietUndefined = 7,
  ietSShort = 8,
  ietSLong = 9,
  ietSRational = 10,
  ietFloat = 11,
  ietDouble = 12,
};

// Size in bytes of one value of a field type (0 for unknown types).
int IETIFFCalcTagSize(int TagType);

// One on-disk IFD entry. Values of at most four bytes are stored left-aligned in ValueOffset
// (so a SHORT occupies the low 16 bits); otherwise ValueOffset is the position of the data.
#pragma pack(push, 1)
struct TTagEntry {
  uint16_t Tag = 0;
  uint16_t DataType = 0;
  uint32_t DataNum = 0;
  uint32_t DataPos = 0;
};
#pragma pack(pop)
static_assert(sizeof(TTagEntry) == 12);

// True when the entry's value is stored out of line.
bool IETagIsOutOfLine(const TTagEntry& e);

class TIETIFFIFDWriter {
public:
  // Aborting: the abort flag set by short writes of out-of-line values (may be null).
  explicit TIETIFFIFDWriter(bool* Aborting = nullptr) : fAborting(Aborting) {}

  void AddTag(uint16_t Tag, uint16_t DataType, uint32_t Value, uint32_t Count);
  void WriteSingleLong(uint16_t Tag, uint32_t Value);
  // With a filter, the entry is added only when Tag is in it.
  void WriteSingleShort(uint16_t Tag, uint16_t Value,
                        const std::vector<uint16_t>* Filter = nullptr);
  void WriteSingleByte(uint16_t Tag, uint8_t Value);
  void WriteSingleUndefined(uint16_t Tag, uint8_t Value,
                            const std::vector<uint16_t>* Filter = nullptr);
  void WriteSingleRational(TStream& Stream, uint16_t Tag, const std::vector<uint16_t>* Filter,
                           double Value);
  void WriteMultiRational(TStream& Stream, uint16_t Tag, const double* Values, int Count);
  void WriteString(TStream& Stream, uint16_t Tag, const std::string& Text);
  // ASCII values count their terminating zero byte; WriteMiniString keeps at most three
  // characters, which fit in the entry.
  void WriteMiniString(uint16_t Tag, const std::string& Text);
  // A four-digit version ("0230") as four UNDEFINED bytes; Default (four digits) when Version is
  // not one.
  void WriteVersion(uint16_t Tag, const std::string& Version, const char* Default);
  void WriteMiniByteString(uint16_t Tag, const std::string& Text);
  void WriteWideString(TStream& Stream, uint16_t Tag, const std::wstring& Text);
  void WriteArrayOfByte(TStream& Stream, uint16_t Tag, const std::vector<uint8_t>& Bytes,
                        uint16_t DataType = ietByte);
  void WriteArrayOfByte(TStream& Stream, uint16_t Tag, const uint8_t* Bytes, int64_t Length,
                        uint16_t DataType = ietByte);
  void WriteMultiShort(TStream& Stream, uint16_t Tag, const std::vector<uint16_t>& Values);
  void WriteMultiLongEx(TStream& Stream, uint16_t Tag, const uint32_t* Values, int Count);
  void ReorderTags();
  int GetCount() const { return int(fTags.size()); }
  const TTagEntry& GetTag(int Index) const { return fTags.at(size_t(Index)); }
  TTagEntry& Tag(int Index) { return fTags.at(size_t(Index)); }
  // The entry of a tag, or null.
  const TTagEntry* FindTag(uint16_t Tag) const;
  std::vector<TTagEntry>& Tags() { return fTags; }

  // Sorts the entries and writes the directory at the current (word-aligned) position: entry
  // count, entries, next-IFD offset NextIFD. Returns the directory's position.
  int64_t WriteIFD(TStream& Stream, uint32_t NextIFD = 0);

private:
  // Word-aligns, writes the bytes, returns their position.
  uint32_t WriteOutOfLine(TStream& Stream, const void* Data, int64_t Length);
  std::vector<TTagEntry> fTags;
  bool* fAborting;
};

// Writes one zero byte when the position is odd; returns the (even) position.
int64_t IEStreamWordAlign(TStream& Stream, bool* Aborting = nullptr);

// Continued-fraction approximation of Value (accuracy: stop when |value - n/d| < Accuracy).
void IEDecimalToFraction(double Value, int32_t& Numerator, int32_t& Denominator,
                         double Accuracy = 5e-9);

// Relocation of a directory whose out-of-line values were written in a separate memory block
// (positions relative to the block's start) and which is going to be placed at absolute position
// Delta: out-of-line values are shifted by Delta; the nested EXIF, GPS and Interop directories
// found in the block are relocated the same way; a maker note inside the block whose values are
// addressed from the enclosing header has them shifted too.
void IERelocateIFD(std::vector<TTagEntry>& Entries, std::vector<uint8_t>& Block, int64_t Delta);

// Maker-note container handling. The parsed tags are serialised as a small IFD (in the handler's
// byte order) whose offsets are relative to Base; IEMakerNoteRelocate shifts those offsets.
std::vector<uint8_t> IEMakerNoteSerialize(const TIETagsHandler& Handler, int64_t Base);
// True when the EXIF directory stores the handler's parsed tags (serialised little-endian) rather
// than its raw block.
bool IEMakerNoteWillSerialize(const TIETagsHandler& Handler);
// The stored maker note (Handler.Block) ready to be placed at position Pos of the structure being
// built, or empty when it is left out. Known layouts: notes with a TIFF header of their own or
// other self-contained offsets (kept as they are) and bare directories, also after a maker's
// signature, whose values are addressed from the enclosing TIFF header (moved to Pos). Entries
// whose values lie outside the stored bytes are removed; a note of unknown layout is left out.
std::vector<uint8_t> IEMakerNotePrepare(const TIETagsHandler& Handler, int64_t Pos);
// Shifts by Delta the values of the maker note lying at Block[Pos..Pos+Length) when they are
// addressed from the enclosing structure (the note's values lie at Pos onwards).
void IEMakerNoteRelocate(std::vector<uint8_t>& Block, int64_t Pos, int64_t Length, int64_t Delta);

// Adds the first tags of the EXIF branch of a main directory (ImageDescription, resolutions,
// Orientation, ..., Copyright), then the EXIF sub-directory (with its Interop directory) and, when
// EXIF_GPSVersionID is set, the GPS sub-directory; their values go to Stream.
// Compressed: the block goes with a compressed image (JPEG): the EXIF directory adds the
// components configuration and the image's size (the record's EXIF_ExifImageWidth/Height), IFD0
// the chroma siting, and the Interop directory is written; a TIFF image has none of them.
void IEWriteEXIFFirstTags(TStream& Stream, TIETIFFIFDWriter& IFD, TIOParams& Params, bool* Aborting,
                          bool Compressed = false);
// Builds one sub-directory in a memory block and emits it into Stream (word-aligned IFD, then the
// block); adds the pointer tag to Parent. Returns the directory's position.
int64_t IEWriteEXIFIFD(TStream& Stream, TIETIFFIFDWriter& Parent, TIOParams& Params, bool* Aborting,
                       bool Compressed = false);
int64_t IEWriteGPSIFD(TStream& Stream, TIETIFFIFDWriter& Parent, TIOParams& Params, bool* Aborting);

// The EXIF standard's 8-byte character code of a Unicode UserComment.
extern const char IEUserCommentUnicodeCode[9];
