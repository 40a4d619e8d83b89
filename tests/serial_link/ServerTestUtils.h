// A register image behind a TModbusServer: what tests' servers read and write.
#pragma once

#include "tests/serial_link/SerialLineTestUtils.h"

#include <vector>

// Every table has 65536 items; the first Limit of each exist. Writing the register
// value RefusedValue is refused as an illegal value.
struct TRegisterImage {
    static constexpr uint16_t RefusedValue = 0xBAD0;

    // Each table covers the full 16-bit address range, so the handlers can index with any address
    // without a bounds check, whatever Limit is.
    std::vector<bool> Coils = std::vector<bool>(0x10000);
    std::vector<bool> DiscreteInputs = std::vector<bool>(0x10000);
    std::vector<uint16_t> HoldingRegisters = std::vector<uint16_t>(0x10000);
    std::vector<uint16_t> InputRegisters = std::vector<uint16_t>(0x10000);
    // This is wider than an address because 0x10000, meaning that every address exists, does not
    // fit in 16 bits.
    uint32_t Limit = 0x10000;
    int Exceptions = 0; // OnCommandHandlerException calls

    // The handlers capture a pointer to this image, so it must stay where it is for as long as the
    // server may call them. A copy of the image would not be the one the server uses.
    void Attach(TModbusServer& AServer) {
        // Functions 1 to 6, 15 and 16 are accepted. Others, such as 8, are turned down.
        AServer.OnAcceptCommand = [](TModbusServer*, uint8_t ACommand, bool& AAccept) {
            AAccept = (ACommand >= 1 && ACommand <= 6) || ACommand == 15 || ACommand == 16;
        };
        // One check serves all four read tables. It looks Limit up on each call, so a limit set
        // after Attach still takes effect.
        auto exists = [this](TModbusServer*, uint16_t AAddr, bool& AAllow) {
            AAllow = AAddr < Limit;
        };
        AServer.OnCanReadCoil = exists;
        AServer.OnCanReadDiscreteInput = exists;
        AServer.OnCanReadHoldingRegister = exists;
        AServer.OnCanReadInputRegister = exists;
        AServer.OnCanWriteCoil = [this](TModbusServer*, uint16_t AAddr, bool,
                                        TItemWriteStatus& AStatus) {
            AStatus = AAddr < Limit ? iwsAllowWrite : iwsIllegalAddress;
        };
        AServer.OnCanWriteHoldingRegister = [this](TModbusServer*, uint16_t AAddr, uint16_t AValue,
                                                   TItemWriteStatus& AStatus) {
            // The address is judged before the value: with a limit of 100, writing 0xBAD0 to
            // register 100 is an illegal address, while writing it to register 99 is an illegal
            // value.
            AStatus = AAddr >= Limit           ? iwsIllegalAddress
                      : AValue == RefusedValue ? iwsIllegalValue
                                               : iwsAllowWrite;
        };
        // The get and set handlers do not look at Limit. Refusing an address is left to the OnCan
        // handlers above.
        AServer.OnGetCoilValue = [this](TModbusServer*, uint16_t AAddr, bool& AValue) {
            AValue = Coils[AAddr];
        };
        AServer.OnGetDiscreteInputValue = [this](TModbusServer*, uint16_t AAddr, bool& AValue) {
            AValue = DiscreteInputs[AAddr];
        };
        AServer.OnGetHoldingRegisterValue = [this](TModbusServer*, uint16_t AAddr,
                                                   uint16_t& AValue) {
            AValue = HoldingRegisters[AAddr];
        };
        AServer.OnGetInputRegisterValue = [this](TModbusServer*, uint16_t AAddr, uint16_t& AValue) {
            AValue = InputRegisters[AAddr];
        };
        AServer.OnSetCoilValue = [this](TModbusServer*, uint16_t AAddr, bool AValue) {
            Coils[AAddr] = AValue;
        };
        AServer.OnSetHoldingRegisterValue = [this](TModbusServer*, uint16_t AAddr,
                                                   uint16_t AValue) {
            HoldingRegisters[AAddr] = AValue;
        };
        AServer.OnCommandHandlerException = [this](TModbusServer*, uint8_t, TServerException,
                                                   uint8_t) { ++Exceptions; };
    }
};

// A connection in server mode on a pty, open, parity none as a pty keeps it.
inline void OpenServerConnection(TModbusConnection& AConnection, const std::string& APort,
                                 TTransmissionMode AMode = tmRTU) {
    // The settings are complete before Open, which comes last. The function does not wait for the
    // worker, so a test that sends at once should first wait until the worker is idle.
    AConnection.SetConnectionMode(cmServer);
    AConnection.SetTransmissionMode(AMode);
    AConnection.SetBaudRate(br115200);
    AConnection.SetParity(psNone);
    AConnection.SetPort(APort);
    AConnection.Open();
}
