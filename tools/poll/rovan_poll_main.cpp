// rovan-poll: the test program's poll without its window, for scripts. Reads the map of
// one meter from the gateway, over Modbus TCP or serial Modbus RTU, with the very same map
// reader, transports and decode pass as Test_ROVAN, and prints the grid as a table, CSV
// or JSON. A failed poll prints the window's Italian text on the error output and ends
// with exit status 1.
#include "Commons.h"
#include "DataFiles.h"
#include "GatewayPoll.h"
#include "GatewayTexts.h"
#include "PollOutput.h"
#include "RegisterMap.h"
#include "ValueDecode.h"

#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

int Usage(const char* pMessage = nullptr) {
    if (pMessage)
        std::fprintf(stderr, "rovan-poll: %s\n", pMessage);
    std::fputs("usage: rovan-poll [options]\n"
               "over Modbus TCP (the default):\n"
               "  --host ADDRESS      gateway address (192.168.1.50)\n"
               "  --port PORT         Modbus TCP port (502)\n"
               "  --leave-open        keep the connection open between polls\n"
               "  --timeout MS        reply time-out (15000)\n"
               "over serial Modbus RTU:\n"
               "  --serial-port PATH  serial port, as /dev/ttyUSB0: polls over it\n"
               "  --baud RATE         9600, 19200, 38400, 57600 or 115200 (115200)\n"
               "  --parity P          none, even or odd (none)\n"
               "  --slave N           the gateway's slave address, 0-255 (1)\n"
               "what and how:\n"
               "  --meter N           meter 1-5 (1)\n"
               "  --float32           the 32-bit floating point copy of the block\n"
               "  --mkmb              the MKMB 3-e-3 map (byte sequence 0 - 1 - 2 - 3)\n"
               "  --sequence S        byte sequence 0-3 or its digits, as 1-0-3-2 (0)\n"
               "  --interval SECONDS  between polls, 0-86400 (2)\n"
               "  --count N           polls, 0 for no end (1)\n"
               "  --format F          table, csv or json (table)\n"
               "  --decimal-point C   decimal separator (the locale's)\n"
               "  --map FILE          map file (map.cfg or mkmbmap.cfg, looked for as\n"
               "                      Test_ROVAN looks for it)\n",
               stderr);
    return 2;
}

bool ReadSequence(std::string_view pText, EByteSequence& pSequence) {
    int32_t index = 0;
    if (TryReadInteger(pText, index) && index >= 0 && index <= 3) {
        pSequence = static_cast<EByteSequence>(index);
        return true;
    }
    std::string digits;
    for (char c : pText)
        if (c != ' ' && c != '-')
            digits += c;
    for (int i = 0; i < 4; ++i) {
        std::string name;
        for (const char* c = ByteSequenceNames[i]; *c; ++c)
            if (*c != ' ' && *c != '-')
                name += *c;
        if (digits == name) {
            pSequence = static_cast<EByteSequence>(i);
            return true;
        }
    }
    return false;
}

bool ReadRate(std::string_view pText, TBaudRate& pRate) {
    for (const auto& [text, rate] : SerialPollRates)
        if (pText == text) {
            pRate = rate;
            return true;
        }
    return false;
}

bool ReadParity(std::string_view pText, TParityScheme& pParity) {
    for (const auto& [text, parity] : SerialPollParities) {
        std::string lower = text;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (pText == lower || pText == text) {
            pParity = parity;
            return true;
        }
    }
    return false;
}

// The separator of the user's regional settings, as the window takes it from its locale.
std::string LocaleDecimalPoint() {
    std::string point = ".";
    if (std::setlocale(LC_NUMERIC, "")) {
        if (const char* p = std::localeconv()->decimal_point; p && *p)
            point = p;
    }
    // The number formatting underneath expects the C locale's point.
    std::setlocale(LC_NUMERIC, "C");
    return point;
}

