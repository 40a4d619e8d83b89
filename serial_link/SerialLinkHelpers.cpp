#include "serial_link/SerialLinkHelpers.h"

#include <chrono>
#include <thread>

void Delay(uint32_t Duration) {
    if (Duration != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(Duration));
}

PFrameData CreateFrameBuffer(uint32_t Capacity) {
    // Capacity becomes the vector's size, its bytes zeroed.
    return std::make_unique<TFrameData>(Capacity);
}

void DestroyFrameBuffer(PFrameData& Buffer) {
    PFrameData released = std::move(Buffer);
}
