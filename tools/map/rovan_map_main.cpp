// rovan-map: prints a register map file as the test program's grid lays it out,
// so a technician can check a map before taking it to a gateway.
#include "common/Commons.h"
#include "common/ToolCommandLine.h"
#include "gateway/registers/RegisterMap.h"
#include "tools/poll/PollOutput.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

namespace {

int MapMain(int argc, char** argv) {
    std::string fileName;
    bool mkmb = false;
    bool float32 = false;
    int meter = 1;
    CLI::App app{"rovan-map: a register map file as the test program's grid lays it out.",
                 "rovan-map"};
    // Read from the program file only when asked: it costs a read of the whole file.
    app.set_version_flag("--version", [] { return std::string("rovan-map ") + GetVersionStr(""); });
    app.footer("exit status: 0 when the map was read, 1 when it cannot be, 2 for a wrong "
               "command line.\n");
    app.add_option("FILE", fileName, "the map file")->required();
    app.add_flag("--mkmb", mkmb, "the MKMB 3-e-3 map");
    app.add_flag("--float32", float32, "the 32-bit floating point copy of the block");
    app.add_option("--meter", meter, "meter 1-5")->check(CLI::Range(1, 5))->capture_default_str();
    const auto usageError = [](const std::string& pMessage) {
        std::fprintf(stderr,
                     "rovan-map: %s\nusage: rovan-map FILE [--mkmb] [--float32] [--meter 1-5]\n",
                     pMessage.c_str());
        return 2;
    };
    if (const auto exitStatus = ParseToolCommandLine(app, argc, argv, usageError))
        return *exitStatus;
    const EMapType mapType = mkmb ? mpMKMB : mpNormal;
    // MKMB maps have no 32-bit floating point copy.
    if (mapType == mpMKMB)
        float32 = false;

    TRegisterMap map;
    std::string error;
    switch (LoadRegisterMapFile(fileName, mapType, BaseAddress(float32, meter - 1), float32, map,
                                error)) {
    case TMapLoadResult::mlUnreadable:
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    case TMapLoadResult::mlInvalid:
        std::fprintf(stderr, "%s: %s\n", fileName.c_str(), std::string(InvalidMapMessage).c_str());
        return 1;
    case TMapLoadResult::mlLoaded:
        break;
    }
    // Columns padded by the width a terminal gives each text, so that a description or
    // an OBIS code with letters such as "ß" or "ª" does not shift the columns after it.
    std::string text;
    auto line = [&](const std::string& pAddress, const std::string& pType, const std::string& pObis,
                    const std::string& pDesc) {
        AppendPadded(text, pAddress, 9);
        text += ' ';
        AppendPadded(text, pType, 8);
        text += ' ';
        AppendPadded(text, pObis, 18);
        text += ' ';
        text += pDesc;
        text += '\n';
    };
    line("Indirizzo", "Tipo", "OBIS", "Descrizione");
    for (const auto& reg : map.FRegs)
        line(reg.regAddress, DataTypeName(reg.regType, float32), reg.obis, reg.desc);
    text += std::to_string(map.FMBRegCount) + " registers from " +
            std::to_string(BaseAddress(float32, meter - 1)) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return RunToolMain("rovan-map", [&] { return MapMain(argc, argv); });
}
