// vx3260: the controller from the shell. The command line is CLI11's; each
// command declares itself in its cmd_*.cpp file (see commands.h); main adds
// them all, parses, and runs the one chosen.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "commands.h"
#include "guarded_main.h"

#ifndef VX_VERSION
#define VX_VERSION "unknown"
#endif

namespace vx3260::cli {

namespace {

// "vx3260 mem": the program and the command words before argv[end].
std::string command_path_of(const CLI::App& app, char** argv, int end) {
    std::string path = app.get_name();
    for (int i = 1; i < end; ++i)
        path += std::string(" ") + argv[i];
    return path;
}

// "vx3260 flash write": the command that the parser had reached.
std::string command_path(const CLI::App& app) {
    std::string path = app.get_name();
    const CLI::App* at = &app;
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const CLI::App* sub : at->get_subcommands({})) {
            if (sub->parsed() > 0) {
                path += " " + sub->get_name();
                at = sub;
                deeper = true;
                break;
            }
        }
    }
    return path;
}

// A word where a command is due that names none: CLI11 would only say that a
// command is required.
void check_command_words(const CLI::App& app, int argc, char** argv) {
    const CLI::App* at = &app;
    for (int i = 1; i < argc && argv[i][0] != '-'; ++i) {
        const auto subs = at->get_subcommands({});
        if (subs.empty())
            return;
        const CLI::App* next = nullptr;
        std::string names;
        for (const CLI::App* sub : subs) {
            if (!names.empty())
                names += ", ";
            names += sub->get_name();
            if (sub->get_name() == argv[i])
                next = sub;
        }
        if (!next)
            fail(status::usage, "unknown command '" + std::string(argv[i]) + "' (" + names +
                                    "; see " + command_path_of(app, argv, i) + " --help)");
        at = next;
    }
}

// Parses the line: nothing when a command was chosen, else the exit status
// after help, the version or one line about the mistake.
std::optional<int> parse(CLI::App& app, int argc, char** argv) {
    try {
        check_command_words(app, argc, argv);
    } catch (const Exit& e) {
        note(e.message);
        return e.code;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        note(std::string(e.what()) + " (see " + command_path(app) + " --help)");
        return status::usage;
    }
    return std::nullopt;
}

int run_command(const Run& run) {
    try {
        return run();
    } catch (const Exit& e) {
        note(e.message);
        return e.code;
    } catch (const std::bad_alloc&) {
        note("out of memory");
        return status::failed;
    }
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"vx3260: the VX3260 electronic-paper display controller from the shell.\n"
                 "Exit status: 0 success, 1 the device, a transfer or an input failed, 2 usage "
                 "error or refused, 3 no controller found.",
                 "vx3260"};
    app.set_version_flag("--version", VX_VERSION);
    app.require_subcommand(1);
    Run run;
    add_commands(app, run);
    if (const std::optional<int> code = parse(app, argc, argv))
        return *code;
    return run_command(run);
}

} // namespace vx3260::cli

// Whatever escapes the commands ends the tool with one line and status 1,
// never with an abort.
int main(int argc, char** argv) {
    return vx3260::tool::guarded_main("vx3260", [&] { return vx3260::cli::main(argc, argv); }, vx3260::cli::status::failed);
}
