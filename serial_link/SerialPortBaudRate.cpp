// Kept apart from the rest of the port: the kernel's termios2 header clashes with
// glibc's <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cstdint>

extern "C" int ioctl(int, unsigned long, ...);

bool SetArbitraryBaudRate(int AHandle, uint32_t ARate) {
    struct termios2 settings {};
    if (ioctl(AHandle, TCGETS2, &settings) != 0)
        return false;
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = ARate;
    settings.c_ospeed = ARate;
    return ioctl(AHandle, TCSETS2, &settings) == 0;
}
