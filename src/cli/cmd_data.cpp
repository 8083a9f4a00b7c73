// mem and flash: controller memory and serial flash, read to a file or
// standard output, written from a file or standard input.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "discovery.h"
#include "files.h"
#include "numbers.h"
#include "progress.h"

namespace vx3260::cli {

namespace {

// Most bytes one memory dump or write moves: far more than a controller of
// this family holds, far less than a host runs out of.
constexpr std::uint64_t kMaxMemoryBytes = std::uint64_t{256} << 20;
// 4 << 20 is 4194304 bytes, which makes 32 erase blocks of 128 KiB.
constexpr std::uint64_t kDefaultFlashSize = std::uint64_t{4} << 20;
constexpr std::uint64_t kBlock = device::kFlashEraseBlock;

struct FlashOptions {
    DeviceOptions device;
    std::string flash_size; // --flash-size, decimal or 0x hex
    // Set by --yes of flash erase and flash write; flash read has no such flag, since it changes
    // nothing.
    bool yes = false;
};

// The words of the mem and flash commands.
struct MemOptions {
    DeviceOptions device;
    // Address and length stay text during the parse. The run functions convert them with
    // number_arg and length_arg before they look for a controller.
    std::string address;
    std::string length;
    std::string output;
    std::string input = "-";
};
// One record serves flash read, erase and write. Each run uses only the fields its subcommand
// binds, and "-" stands for standard input when FILE is left out.
struct FlashLine {
    FlashOptions flash;
    std::string address;
    std::string length;
    std::string output;
    std::string input = "-";
};

// Turns a failed device result into an Exit that names the node. It returns only on success, so
// the callers carry on without testing the result themselves.
void check(const device::Result& r, const std::string& node) {
    if (!r.ok())
        fail(status::failed, node + ": " + r.message());
}

// Takes a half-open range and shows its last byte: 0x20000 to 0x40000 ends in 0x3FFFF. The range
// must not be empty. With 64-bit arguments, a range ending at 4 GiB still shows 0xFFFFFFFF as its
// last address.
std::string range_text(std::uint64_t from, std::uint64_t to) {
    return hex32(from) + "-" + hex32(to - 1);
}

std::string bytes_text(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// Refusing 0 here lets the callers count on at least one byte, which range_text and the rounding
// in blocks_of both need.
std::uint32_t length_arg(const std::string& text) {
    const std::uint32_t n = number_arg("LEN", text);
    if (n == 0)
        fail(status::usage, "LEN: 0 bytes; nothing to do");
    return n;
}

// The range must be addressable at all.
void check_32bit(std::uint64_t address, std::uint64_t length) {
    // The sum is formed in 64 bits and cannot wrap. 0xFFFFFFF0 plus 16 bytes gives exactly 1 << 32
    // and passes; one byte more is refused.
    if (address + length > (std::uint64_t{1} << 32))
        fail(status::usage,
             range_text(address, address + length) + " runs past the 32-bit address space");
}

// Memory that the system information names: its image buffers and the
// update buffer. A range past them is refused unless --force.
void check_memory(const device::SystemInformation& s, std::uint64_t address, std::uint64_t length,
                  bool force) {
    // The limit below is computed from the panel size in the same record, so it is applied only
    // when the record describes a drivable panel.
    if (force || !s.panel_drivable())
        return;
    // One byte per pixel; the width is widened first so that the product is formed in 64 bits.
    const std::uint64_t frame = std::uint64_t{s.width} * s.height;
    // The higher of the two buffer ends is the limit. With an 800 x 600 panel a frame is 480000
    // bytes, so two image buffers end 960000 bytes after image_buffer. A count of 0 is taken as
    // one buffer.
    const std::uint64_t end =
        std::max(s.image_buffer + frame * std::max<std::uint64_t>(1, s.image_buffers),
                 s.update_buffer + frame);
    if (address + length > end)
        fail(status::usage,
             range_text(address, address + length) +
                 " runs past the controller memory that its system information names (its "
                 "buffers end at " +
                 hex32(end) + "); --force sends the request all the same");
}

// An empty text means the option was not given. Only whole erase blocks are accepted: 0x60000
// passes, 0x50000 leaves a remainder of 0x10000 and is refused. Because the size is a multiple of
// kBlock, a range inside the flash stays inside it when rounded out to blocks.
std::uint64_t flash_size(const FlashOptions& f) {
    if (f.flash_size.empty())
        return kDefaultFlashSize;
    const auto n = parse_number(f.flash_size, std::uint64_t{1} << 32);
    if (!n || *n == 0 || *n % kBlock != 0)
        fail(status::usage, "--flash-size: '" + f.flash_size +
                                "' is not a multiple of the 128 KiB erase block (0x20000) up to "
                                "4 GiB");
    return *n;
}

// A range may end exactly at size. The arguments are 64 bits wide, so an address and length that
// each fit 32 bits cannot wrap when added.
void check_flash_range(std::uint64_t address, std::uint64_t length, std::uint64_t size) {
    if (address + length > size)
        fail(status::usage, range_text(address, address + length) + " runs past the end of the " +
                                std::to_string(size >> 10) + " KiB flash (" + hex32(size) +
                                "); another size: --flash-size");
}

// The erase blocks that hold [address, address + length).
struct Blocks {
    // Both bounds are multiples of kBlock and end is exclusive, so the division in count() leaves
    // no remainder.
    std::uint64_t first;
    std::uint64_t end;
    std::uint64_t count() const { return (end - first) / kBlock; }
    std::string text() const {
        return std::to_string(count()) + (count() == 1 ? " block" : " blocks") + " (" +
               range_text(first, end) + ")";
    }
};

// Rounds the start down and the end up. For address 0x1F000 and length 0x2000, first is 0 and the
// end 0x21000 becomes 0x40000: two blocks, although the data is far smaller than one.
Blocks blocks_of(std::uint64_t address, std::uint64_t length) {
    return {address / kBlock * kBlock, (address + length + kBlock - 1) / kBlock * kBlock};
}

// Refuses a change of the block that holds the waveform table, and any change
// without --yes.
void check_flash_change(const FlashOptions& f, const Controller& c, const Blocks& b,
                        const std::string& what, const std::string& change) {
    // Uses the system information that controller_with_info has already read; if there is none,
    // the table test is skipped.
    const auto& info = c.connection.known_system_info();
    if (info && !f.device.force) {
        const std::uint64_t table = info->waveform_flash_address;
        if (table >= b.first && table < b.end) {
            // Rounded down so that the message names the one block concerned, even when the
            // request covers several: a table at 0x30000 gives the block from 0x20000 to 0x3FFFF.
            const std::uint64_t block = table / kBlock * kBlock;
            fail(status::usage, what + " would erase the block " +
                                    range_text(block, block + kBlock) +
                                    " that holds the waveform table (at " + hex32(table) +
                                    "): a wrong write there ruins the panel's pictures; --force "
                                    "changes it all the same");
        }
    }
    // Tested apart from --force, which lifts only the waveform refusal above: changing that block
    // takes both flags.
    if (!f.yes)
        fail(status::usage, what + " would " + change + " " + b.text() + " of the flash on " +
                                c.node + "; add --yes to do it");
}

// Reads the system information at once and ends the command if that fails. The mem commands depend
// on this, as they dereference known_system_info() without testing it.
Controller controller_with_info(const DeviceOptions& d) {
    Controller c = find_controller(d);
    check(c.connection.system_info().result, c.node);
    return c;
}

// Arguments and output are checked before the controller is looked for, so a mistyped command
// sends nothing to a device. The output is written only after the whole read has succeeded.
int run_mem_read(const DeviceOptions& d, const std::string& address, const std::string& length,
                 const std::string& output) {
    const std::uint32_t a = number_arg("ADDR", address);
    const std::uint32_t n = length_arg(length);
    check_32bit(a, n);
    if (n > kMaxMemoryBytes)
        fail(status::usage, "LEN: at most " + std::to_string(kMaxMemoryBytes) + " bytes at a time");
    check_output(output);
    Controller c = controller_with_info(d);
    check_memory(*c.connection.known_system_info(), a, n, d.force);
    std::vector<std::uint8_t> data(n);
    ProgressBar bar("mem read");
    const auto r = c.connection.read_memory(a, data, bar.callback());
    // check throws on failure, so the bar is finished first and ends properly on both outcomes.
    bar.finish();
    check(r, c.node);
    write_output(output, data);
    return status::ok;
}

int run_mem_write(const DeviceOptions& d, const std::string& address, const std::string& input) {
    const std::uint32_t a = number_arg("ADDR", address);
    // The limit keeps the data inside the 32-bit address space, so check_32bit is not needed here:
    // at 0xFFFFFF00 it is 256 bytes. Lower addresses are held to kMaxMemoryBytes.
    const std::vector<std::uint8_t> data =
        read_input(input, std::min(kMaxMemoryBytes, (std::uint64_t{1} << 32) - a));
    if (data.empty())
        fail(status::failed,
             (input == "-" ? "standard input" : input) + ": empty; nothing written");
    Controller c = controller_with_info(d);
    check_memory(*c.connection.known_system_info(), a, data.size(), d.force);
    {
        // hold covers just the transfer and its check. The inner block ends it before the success
        // line, and a throw from check releases it as well.
        HoldStopSignals hold;
        ProgressBar bar("mem write");
        const auto r = c.connection.write_memory(a, data, bar.callback());
        bar.finish();
        check(r, c.node);
    }
    note("wrote " + bytes_text(data.size()) + " to memory at " + hex32(a) + " on " + c.node);
    return status::ok;
}

int run_flash_read(const FlashOptions& f, const std::string& address, const std::string& length,
                   const std::string& output) {
    const std::uint32_t a = number_arg("ADDR", address);
    const std::uint32_t n = length_arg(length);
    // The flash size is at most 4 GiB, so this check also keeps the range within 32-bit addresses.
    check_flash_range(a, n, flash_size(f));
    check_output(output);
    Controller c = controller_with_info(f.device);
    std::vector<std::uint8_t> data(n);
    ProgressBar bar("flash read");
    const auto r = c.connection.read_flash(a, data, bar.callback());
    bar.finish();
    check(r, c.node);
    write_output(output, data);
    return status::ok;
}

// Whole blocks are erased, so more than LEN bytes can go: one byte at 0x20010 clears 0x20000 to
// 0x3FFFF. Unlike flash write, nothing around the range is saved or put back.
int run_flash_erase(const FlashOptions& f, const std::string& address, const std::string& length) {
    const std::uint32_t a = number_arg("ADDR", address);
    const std::uint32_t n = length_arg(length);
    const std::uint64_t size = flash_size(f);
    check_flash_range(a, n, size);
    const Blocks b = blocks_of(a, n);
    check_flash_range(b.first, b.end - b.first, size);
    Controller c = controller_with_info(f.device);
    // a is widened before the addition because a 32-bit sum would wrap to 0 for a range that ends
    // at 4 GiB.
    check_flash_change(f, c, b, "erasing " + range_text(a, std::uint64_t{a} + n), "erase");
    {
        HoldStopSignals hold;
        ProgressBar bar("flash erase");
        const auto r =
            c.connection.erase_flash(static_cast<std::uint32_t>(b.first),
                                     static_cast<std::uint32_t>(b.end - b.first), bar.callback());
        bar.finish();
        check(r, c.node);
    }
    note("erased " + b.text() + " of the flash on " + c.node);
    return status::ok;
}

int run_flash_write(const FlashOptions& f, const std::string& address, const std::string& input) {
    const std::uint32_t a = number_arg("ADDR", address);
    const std::uint64_t size = flash_size(f);
    // One byte at or past the end always fails this check, so the command stops here with the
    // usual message. It must come before size - a, which would wrap to a huge limit.
    if (a >= size)
        check_flash_range(a, 1, size);
    const std::vector<std::uint8_t> data = read_input(input, size - a);
    if (data.empty())
        fail(status::failed,
             (input == "-" ? "standard input" : input) + ": empty; nothing written");
    const Blocks b = blocks_of(a, data.size());
    check_flash_range(b.first, b.end - b.first, size);
    Controller c = controller_with_info(f.device);
    // The blocks depend on how much input arrived, so this refusal can only follow the reading of
    // the input; it still precedes every flash transfer.
    check_flash_change(f, c, b, "writing " + range_text(a, a + data.size()), "erase and rewrite");

    // Erasing works on whole blocks: what the blocks hold around the data is
    // read first and written back with it.
    std::vector<std::uint8_t> blocks(b.end - b.first);
    // Writing 0x3000 bytes at 0x21000 uses the block from 0x20000 to 0x40000: head is 0x1000 and
    // tail is 0x20000 - 0x1000 - 0x3000 = 0x1C000. Either is 0 when the data meets a block
    // boundary on that side.
    const std::size_t head = a - b.first;
    const std::size_t tail = blocks.size() - head - data.size();
    if (head > 0)
        check(c.connection.read_flash(static_cast<std::uint32_t>(b.first),
                                      std::span(blocks).first(head)),
              c.node);
    // b.end - tail is the first address after the new data, 0x24000 in the example above. The span
    // has the bytes read straight into their place at the end of the buffer.
    if (tail > 0)
        check(c.connection.read_flash(static_cast<std::uint32_t>(b.end - tail),
                                      std::span(blocks).last(tail)),
              c.node);
    // The new data fills the gap between head and tail. The buffer must be complete before the
    // erase, because afterwards it holds the only copy of the surrounding bytes.
    std::copy(data.begin(), data.end(), blocks.begin() + static_cast<std::ptrdiff_t>(head));
    {
        // One hold spans both the erase and the write, since between them the old contents of the
        // blocks exist only in memory.
        HoldStopSignals hold;
        ProgressBar erase_bar("flash erase");
        const auto erased = c.connection.erase_flash(static_cast<std::uint32_t>(b.first),
                                                     static_cast<std::uint32_t>(blocks.size()),
                                                     erase_bar.callback());
        erase_bar.finish();
        check(erased, c.node);
        ProgressBar bar("flash write");
        // Writes the full buffer from the block start, not just the input, which is what restores
        // head and tail.
        const auto r =
            c.connection.write_flash(static_cast<std::uint32_t>(b.first), blocks, bar.callback());
        bar.finish();
        check(r, c.node);
    }
    note("wrote " + bytes_text(data.size()) + " to the flash at " + hex32(a) + " on " + c.node +
         " (" + b.text() + " erased, written and read back)");
    return status::ok;
}

// Holds what read, erase and write share; --yes is added separately by the two that change the
// flash.
void add_flash_options(CLI::App& cmd, FlashOptions& f) {
    add_device_options(cmd, f.device);
    cmd.add_option("--flash-size", f.flash_size,
                   "Size of the serial flash in bytes (default 0x400000, 4 MiB)");
}

} // namespace

// The options are bound to fields of the shared record, and the callbacks capture the pointer by
// value, which keeps the record alive after this function returns. run is captured by reference
// and must outlive the parse.
void setup_mem(CLI::App& app, Run& run) {
    auto o = std::make_shared<MemOptions>();
    auto* mem = app.add_subcommand("mem", "Read or write controller memory");
    mem->require_subcommand(1);
    auto* read = mem->add_subcommand("read", "Dump LEN bytes of memory from ADDR");
    add_device_options(*read, o->device);
    read->add_option("ADDR", o->address, "Memory address")->required();
    read->add_option("LEN", o->length, "Bytes to read")->required();
    read->add_option("-o,--output", o->output,
                     "Write to FILE (whole or not at all) instead of standard output");
    // The outer lambda runs during the parse and only stores the inner one in run; the memory is
    // read when run is called.
    read->callback([o, &run] {
        run = [o] { return run_mem_read(o->device, o->address, o->length, o->output); };
    });
    auto* write = mem->add_subcommand("write", "Write FILE (or standard input) to ADDR");
    add_device_options(*write, o->device);
    write->add_option("ADDR", o->address, "Memory address")->required();
    // Not required: without FILE, input keeps its "-" default.
    write->add_option("FILE", o->input, "The bytes to write (default -: standard input)");
    write->callback(
        [o, &run] { run = [o] { return run_mem_write(o->device, o->address, o->input); }; });
}

void setup_flash(CLI::App& app, Run& run) {
    auto o = std::make_shared<FlashLine>();
    auto* flash = app.add_subcommand("flash", "Read, erase or write the serial flash");
    // Exactly one subcommand must be given, so the three can bind the same fields of o without
    // overwriting each other's values.
    flash->require_subcommand(1);
    auto* read = flash->add_subcommand("read", "Dump LEN bytes of flash from ADDR");
    add_flash_options(*read, o->flash);
    read->add_option("ADDR", o->address, "Flash address")->required();
    read->add_option("LEN", o->length, "Bytes to read")->required();
    read->add_option("-o,--output", o->output,
                     "Write to FILE (whole or not at all) instead of standard output");
    read->callback([o, &run] {
        run = [o] { return run_flash_read(o->flash, o->address, o->length, o->output); };
    });
    auto* erase =
        flash->add_subcommand("erase", "Erase the 128 KiB blocks that hold LEN bytes from ADDR");
    add_flash_options(*erase, o->flash);
    erase->add_option("ADDR", o->address, "Flash address")->required();
    erase->add_option("LEN", o->length, "Bytes to erase")->required();
    erase->add_flag("-y,--yes", o->flash.yes, "Really erase");
    erase->callback(
        [o, &run] { run = [o] { return run_flash_erase(o->flash, o->address, o->length); }; });
    auto* write = flash->add_subcommand(
        "write", "Write FILE (or standard input) to ADDR: erase, write, read back");
    add_flash_options(*write, o->flash);
    write->add_option("ADDR", o->address, "Flash address")->required();
    write->add_option("FILE", o->input, "The bytes to write (default -: standard input)");
    write->add_flag("-y,--yes", o->flash.yes, "Really write");
    // As with read and erase, the parse only stores the job; the range, waveform and --yes checks
    // happen inside run_flash_write.
    write->callback(
        [o, &run] { run = [o] { return run_flash_write(o->flash, o->address, o->input); }; });
}

} // namespace vx3260::cli
