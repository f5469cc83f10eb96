// vandrel: the names that Windows takes for a device.
#include "platform/device_names.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceNames, AreToldFromFilesByTheLastPartOfThePath) {
  const struct {
    const char* path;
    bool device;
    const char* reason;
  } rows[] = {
      {"NUL", true, "a device alone"},
      {"nul.xml", true, "with an extension, as Windows before 11 reads it"},
      {"C:\\out\\Aux.tar.gz", true, "in a folder, any case, two extensions"},
      {"con", true, "lower case"},
      {"PRN", true, "the printer"},
      {"nul.", true, "a trailing dot"},
      {"nul  ", true, "trailing blanks"},
      {"aux .xml", true, "blanks before the extension"},
      {"C:nul", true, "after a drive"},
      {"export/com1.xml", true, "a forward slash"},
      {"COM9", true, "the last numbered port"},
      {"lpt1", true, "a printer port"},
      {"COM\xC2\xB9", true, "COM with a superscript one"},
      {"lpt\xC2\xB3.txt", true, "LPT with a superscript three"},
      {"CONIN$", true, "the console's input"},
      {"conout$", true, "the console's output"},
      {"\\\\.\\C:", true, "the device namespace"},
      {"//./pipe/x", true, "the device namespace with forward slashes"},
      {"COM0", false, "no port 0"},
      {"COM10", false, "no port 10"},
      {"COM\xC2\xB4", false, "no superscript four"},
      {"null.xml", false, "a longer name"},
      {"xnul", false, "a name that ends like one"},
      {"nul\\in.xml", false, "a folder of that name is the folder's matter"},
      {".nul", false, "a name that is all extension"},
      {"console.xml", false, "CON at the start of a longer name"},
      {"\\\\server\\share\\in.xml", false, "a share"},
      {"-", false, "a dash"},
      {"", false, "empty"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    // The path is printed too, since the reason does not show the text tested.
    EXPECT_EQ(platform::IsDeviceName(row.path), row.device) << row.path;
  }
}

}  // namespace
