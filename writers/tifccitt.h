// CCITT fax row encoders for TIFF: modified Huffman (Compression 2), Group 3 one- and
// two-dimensional (Compression 3) and Group 4 (Compression 4), with the code tables of ITU-T T.4.
// Rows are one-bit rows packed most significant bit first in which a set bit is black. Output
// bits are packed most significant bit first (FillOrder 1) or least significant bit first
// (FillOrder 2). A partial last byte stays in the caller's PendingBits / PendingByte and is
// continued by the next call of the same strip. Everything is written through SafeStreamWrite.
#pragma once

#include <cstdint>
#include <vector>

#include "imageio/iestream.h"

// One modified-Huffman row, complete and byte-aligned.
void CCITTHuffmanPutLine(const uint8_t* Row, int Width, TStream& Stream, int FillOrder,
                         bool* Aborting);

// One one-dimensional Group 3 row, preceded by an end-of-line code when EOL is set. Row null and
// Width 0 finish the strip (end-of-line code, zero padding).
void CCITTHuffmanPutLineG3(const uint8_t* Row, int Width, TStream& Stream, bool EOL, int FillOrder,
                           bool* Aborting, int& PendingBits, uint8_t& PendingByte);

// One two-dimensional Group 3 row (the first row of a strip is coded one-dimensionally) against
// RefRow, which it then replaces. Row null finishes the strip and releases RefRow.
void CCITTHuffmanPutLineG32D(const uint8_t* Row, int Width, TStream& Stream, int FillOrder,
                             bool* Aborting, std::vector<uint8_t>& RefRow, int& PendingBits,
                             uint8_t& PendingByte);

// One Group 4 row against RefRow (all white at the start of a strip). Row null finishes the strip
// (end-of-facsimile-block, zero padding) and releases RefRow.
void CCITTHuffmanPutLineG4(const uint8_t* Row, int Width, TStream& Stream, int FillOrder,
                           bool* Aborting, std::vector<uint8_t>& RefRow, int& PendingBits,
                           uint8_t& PendingByte);
