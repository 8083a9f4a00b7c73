// What the commands of the vx3260 tool share: exit statuses, the way a command
// stops with one line, and the options that pick a controller.
#pragma once

#include <optional>
#include <string>

namespace vx3260::cli {

// Exit statuses of the tool.
namespace status {
inline constexpr int ok = 0;
inline constexpr int failed = 1;        // the device, a transfer or an input failed
inline constexpr int usage = 2;         // the command line is wrong, or a check refused it
inline constexpr int no_controller = 3; // no controller found (or the named node is none)
} // namespace status

// Ends a command: main prints "vx3260: <message>" on standard error and exits
// with `code`. Commands throw it; nothing below the tool does.
struct Exit {
    int code;
    std::string message;
};

[[noreturn]] inline void fail(int code, std::string message) {
    throw Exit{code, std::move(message)};
}

// A line for people on standard error, prefixed with "vx3260: ".
void note(const std::string& line);

// How a command finds its controller.
struct DeviceOptions {
    std::optional<std::string> device; // --device NODE
    bool force = false;                // --force
};

} // namespace vx3260::cli
