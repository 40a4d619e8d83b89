// The command line of a tool, read with CLI11 the same way in every tool: --help and
// --version print on the standard output and end the program with status 0; a wrong
// command line goes to pUsageError with CLI11's reason, which says it on the error output
// and gives the exit status (2).
#pragma once

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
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

// Runs a tool's main: an exception nothing inside caught (no memory left, a library's own)
// ends the program with its reason on the error output and status 1, not with an abort.
// A file size limit (ulimit -f) makes a write fail with EFBIG, which the writers handle as
// a full disk, instead of killing the program in the middle of a row.
inline int RunToolMain(const char* pProgram, const std::function<int()>& pMain) noexcept {
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        return pMain();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", pProgram, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: an unexpected error ended the program\n", pProgram);
    }
    return 1;
}
