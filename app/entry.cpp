// The entry point: arguments in, one command run, exit status out.
#include "app/entry.hpp"

#include <exception>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/help_text.hpp"
#include "app/install_engine.hpp"
#include "app/interrupt_signals.hpp"
#include "app/option_table.hpp"
#include "app/process_setup.hpp"
#include "tree/layout.hpp"

namespace tessary::install {
namespace {

// Commands for which a missing package is a usage error; update and list run without one, and
// run_command passes them none.
bool needs_package(command c) {
    return c == command::install || c == command::uninstall || c == command::upgrade || c == command::plan;
}

int run_command(install_engine& engine, command c, const std::string& package) {
    switch (c) {
        case command::install: return engine.install(package);
        case command::uninstall: return engine.uninstall(package);
        case command::upgrade: return engine.upgrade(package);
        case command::plan: return engine.plan(package);
        case command::update: return engine.update();
        case command::list: return engine.list();
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a command
    // added to the enum needs its own case or ends here with status 1.
    return exit_failure;
}

}  // namespace

int run_installer(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    const std::string_view argv0 = (argc >= 1 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "";
    if (argc <= 1 || argv == nullptr || argv[1] == nullptr) {
        err << usage_text(argv0) << std::flush;
        return exit_usage;
    }

    std::vector<std::string_view> arguments;
    // Stops at a null pointer even when argc promises more. The views borrow the characters of
    // argv.
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);

    std::string error;
    const program_options parsed = argvine::parse(&error, "--", arguments, program_option_set());
    if (!error.empty()) {
        err << error << std::endl;
        return exit_usage;
    }
    // Help is answered before the package check, so "install --help" gives the listing and status
    // 0, not the usage text and status 2.
    if (parsed.has_value<argvine::details::help_tag>()) {
        out << help_listing(argv0, parsed) << std::flush;
        return exit_success;
    }

    const command cmd = parsed.value<cmd_tag>();
    std::string package;
    if (parsed.has_value<package_tag>()) {
        package = parsed.value<package_tag>();
    } else if (needs_package(cmd)) {
        err << usage_text(argv0) << std::flush;
        return exit_usage;
    }

    global_options options = make_global_options(parsed);
    // Read before options is moved into the engine. Only vstatic decides: absent or
    // --vstatic=false both select the shared variant.
    const std::string variant(is_set(options.vstatic) ? static_variant : shared_variant);

    try {
        // Checked before the engine exists, since its constructor already creates and locks the
        // tree. --installed with --available=false passes.
        if (is_set(options.installed) && is_set(options.available)) {
            err << "--installed and --available are mutually exclusive" << std::endl;
            return exit_usage;
        }
        const std::filesystem::path root = detect_root();
        install_engine engine(root, variant, std::move(options));
        return run_command(engine, cmd, package);
    } catch (const std::exception& e) {
        err << e.what() << std::endl;
        return exit_failure;
    }
}

int run_program(int argc, char** argv) {
    // Comes first because on POSIX a thread started earlier would not inherit the blocked signals.
    route_interruptions();
    prepare_console();
    const std::vector<std::string> arguments = utf8_arguments(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& a : arguments) pointers.push_back(a.c_str());
    // Ends the array as argv ends, but is not counted: three arguments make four pointers and an
    // argc of 3.
    pointers.push_back(nullptr);
    return run_installer(static_cast<int>(arguments.size()), pointers.data(), std::cout, std::cerr);
}

}  // namespace tessary::install
