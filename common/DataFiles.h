// Where the tools find the files shipped beside them.
#pragma once

#include <string>

// The folder of the running program ("" when it cannot be told).
std::string ProgramDir();

// A shipped file: in the current directory first when pCurrentDirFirst (as the test
// program looks for its maps; anything of that name there counts, readable or not), then beside the
// program (build tree) and in
// ../share/rovan (install tree). Not found: the bare name, so that opening it fails
// with a message that names the file.
std::string FindDataFile(const std::string& pFileName, bool pCurrentDirFirst);
