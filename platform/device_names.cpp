// vandrel: the device names of Windows, by the name alone.
#include "platform/device_names.h"

namespace platform {

namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameLetters(std::string_view name, std::string_view upper) {
  if (name.size() != upper.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (Upper(name[i]) != upper[i]) return false;
  return true;
}

// COM or LPT and one digit 1-9, or ¹ ² ³ (U+00B9, U+00B2, U+00B3).
bool IsNumberedPort(std::string_view base) {
  if (base.size() < 4) return false;
  const std::string_view prefix = base.substr(0, 3);
  if (!SameLetters(prefix, "COM") && !SameLetters(prefix, "LPT")) return false;
  const std::string_view number = base.substr(3);
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

bool IsDeviceName(std::string_view path) {
  if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] == '.' &&
      IsSeparator(path[3]))
    return true;
  // The last part, after a folder or a drive ("C:nul" is the device too).
  const size_t cut = path.find_last_of("\\/:");
  std::string_view base = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // Windows reads the name before its first dot, and blanks after it add nothing.
  base = base.substr(0, base.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (SameLetters(base, device)) return true;
  return IsNumberedPort(base);
}

}  // namespace platform
