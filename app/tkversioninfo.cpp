/*
 * Embeds a version table in an ELF section of its own and reads it back from an executable file on
 * disk. TKEmbeddedVersionTable returns the bytes as they are linked in. TKQueryVersionValue parses
 * a "\StringFileInfo\<block>\<key>" query and finds the section through the ELF header, the
 * section headers and the section-name table, checking each against the file size. It then splits
 * the section into zero-terminated texts and looks the key up among the pairs after the magic and
 * the block name. Every failure returns an empty string.
 */
#include "app/tkversioninfo.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

#ifndef TK_APP_VERSION
// When the build gives no version, the FileVersion value is empty text.
#define TK_APP_VERSION ""
#endif

namespace {

// "TKVT" magic, then pairs of zero-terminated texts: the language block name, and key/value pairs
// ending with an empty key. The section keeps it in the file; "used" keeps it in the link.
__attribute__((section(".tkversion"), used)) const char kVersionTable[] =
    "TKVT\0"
    "040904E4\0"
    "FileVersion\0" TK_APP_VERSION "\0"
    "FileDescription\0"
    "Tarnwick\0"
    "CompanyName\0"
    "Velmora\0"
    "ProductVersion\0"
    "1.22\0"
    "\0";

// Caps the section read at 64 KiB.
constexpr uint64_t kMaxSection = 1 << 16;

bool ReadAt(std::ifstream& f, uint64_t Offset, void* Buf, uint64_t Size) {
  // Clears end-of-file and failure flags left by an earlier read, so the seek can take effect.
  // Success needs exactly Size bytes.
  f.clear();
  f.seekg(std::streamoff(Offset));
  f.read(static_cast<char*>(Buf), std::streamsize(Size));
  return bool(f) && uint64_t(f.gcount()) == Size;
}

// The bytes of the ".tkversion" section of a 64-bit little-endian ELF file.
bool ReadTableSection(const std::string& Path, std::string& Out) {
  std::ifstream f(Path, std::ios::binary);
  if (!f) return false;
  f.seekg(0, std::ios::end);
  // The file size bounds every offset and size read from the headers.
  const uint64_t fileSize = uint64_t(f.tellg());
  Elf64_Ehdr eh{};
  if (!ReadAt(f, 0, &eh, sizeof eh)) return false;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr))
    return false;
  const uint64_t shnum = eh.e_shnum;
  // Caps the header count at 4096 and requires the name-table index to fall inside it.
  if (shnum == 0 || shnum > 4096 || eh.e_shstrndx >= shnum) return false;
  // Compares against the bytes remaining after the offset instead of adding offset and size, so a
  // huge header value cannot wrap round.
  if (eh.e_shoff > fileSize || shnum * sizeof(Elf64_Shdr) > fileSize - eh.e_shoff) return false;
  std::vector<Elf64_Shdr> sh(shnum);
  if (!ReadAt(f, eh.e_shoff, sh.data(), shnum * sizeof(Elf64_Shdr))) return false;
  const Elf64_Shdr& strs = sh[eh.e_shstrndx];
  // The section-name table is bounded the same way and capped at 1 MiB.
  if (strs.sh_offset > fileSize || strs.sh_size > fileSize - strs.sh_offset ||
      strs.sh_size > (1 << 20))
    return false;
  std::string names(strs.sh_size, '\0');
  if (!ReadAt(f, strs.sh_offset, names.data(), names.size())) return false;
  for (const Elf64_Shdr& s : sh) {
    // A name offset outside the table is skipped.
    if (s.sh_name >= names.size()) continue;
    if (std::strncmp(names.c_str() + s.sh_name, ".tkversion", names.size() - s.sh_name) != 0)
      continue;
    // A NOBITS section has no bytes in the file, so it cannot hold the table.
    if (s.sh_type == SHT_NOBITS || s.sh_size == 0 || s.sh_size > kMaxSection) return false;
    if (s.sh_offset > fileSize || s.sh_size > fileSize - s.sh_offset) return false;
    Out.assign(s.sh_size, '\0');
    return ReadAt(f, s.sh_offset, Out.data(), Out.size());
  }
  return false;
}

// Splits the table into its zero-terminated texts (the last may be unterminated: dropped).
std::vector<std::string> Texts(const std::string& t) {
  // For example, "ab\0\0c" gives "ab" and an empty text, and the unterminated "c" is dropped.
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < t.size()) {
    const size_t end = t.find('\0', pos);
    if (end == std::string::npos) break;
    out.push_back(t.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

} // namespace

std::string TKEmbeddedVersionTable() {
  // sizeof covers the array's implicit terminator too, so the returned bytes end with two zero
  // bytes.
  return std::string(kVersionTable, sizeof kVersionTable);
}

std::string TKQueryVersionValue(const std::string& ExePath, const std::string& Query) {
  // "\StringFileInfo\<block>\<key>"
  const std::string prefix = "\\StringFileInfo\\";
  // A query shorter than the prefix also fails this compare.
  if (Query.compare(0, prefix.size(), prefix) != 0) return {};
  const size_t sep = Query.find('\\', prefix.size());
  if (sep == std::string::npos) return {};
  const std::string block = Query.substr(prefix.size(), sep - prefix.size());
  const std::string key = Query.substr(sep + 1);
  std::string table;
  if (!ReadTableSection(ExePath, table)) return {};
  const std::vector<std::string> t = Texts(table);
  // Requires the magic as the first text and the requested block name as the second.
  if (t.size() < 2 || t[0] != "TKVT" || t[1] != block) return {};
  // Walks the key/value pairs and stops at the empty end key, or where no value follows. The first
  // matching key wins.
  for (size_t i = 2; i + 1 < t.size() && !t[i].empty(); i += 2)
    if (t[i] == key) return t[i + 1];
  return {};
}
