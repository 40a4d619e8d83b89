// The port chooser's list, from a made-up /dev and /sys/class/tty.
#include "gateway/poll/SerialPorts.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(SerialPorts, StableNamesFirstThenAdaptersThenRealUarts) {
    const fs::path root =
        fs::path(testing::TempDir()) / ("serial_ports_" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path dev = root / "dev";
    const fs::path sys = root / "sys";
    fs::create_directories(dev / "serial" / "by-id");
    for (const char* name : {"ttyUSB10", "ttyUSB9", "ttyACM0", "ttyS0", "ttyS1", "ttyS31", "tty0",
                             "ttyUSB", "ttyUSBx1", "null", "ttyAMA0"})
        std::ofstream(dev / name) << "";
    // Stable names are links to the adapters.
    fs::create_symlink("../../ttyUSB9", dev / "serial" / "by-id" / "usb-FTDI_FT232R-if00-port0");
    // ttyS0 has a 16550A behind it (type 4), ttyS1 none (type 0), ttyS31 no type at all.
    fs::create_directories(sys / "ttyS0");
    fs::create_directories(sys / "ttyS1");
    std::ofstream(sys / "ttyS0" / "type") << "4\n";
    std::ofstream(sys / "ttyS1" / "type") << "0\n";

    const auto ports = ListSerialPorts(dev.string(), sys.string());
    const std::vector<std::string> expected{
        (dev / "serial" / "by-id" / "usb-FTDI_FT232R-if00-port0").string(),
        (dev / "ttyUSB9").string(),
        (dev / "ttyUSB10").string(),
        (dev / "ttyACM0").string(),
        (dev / "ttyAMA0").string(),
        (dev / "ttyS0").string()};
    EXPECT_EQ(ports, expected);
    // A machine without any: an empty list, no error.
    EXPECT_TRUE(ListSerialPorts((root / "missing").string(), sys.string()).empty());
    fs::remove_all(root);
}