std::string LocalTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    std::string host = "192.168.1.50";
    uint16_t port = 502;
    int meter = 1;
    bool float32 = false;
    EMapType mapType = mpNormal;
    EByteSequence sequence = BS_1_0_3_2;
    int interval = 2;
    int count = 1;
    TOutputFormat format = ofTable;
    bool leaveOpen = false;
    uint32_t timeout = 15000;
    std::string decimalPoint;
    bool decimalPointSet = false;
    std::string mapFile;
    std::string serialPort;
    TBaudRate rate = br115200;
    TParityScheme parity = psNone;
    uint8_t slaveAddress = 1;

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        int32_t n = 0;
        auto number = [&](int32_t pMin, int32_t pMax) {
            return hasValue && TryReadInteger(argv[++i], n) && n >= pMin && n <= pMax;
        };
        if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        } else if (arg == "--host" && hasValue) {
            host = argv[++i];
        } else if (arg == "--port" && number(1, 65535)) {
            port = static_cast<uint16_t>(n);
        } else if (arg == "--meter" && number(1, 5)) {
            meter = n;
        } else if (arg == "--float32") {
            float32 = true;
        } else if (arg == "--mkmb") {
            mapType = mpMKMB;
        } else if (arg == "--sequence" && hasValue) {
            if (!ReadSequence(argv[++i], sequence))
                return Usage("unknown byte sequence");
        } else if (arg == "--interval" && number(0, 86400)) {
            interval = n;
        } else if (arg == "--count" && number(0, INT32_MAX)) {
            count = n;
        } else if (arg == "--format" && hasValue) {
            const std::string_view value = argv[++i];
            if (value == "table")
                format = ofTable;
            else if (value == "csv")
                format = ofCSV;
            else if (value == "json")
                format = ofJSON;
            else
                return Usage("the format is table, csv or json");
        } else if (arg == "--leave-open") {
            leaveOpen = true;
        } else if (arg == "--timeout" && number(1, 3600000)) {
            timeout = static_cast<uint32_t>(n);
        } else if (arg == "--decimal-point" && hasValue) {
            decimalPoint = argv[++i];
            decimalPointSet = true;
        } else if (arg == "--serial-port" && hasValue) {
            serialPort = argv[++i];
        } else if (arg == "--baud" && hasValue) {
            if (!ReadRate(argv[++i], rate))
                return Usage("the rate is 9600, 19200, 38400, 57600 or 115200");
        } else if (arg == "--parity" && hasValue) {
            if (!ReadParity(argv[++i], parity))
                return Usage("the parity is none, even or odd");
        } else if (arg == "--slave" && number(0, 255)) {
            slaveAddress = static_cast<uint8_t>(n);
        } else if (arg == "--map" && hasValue) {
            mapFile = argv[++i];
        } else {
            return Usage(("unknown or incomplete option " + std::string(arg)).c_str());
        }
    }
    const std::string localePoint = LocaleDecimalPoint();
    if (!decimalPointSet)
        decimalPoint = localePoint;
    // The MKMB map has no 32-bit floating point copy and always uses 0 - 1 - 2 - 3.
    if (mapType == mpMKMB) {
        float32 = false;
        sequence = BS_0_1_2_3;
    }

    const uint32_t base = BaseAddress(float32, meter - 1);
    if (mapFile.empty())
        mapFile = FindDataFile(MapFileName(mapType), true);
    TRegisterMap map;
    std::string error;
    switch (LoadRegisterMapFile(mapFile, mapType, base, float32, map, error)) {
    case TMapLoadResult::mlLoaded:
        break;
    case TMapLoadResult::mlInvalid:
        std::fprintf(stderr, "%s: %s\n", mapFile.c_str(), std::string(InvalidMapMessage).c_str());
        return 1;
    case TMapLoadResult::mlUnreadable:
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    std::unique_ptr<TPollTransport> transport;
    if (serialPort.empty())
        transport = std::make_unique<TTcpPollTransport>(host, port, leaveOpen, timeout);
    else
        transport = std::make_unique<TSerialPollTransport>(serialPort, rate, parity, slaveAddress);

    std::vector<std::string> regData, regRawData;
    for (int poll = 1; count == 0 || poll <= count; ++poll) {
        if (poll > 1 && interval > 0)
            std::this_thread::sleep_for(std::chrono::seconds(interval));
        TPollInfo info;
        info.FPoll = poll;
        info.FTime = LocalTimeText();
        info.FMeter = meter;
        info.FBaseAddress = base;
        info.FByteSequence = ByteSequenceNames[sequence];
        const TPollResult result = transport->Poll(static_cast<uint16_t>(base),
                                                   static_cast<uint16_t>(map.FMBRegCount & 0xFFFF));
        if (!result.FComplete) {
            std::fprintf(stderr, "%s\n", result.ErrorText().c_str());
            return 1;
        }
        DecodeRegisters(map.FRegs, result.FRegisters, static_cast<uint16_t>(base), sequence,
                        float32, decimalPoint, regData, regRawData, result.FAvailabilityRule);
        const auto rows = GridRows(map.FRegs, regData, regRawData, float32);
        std::string text;
        switch (format) {
        case ofTable:
            text = (poll > 1 ? "\n" : "") + FormatTable(info, rows);
            break;
        case ofCSV:
            text = FormatCSV(info, rows, poll == 1);
            break;
        case ofJSON:
            text = FormatJSON(info, rows);
            break;
        }
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    return 0;
}
