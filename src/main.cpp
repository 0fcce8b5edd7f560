#include "application.hpp"
#include "command_line.hpp"
#include "config.hpp"

#include "core/core.hpp"
#include "core/logger.hpp"
#include "core/pid_file.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace {

// Beyond Redis's timeout, for the release after the drain.
constexpr std::chrono::milliseconds RELEASE_LIMIT{500};

} // namespace

int main(int argc, char** argv) {
    using namespace nkp::libs::core;
    // One heap for every thread. With an arena of its own, ZeroMQ's I/O thread allocates each
    // message that the loop frees: after an intake of 100,000 enters that arena held about
    // 28 MB of freed memory (a third of the service's growth) that it never gave back.
    mallopt(M_ARENA_MAX, 1);

    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "brimwatch";
    logger log("brimwatch", "main");
    int status = EXIT_SUCCESS;
    log.execute([&] {
        try {
            const nkp::command_line command(argc, argv);
            switch (command.chosen) {
            case nkp::command_line::mode::help:
                std::cout << nkp::command_line::usage(program);
                return;
            case nkp::command_line::mode::version:
                std::cout << "brimwatch " << BRIMWATCH_VERSION << std::endl;
                return;
            case nkp::command_line::mode::check: {
                std::ifstream checked(command.config_file);
                const nkp::config configuration(checked);
                std::cout << command.config_file << ": valid" << std::endl;
                return;
            }
            case nkp::command_line::mode::run:
                break;
            }
            std::ifstream config_stream(command.config_file);
            const nkp::config configuration(config_stream);
            log.connect(configuration.system.debug_port);
            log.set_debug(configuration.system.local_debug);
            const auto runtime = core::create(log);
            const auto main_loop = runtime->create_events_loop("main loop");
            write_pid(configuration.system.pidfile);
            const auto signals = main_loop->stop_on_signals();
            // Keeps the loop running until a termination signal stops it.
            const auto work = main_loop->create_work();
            const nkp::systemd_notifier notifier(*main_loop);
            nkp::application service(*main_loop, configuration, log, notifier);
            main_loop->run_catch_exceptions(CORE_SOURCE_LOCATION);
            notifier.stopping();
            // What was written is drained and the lease goes back, so that a standby takes
            // over without waiting for it to expire; a Redis that does not answer holds the
            // stop back no longer than its timeout (each command's deadline) and the release.
            if (service.step_down([&] { main_loop->stop(); })) {
                main_loop->run_again_for(configuration.redis.timeout + RELEASE_LIMIT);
            }
            log.info("exit").location(CORE_SOURCE_LOCATION);
        } catch (...) {
            // Logged at error level, the reason reaches standard error too: whoever started
            // the service learns why it did not start.
            status = EXIT_FAILURE;
            throw;
        }
    });
    return status;
}
