#include "serial_link/Transaction.h"

#include "serial_link/SerialLinkErrors.h"

#include <limits>

namespace {

// Buffer capacities are signed 32-bit; a larger request cannot be honoured.
int32_t CheckedCapacity(uint32_t ACapacity) {
    if (ACapacity > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        SerialLinkError(ekBufferSizeInvalid, ACapacity);
    return static_cast<int32_t>(ACapacity);
}

} // namespace

TModbusTransaction::TModbusTransaction(uint32_t BufCapacity)
    : FQueryBuffer(CheckedCapacity(BufCapacity)), FReplyBuffer(CheckedCapacity(BufCapacity)) {}
