// Arbitrary bytes as a downloaded settings file: loaded, read into the window's fields,
// stored back and saved. Lines the program does not know must come back unchanged.
#include "gateway/settings/GatewaySettings.h"
#include "gateway/settings/SettingsFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t pSize) {
    const std::string_view bytes(reinterpret_cast<const char*>(pData), pSize);
    TSettingsFile file;
    std::string error;
    if (!file.LoadFromBytes(bytes, error))
        return 0;
    // A save of an unedited file gives back lines that load to the same lines.
    std::string saved;
    if (file.SaveToBytes(saved, error)) {
        TSettingsFile again;
        if (!again.LoadFromBytes(saved, error) || again.Lines() != file.Lines() ||
            again.Encoding() != file.Encoding())
            std::abort();
    }
    std::string message;
    CheckConfigVersion(file, message);
    TGatewayFields fields;
    ReadGatewayFields(file, fields);
    if (StoreGatewayFields(fields, file, error)) {
        // Every known key now holds what the fields gave; read back, the fields agree.
        TGatewayFields back;
        ReadGatewayFields(file, back);
        if (back.SlaveId.empty() || back.IdleTimeout.empty() ||
            back.ParityIndex != fields.ParityIndex ||
            back.BytesSequenceIndex != fields.BytesSequenceIndex)
            std::abort();
    }
    std::string out;
    file.SaveToBytes(out, error);
    return 0;
}
