// TIFF LZW (Compression 5) and PackBits (Compression 32773) row encoders. The rows of one strip
// form one continuous LZW code stream: the first call creates the state and starts the stream,
// later calls continue it, and a call with no row ends it (end-of-information code, zero padding
// to a byte, flush) and frees the state. PackBits codes each row on its own.
#pragma once

#include <cstdint>
#include <memory>

#include "imageio/iestream.h"

struct TTIFFLZWState;
struct TTIFFLZWStateDeleter {
  void operator()(TTIFFLZWState* p) const;
};
using TTIFFLZWStatePtr = std::unique_ptr<TTIFFLZWState, TTIFFLZWStateDeleter>;

// Row null: ends the code stream of State (nothing happens without a state). Output goes through
// SafeStreamWrite in chunks of 254 bytes, so a short write sets *Aborting.
void TIFFLZWCompress(const uint8_t* Row, int Count, TStream& Stream, TTIFFLZWStatePtr& State,
                     bool* Aborting = nullptr);

void TIFFPackBitsCompress(const uint8_t* Row, int Count, TStream& Stream, bool* Aborting);
