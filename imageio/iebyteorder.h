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
