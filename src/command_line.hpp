#pragma once

#include <string>

namespace nkp {

// What the command line asks for: run the service with a configuration (-c FILE), check the
// configuration and exit (--check -c FILE, for ExecStartPre= or before a restart), or print
// the version or the usage.
struct command_line {
    enum class mode { run, check, version, help };

    // Throws the usage error of a bad command line.
    command_line(int _argc, char** _argv);

    static std::string usage(const std::string& _program);

    mode chosen = mode::run;
    // For run and check.
    std::string config_file;
};

} // namespace nkp
