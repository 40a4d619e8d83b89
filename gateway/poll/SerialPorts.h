// The serial ports present on this machine, for the window's port chooser.
#pragma once

#include <string>
#include <vector>

// The stable names in /dev/serial/by-id first (they survive replugging), then the USB
// adapters (ttyUSB*, ttyACM*), the boards' UARTs (ttyAMA*) and the ttyS* ports that have a
// UART behind them (the kernel lists 32 of them whether or not). Numbers sort as numbers.
// pDevRoot and pTtyClassRoot are "/dev" and "/sys/class/tty" but for tests.
std::vector<std::string> ListSerialPorts(const std::string& pDevRoot = "/dev",
                                         const std::string& pTtyClassRoot = "/sys/class/tty");
