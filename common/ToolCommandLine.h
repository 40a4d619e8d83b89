// The command line of a tool, read with CLI11 the same way in every tool: --help and
// --version print on the standard output and end the program with status 0; a wrong
// command line goes to pUsageError with CLI11's reason, which says it on the error output
// and gives the exit status (2).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

// The exit status when the program must end now, else nothing: go on.
inline std::optional<int>
ParseToolCommandLine(CLI::App& pApp, int argc, char** argv,
                     const std::function<int(const std::string&)>& pUsageError) {
    try {
        pApp.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(pApp.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::printf("%s\n", e.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        return pUsageError(e.what());
    }
    return std::nullopt;
}
