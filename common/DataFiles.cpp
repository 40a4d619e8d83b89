#include "DataFiles.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

std::string ProgramDir() {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string() : exe.parent_path().string();
}

std::string FindDataFile(const std::string& pFileName, bool pCurrentDirFirst) {
    std::error_code error;
    if (pCurrentDirFirst && fs::is_regular_file(pFileName, error))
        return pFileName;
    const std::string dir = ProgramDir();
    if (!dir.empty())
        for (const fs::path& candidate :
             {fs::path(dir) / pFileName, fs::path(dir) / ".." / "share" / "rovan" / pFileName})
            if (fs::is_regular_file(candidate, error))
                return candidate.lexically_normal().string();
    return pFileName;
}
