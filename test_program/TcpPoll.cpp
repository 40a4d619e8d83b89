/*
 * Reads a range of holding registers over Modbus TCP in blocks and gives all of them or none.
 * SetupPollClient prepares the client once; each PollRegistersTCP then checks the connection,
 * opens it if needed, reads, and closes it unless it is to stay open. The caller keeps pFirstTime
 * between polls, which tells a first connection from a lost one.
 */
#include "TcpPoll.h"

#include <algorithm>
#include <exception>

std::string ExceptionCodeText(uint8_t pCode) {
    switch (pCode) {
    case 1:
        return "Comando Illegale";
    case 2:
        return "Indirizzo Illegale";
    case 3:
        return "Valore Illegale";
    case 4:
        return "Fallimento del Server";
    case 5:
        return "Acknowledge";
    case 6:
        return "Server Occupato";
    case 7:
        return "Acknowledge negativo";
    case 8:
        return "Errore di Parità";
    case 10:
        return "Percorso di comunicazione Gateway non disponibile";
    case 11:
        return "Nessuna risposta dal gateway";
    default:
        return "Sconosciuta";
    }
}

void SetupPollClient(TModbusTcpClient& pClient) {
    pClient.SetConnectTimeout(0);
    pClient.SetIPVersion(ivIPv4);
    pClient.SetPort(5020);
    pClient.SetAutoConnect(false);
    pClient.SetBaseRegister(0);
    pClient.SetUnitID(0);
    pClient.SetReadTimeout(100);
}

TTcpPollOutcome PollRegistersTCP(TModbusTcpClient& pClient, uint16_t pBaseAddress, uint16_t pCount,
                                 bool pLeaveOpen, bool& pFirstTime) {
    TTcpPollOutcome outcome;
    pClient.SetReadTimeout(100);
    try {
        bool connected = false;
        // A failing check counts as not connected, so it leads to a reconnect or the
        // lost-connection text instead of ending in the outer handler.
        try {
            connected = pClient.Connected();
        } catch (const std::exception&) {
            connected = false;
        }
        if (!pFirstTime && pLeaveOpen && !connected) {
            outcome.FContinue = false;
            outcome.FPanelText = ConnectionLostText;
            return outcome;
        }
        // Cleared before Connect, so a refused first attempt counts too: with pLeaveOpen the next
        // poll reports the connection as lost without trying again.
        pFirstTime = false;
        if (!connected)
            pClient.Connect();
        try {
            uint16_t remaining = pCount;
            uint16_t address = pBaseAddress;
            outcome.FRegisters.reserve(pCount);
            std::vector<uint16_t> block(MaxRegistersPerRequest);
            // 300 registers go out as 124, 124 and 52. A count of 0 sends no request and is
            // complete at once.
            while (remaining > 0) {
                const uint16_t size = std::min(remaining, MaxRegistersPerRequest);
                if (!pClient.ReadHoldingRegisters(address, size, std::span(block.data(), size)))
                    break;
                outcome.FRegisters.insert(outcome.FRegisters.end(), block.begin(),
                                          block.begin() + size);
                address = static_cast<uint16_t>(address + size);
                remaining = static_cast<uint16_t>(remaining - size);
            }
            outcome.FComplete = remaining == 0;
        } catch (...) {
            if (!pLeaveOpen)
                pClient.Disconnect();
            // Standard exceptions end in the outer handler and stop polling; other types pass on
            // to the caller.
            throw;
        }
        if (!pLeaveOpen)
            pClient.Disconnect();
    } catch (const std::exception&) {
        outcome.FContinue = false;
        // Disconnect can throw after a full read has set this flag, so it is reset here.
        outcome.FComplete = false;
    }
    // Blocks read before a failure are dropped, so callers never see part of the range.
    if (!outcome.FComplete)
        outcome.FRegisters.clear();
    return outcome;
}
