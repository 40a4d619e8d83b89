#include "GatewayRequests.h"

namespace {

constexpr uint8_t ReadHoldingRegisters = 3;
constexpr uint8_t IllegalFunction = 1;
constexpr uint8_t IllegalDataAddress = 2;
constexpr uint8_t IllegalDataValue = 3;
constexpr uint16_t MaxReadRegisters = 125;

} // namespace

TGatewayAnswer AnswerRequest(uint8_t pFunction, uint16_t pAddress, uint16_t pCount,
                             const TFaultSettings& pFaults, const TRegisterSource& pSource) {
    TGatewayAnswer answer;
    if (pFunction != ReadHoldingRegisters) {
        answer.FException = IllegalFunction;
        return answer;
    }
    for (const auto& [meter, code] : pFaults.FMeterExceptions) {
        const uint32_t first = 1000u * static_cast<uint32_t>(meter);
        if (pCount > 0 && pAddress < first + 1000 && uint32_t{pAddress} + pCount > first) {
            answer.FException = code;
            return answer;
        }
    }
    if (pCount < 1 || pCount > MaxReadRegisters)
        answer.FException = IllegalDataValue;
    else if (!pSource(pAddress, pCount, answer.FValues))
        answer.FException = IllegalDataAddress;
    if (answer.FException != 0)
        answer.FValues.clear();
    return answer;
}
