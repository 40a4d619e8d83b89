/*
 * Decides how a simulated gateway answers a register request: with an exception code or with the
 * values from pSource. AnswerRequest checks the function first, then the injected faults, then the
 * count, and asks the source last.
 */
#include "GatewayRequests.h"

namespace {

constexpr uint8_t ReadHoldingRegisters = 3;
constexpr uint8_t IllegalFunction = 1;
constexpr uint8_t IllegalDataAddress = 2;
constexpr uint8_t IllegalDataValue = 3;
constexpr uint16_t MaxReadRegisters = 125;

} // namespace

uint8_t InjectedMeterException(const TFaultSettings& pFaults, uint16_t pAddress, uint16_t pCount) {
    for (const auto& [meter, code] : pFaults.FMeterExceptions) {
        // Meter 2 covers registers 2000 to 2999, so a read of 10 from 1995 touches it. The sums
        // are 32-bit, so they don't wrap at 65536. The first matching entry wins.
        const uint32_t first = 1000u * static_cast<uint32_t>(meter);
        if (pCount > 0 && pAddress < first + 1000 && uint32_t{pAddress} + pCount > first)
            return code;
    }
    return 0;
}

TGatewayAnswer AnswerRequest(uint8_t pFunction, uint16_t pAddress, uint16_t pCount,
                             const TFaultSettings& pFaults, const TRegisterSource& pSource) {
    TGatewayAnswer answer;
    if (pFunction != ReadHoldingRegisters) {
        answer.FException = IllegalFunction;
        return answer;
    }
    // Comes before the count check: a read of 200 registers that touches a faulty meter gets the
    // injected code.
    answer.FException = InjectedMeterException(pFaults, pAddress, pCount);
    if (answer.FException != 0)
        return answer;
    if (pCount < 1 || pCount > MaxReadRegisters)
        answer.FException = IllegalDataValue;
    else if (!pSource(pAddress, pCount, answer.FValues))
        answer.FException = IllegalDataAddress;
    // Values the source stored before refusing are dropped, so an exception never carries data.
    if (answer.FException != 0)
        answer.FValues.clear();
    return answer;
}
