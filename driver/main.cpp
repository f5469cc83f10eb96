// vandrel: the process entry.
#include "driver/conversion.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  platform::StartHost(argc, argv);
  RunConversion();  // ends the process
}
