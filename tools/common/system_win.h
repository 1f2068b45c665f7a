// What the Windows side of system.h offers beyond it, for the tools and their suite's runner:
// Windows takes paths and command lines as UTF-16, the tools hold UTF-8.
#pragma once

#include <string>

namespace vqxcli {

std::wstring toUtf16(const std::string& utf8);
std::string fromUtf16(const wchar_t* utf16);  // up to its terminating zero

}  // namespace vqxcli
