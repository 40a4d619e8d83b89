// Small helpers that the parts of the serial link share: a millisecond delay and the
// heap-held copies of raw frame bytes that travel from the worker thread to events.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// Sleeps Duration milliseconds; 0 returns at once without yielding.
void Delay(uint32_t Duration);

// Raw frame bytes as events receive them.
using TFrameData = std::vector<uint8_t>;
// One heap-held TFrameData; whoever holds the pointer owns the copy.
using PFrameData = std::unique_ptr<TFrameData>;

// A frame copy of Capacity bytes for the caller to fill.
PFrameData CreateFrameBuffer(uint32_t Capacity);

// Releases a frame copy; the caller's pointer is cleared before the copy goes.
void DestroyFrameBuffer(PFrameData& Buffer);
