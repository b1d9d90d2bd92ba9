// The web addresses the window opens, kept in one place.
#pragma once

namespace tklinks {
// Payment pages of the two donation amounts.
inline constexpr const char* kDonate10 = "https://www.velmora.example/donate?product=tarnwick-10";
inline constexpr const char* kDonate5 = "https://www.velmora.example/donate?product=tarnwick-5";
// The batch-conversion product: its page and its installer.
inline constexpr const char* kOrvanePage = "https://www.velmora.example/orvane/";
inline constexpr const char* kOrvaneDownload =
    "https://www.velmora.example/download/orvane-setup.tar.gz";
// The maker's list of programs.
inline constexpr const char* kMakerSite = "https://www.velmora.example/";
} // namespace tklinks
