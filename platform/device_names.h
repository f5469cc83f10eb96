// vandrel: the names that Windows takes for a device rather than a file.
#pragma once

#include <string_view>

namespace platform {

// True when path, UTF-8, names a device to Windows: one in the device namespace (\\.\ or
// //./), or whose last part is CON, PRN, AUX, NUL, COM1-COM9, COM¹-COM³, LPT1-LPT9,
// LPT¹-LPT³, CONIN$ or CONOUT$, in any case, alone or before an extension, with blanks
// after it (as Windows before 11 reads "nul.xml" and "aux .txt"). Such a name is refused on
// every Windows: a file of that name could be made on Windows 11 alone.
bool IsDeviceName(std::string_view path);

}  // namespace platform
