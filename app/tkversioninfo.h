// The version table embedded in the executable (section ".tkversion") and its reader.
//
// The table is a string table of one language and code page, "040904E4", holding FileVersion
// (the project version), FileDescription, CompanyName and ProductVersion. The reader finds the
// section in an ELF file and answers queries of the form "\StringFileInfo\040904E4\FileVersion".
#pragma once

#include <string>

// The value for Query in the version table of the executable ExePath; empty when the file, the
// table or the value is missing or malformed.
std::string TKQueryVersionValue(const std::string& ExePath, const std::string& Query);
// The raw bytes of the table as built into this program (for tests).
std::string TKEmbeddedVersionTable();
