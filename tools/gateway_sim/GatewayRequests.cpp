/*
 * Decides the reply to one read request by checks in a fixed order, where the first that fails
 * sets the exception code. Registers come from the caller's source, asked only once function,
 * injected faults and count have passed.
 */
#include "tools/gateway_sim/GatewayRequests.h"

#include "common/ModbusProtocol.h"

uint8_t InjectedMeterException(const TFaultSettings& pFaults, uint16_t pAddress, uint16_t pCount) {
    for (const auto& [meter, code] : pFaults.FMeterExceptions) {
        const uint32_t first = 1000u * static_cast<uint32_t>(meter);
        // Overlap of two half-open ranges: 10 registers from 995 end before 1005, which is above
        // 1000, so meter 1's code is returned.
        if (pCount > 0 && pAddress < first + 1000 && uint32_t{pAddress} + pCount > first)
            return code;
    }
    return 0;
}

TGatewayAnswer AnswerRequest(uint8_t pFunction, uint16_t pAddress, uint16_t pCount,
                             const TFaultSettings& pFaults, const TRegisterSource& pSource) {
    TGatewayAnswer answer;
    if (pFunction != Cmd_ReadHoldingRegisters) {
        answer.FException = Exc_IllegalFunction;
        return answer;
    }
    answer.FException = InjectedMeterException(pFaults, pAddress, pCount);
    if (answer.FException != 0)
        return answer;
    if (pCount < 1 || pCount > MaxRegCountToRead)
        answer.FException = Exc_IllegalDataValue;
    else if (!pSource(pAddress, pCount, answer.FValues))
        answer.FException = Exc_IllegalDataAddress;
    if (answer.FException != 0)
        answer.FValues.clear();
    return answer;
}
