/*
 * Scans the arguments for --help, --version and --check. The first --help or --version decides at
 * once, and --check only sets the mode. Everything else, with a null end as argv has, goes to the
 * shared reader of the configuration file name.
 */
#include "command_line.hpp"

#include "core/get_config_file_name.hpp"

#include <vector>

namespace nkp {

command_line::command_line(int _argc, char** _argv) {
    // The long options are taken out; what is left is read as the service always read it.
    std::vector<char*> rest;
    // Index 0, the program name, is never taken for an option.
    for (int i = 0; i < _argc; ++i) {
        const std::string argument = _argv[i] != nullptr ? _argv[i] : "";
        // Returns before config_file is read, so it stays empty for help and version.
        if (i > 0 && argument == "--help") {
            chosen = mode::help;
            return;
        }
        if (i > 0 && argument == "--version") {
            chosen = mode::version;
            return;
        }
        // Removed and not stopped at, so "--check -c f" and "-c f --check" leave the same
        // arguments.
        if (i > 0 && argument == "--check") {
            chosen = mode::check;
            continue;
        }
        rest.push_back(_argv[i]);
    }
    // The null end is not counted: three kept arguments give a count of 3.
    rest.push_back(nullptr);
    config_file = libs::core::get_config_file_name(static_cast<int>(rest.size()) - 1, rest.data());
}

std::string command_line::usage(const std::string& _program) {
    return "Usage: " + _program +
           " -c config_file\n"
           "  -c config_file   run the service with this configuration\n"
           "  --check          with -c: check the configuration, then exit (0: valid, 1: the "
           "problems on standard error)\n"
           "  --version        print the version\n"
           "  --help           print this text\n";
}

} // namespace nkp
