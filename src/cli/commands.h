// The commands of the vx3260 tool. Each returns the exit status, or throws
// Exit with a line for the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli.h"

namespace vx3260::cli {

int run_list(bool json);
int run_info(const DeviceOptions& d, bool json);
int run_temp(const DeviceOptions& d, std::optional<unsigned> set, bool json);

int run_reg_read(const DeviceOptions& d, const std::string& address);
int run_reg_write(const DeviceOptions& d, const std::string& address, const std::string& value);

int run_mem_read(const DeviceOptions& d, const std::string& address, const std::string& length,
                 const std::string& output);
int run_mem_write(const DeviceOptions& d, const std::string& address, const std::string& input);

struct FlashOptions {
    DeviceOptions device;
    std::string flash_size; // --flash-size, decimal or 0x hex
    bool yes = false;
};
int run_flash_read(const FlashOptions& f, const std::string& address, const std::string& length,
                   const std::string& output);
int run_flash_erase(const FlashOptions& f, const std::string& address, const std::string& length);
int run_flash_write(const FlashOptions& f, const std::string& address, const std::string& input);

struct ShowOptions {
    DeviceOptions device;
    std::string file;
    std::string fit = "contain";
    unsigned background = 255;
    int rotate = 0;
    bool mirror = false;
    bool flip = false;
    std::string dither = "fs";
    double gamma = 2.2;
    std::string mode = "GC16";
    std::optional<std::string> area;
    bool no_refresh = false;
    std::optional<std::string> out;
    std::optional<std::string> panel; // size of the preview without a device
};
int run_show(const ShowOptions& o);
int run_clear(const DeviceOptions& d, const std::string& mode);

struct PlayOptions {
    DeviceOptions device;
    std::string playlist;                  // a file, or an http(s) URL
    std::optional<std::string> pictures;   // --pictures DIR
    std::optional<std::string> status;     // --status [ADDR:]PORT
    std::optional<std::string> cache;      // --cache DIR (remote)
    std::optional<unsigned> every;         // --every SECONDS (remote)
    std::optional<std::string> ca_file;    // --ca-file FILE (remote)
};
int run_play(const PlayOptions& o);

} // namespace vx3260::cli
