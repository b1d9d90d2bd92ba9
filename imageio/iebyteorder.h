// Reading 16- and 32-bit numbers stored in either byte order (TIFF-structured data says which in
// its header: "II" little-endian, "MM" big-endian).
#pragma once

#include <cstdint>

inline uint16_t IEGetU16(const uint8_t* p, bool little) {
  return little ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
}

inline uint32_t IEGetU32(const uint8_t* p, bool little) {
  return little
             ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
             : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Bytes of one value of a TIFF field type (1 BYTE ... 12 DOUBLE, 13 IFD); 0 for unknown types.
inline int IETIFFTypeSize(int Type) {
  switch (Type) {
  case 1:
  case 2:
  case 6:
  case 7:
    return 1;
  case 3:
  case 8:
    return 2;
  case 4:
  case 9:
  case 11:
  case 13:
    return 4;
  case 5:
  case 10:
  case 12:
    return 8;
  default:
    return 0;
  }
}
