#include "common/DataFiles.h"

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
    // Anything of that name in the current directory is the one meant: one that cannot
    // be read (a folder, a file without permission) must fail with its name, never give
    // way silently to the shipped copy.
    if (pCurrentDirFirst && fs::exists(fs::symlink_status(pFileName, error)))
        return pFileName;
    const std::string dir = ProgramDir();
    if (!dir.empty())
        for (const fs::path& candidate :
             {fs::path(dir) / pFileName, fs::path(dir) / ".." / "share" / "rovan" / pFileName})
            if (fs::is_regular_file(candidate, error))
                return candidate.lexically_normal().string();
    return pFileName;
}
