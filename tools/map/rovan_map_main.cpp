// rovan-map: prints a register map file as the test program's grid lays it out,
// so a technician can check a map before taking it to a gateway.
#include "Commons.h"
#include "RegisterMap.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int Usage() {
    std::fprintf(stderr, "usage: rovan-map FILE [--mkmb] [--float32] [--meter 1-5]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string fileName;
    EMapType mapType = mpNormal;
    bool float32 = false;
    int meter = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mkmb") == 0) {
            mapType = mpMKMB;
        } else if (std::strcmp(argv[i], "--float32") == 0) {
            float32 = true;
        } else if (std::strcmp(argv[i], "--meter") == 0 && i + 1 < argc) {
            int32_t value = 0;
            if (!TryReadInteger(argv[++i], value) || value < 1 || value > 5)
                return Usage();
            meter = value;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("rovan-map %s\n", GetVersionStr("").c_str());
            return 0;
        } else if (argv[i][0] != '-' && fileName.empty()) {
            fileName = argv[i];
        } else {
            return Usage();
        }
    }
    if (fileName.empty())
        return Usage();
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
    std::printf("%-9s %-8s %-18s %s\n", "Indirizzo", "Tipo", "OBIS", "Descrizione");
    for (const auto& reg : map.FRegs)
        std::printf("%-9s %-8s %-18s %s\n", reg.regAddress.c_str(),
                    DataTypeName(reg.regType, float32).c_str(), reg.obis.c_str(), reg.desc.c_str());
    std::printf("%d registers from %u\n", map.FMBRegCount, BaseAddress(float32, meter - 1));
    return 0;
}
