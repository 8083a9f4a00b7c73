// list, info, temp and reg: what the controller says about itself, and the
// single values it holds.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands.h"
#include "discovery.h"
#include "numbers.h"

namespace vx3260::cli {

namespace {

using nlohmann::ordered_json;

// Turns a failed device result into the end of the command, with the node in front of the message.
// Callers use the answer's value straight after this, so they count on fail() not coming back;
// call it before touching a value.
void check(const device::Result& r, const std::string& node) {
    if (!r.ok())
        fail(status::failed, node + ": " + r.message());
}

// JSON of what a device said: bytes that are not UTF-8 become U+FFFD rather
// than an exception.
std::string json_text(const ordered_json& j, int indent) {
    return j.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

// Writes by length, not up to a terminator, so a NUL byte inside a string a device sent does not
// cut the output short.
void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The registers `info` shows: the revision register, which vx3260-signage
// also reads at start, and the chip id.
struct NamedRegister {
    std::uint32_t address;
    const char* name;
};
// The order here is the order of reading and of the output, in text and JSON alike. An entry added
// here shows up in both without further change.
constexpr NamedRegister kInfoRegisters[] = {{0x18000000, "chip id"}, {0x1800110C, "revision"}};

// Reads the value as four characters, highest byte first, with '.' for each one that is not
// printable ASCII: 0x41420043 gives "AB.C". Bytes from 0x80 up become '.' whether char is signed
// (negative, so below 0x20) or unsigned (not below 0x7F).
std::string signature_text(std::uint32_t v) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<char>((v >> shift) & 0xFF);
        s += c >= 0x20 && c < 0x7F ? c : '.';
    }
    return s;
}

// Decimal values with single spaces between them; an empty span gives an empty string.
std::string list_text(std::span<const std::uint32_t> values) {
    std::string s;
    for (const auto v : values) {
        if (!s.empty())
            s += ' ';
        s += std::to_string(v);
    }
    return s;
}

std::string bytes_hex(std::span<const std::uint8_t> bytes) {
    std::string s;
    // Two digits and the terminator fit, as a byte never needs more than two. The leading zero is
    // kept, so 5 and 171 come out as "05 AB".
    char buf[4];
    for (const auto b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        if (!s.empty())
            s += ' ';
        s += buf;
    }
    return s;
}

// Names for a few of the SCSI peripheral device types. Since many codes share "other", run_info
// prints the number beside the name.
const char* peripheral_type_name(std::uint8_t t) {
    switch (t) {
    case 0x00:
        return "direct access";
    case 0x05:
        return "CD/DVD";
    case 0x0E:
        return "simplified direct access";
    case 0x1F:
        return "unknown or no device";
    default:
        return "other";
    }
}

// The part of the record that `list` and `info` have in common; print_info_json adds the
// peripheral fields to it. ordered_json keeps the keys in the order written here.
ordered_json identity_json(const std::string& node, const device::Identity& id) {
    return {{"node", node},
            {"vendor", id.vendor},
            {"product", id.product},
            {"revision", id.revision},
            {"serial", id.serial}};
}

// Signature, version and addresses appear twice, as a number to compute with and as hex text to
// read, since JSON has no hex numbers. The plain fields and the _hex ones come from the same
// member, so they cannot disagree.
ordered_json system_info_json(const device::SystemInformation& s) {
    return {{"standard_commands", s.standard_commands},
            {"extended_commands", s.extended_commands},
            {"signature", s.signature},
            {"signature_hex", hex32(s.signature)},
            {"signature_text", signature_text(s.signature)},
            {"version", s.version},
            {"version_hex", hex32(s.version)},
            {"width", s.width},
            {"height", s.height},
            {"panel_drivable", s.panel_drivable()},
            {"update_buffer", s.update_buffer},
            {"update_buffer_hex", hex32(s.update_buffer)},
            {"image_buffer", s.image_buffer},
            {"image_buffer_hex", hex32(s.image_buffer)},
            {"temperature_ranges", s.temperature_ranges},
            {"modes", s.modes},
            {"frame_counts", s.frame_counts},
            {"image_buffers", s.image_buffers},
            {"waveform_flash_address", s.waveform_flash_address},
            {"waveform_flash_address_hex", hex32(s.waveform_flash_address)},
            {"reserved", s.reserved},
            {"tail_hex", bytes_hex(s.tail)}};
}

// One controller that does not answer does not end the listing: it keeps its row, its error goes
// out as a note, and the exit status becomes failed once all have been asked. Finding no
// controller at all is a failure of its own.
int run_list(bool json) {
    Scan s = scan_controllers(identity_table());
    if (s.controllers.empty())
        fail(status::no_controller, nothing_found(s));
    int code = status::ok;
    ordered_json all = ordered_json::array();
    std::string text;
    for (auto& c : s.controllers) {
        const auto info = c.connection.system_info();
        ordered_json entry = identity_json(c.node, c.identity);
        std::string panel = "-";
        if (info.ok()) {
            entry["panel"] = {{"width", info.value.width}, {"height", info.value.height}};
            panel = std::to_string(info.value.width) + "x" + std::to_string(info.value.height);
        } else {
            // The key stays, with null, so that each entry of the array has the same shape.
            entry["panel"] = nullptr;
            note(c.node + ": " + info.result.message());
            code = status::failed;
        }
        all.push_back(std::move(entry));
        char line[256];
        // The widths are minimums, so a longer field pushes the columns after it to the right;
        // snprintf stops at the end of the buffer.
        std::snprintf(line, sizeof line, "%-9s  %-8s  %-16s  %-4s  %-16s  %s\n", c.node.c_str(),
                      c.identity.vendor.c_str(), c.identity.product.c_str(),
                      c.identity.revision.c_str(),
                      c.identity.serial.empty() ? "-" : c.identity.serial.c_str(), panel.c_str());
        text += line;
    }
    print(json ? json_text(all, 2) + "\n" : text);
    return code;
}

// A register of `info` as read.
struct RegisterValue {
    NamedRegister reg;
    // Kept whole, failure included, so that the output code can show either the value or the
    // reason it is absent.
    device::Answer<std::uint32_t> read;
};

void print_info_json(const Controller& c, const device::SystemInformation& s,
                     const std::vector<RegisterValue>& registers, std::uint8_t temperature) {
    ordered_json j;
    j["inquiry"] = identity_json(c.node, c.identity);
    j["inquiry"]["peripheral_type"] = c.identity.peripheral_type;
    j["inquiry"]["peripheral_qualifier"] = c.identity.peripheral_qualifier;
    j["system_info"] = system_info_json(s);
    j["registers"] = ordered_json::array();
    for (const auto& r : registers) {
        ordered_json e = {{"name", r.reg.name},
                          {"address", r.reg.address},
                          {"address_hex", hex32(r.reg.address)}};
        // An entry has either value and value_hex or error, never both.
        if (r.read.ok()) {
            e["value"] = r.read.value;
            e["value_hex"] = hex32(r.read.value);
        } else {
            e["error"] = r.read.result.message();
        }
        j["registers"].push_back(std::move(e));
    }
    j["temperature"] = temperature;
    print(json_text(j, 2) + "\n");
}

// Everything is read from the device before anything is printed, so a failure on the way leaves no
// half record on standard output.
int run_info(const DeviceOptions& d, bool json) {
    Controller c = find_controller(d);
    const auto info = c.connection.system_info();
    check(info.result, c.node);
    const device::SystemInformation& s = info.value;

    std::vector<RegisterValue> registers;
    for (const auto& r : kInfoRegisters) {
        auto v = c.connection.read_register(r.address);
        // A register the controller does not have is shown as such; a
        // failing link fails the command.
        if (!v.ok() && v.result.category != device::Category::check_condition)
            check(v.result, c.node);
        registers.push_back({r, v});
    }
    const auto temperature = c.connection.read_temperature();
    check(temperature.result, c.node);

    if (json) {
        print_info_json(c, s, registers, temperature.value);
        return status::ok;
    }

    std::string t;
    const auto line = [&t](const std::string& key, const std::string& value) {
        t += key + ": " + value + "\n";
    };
    line("node", c.node);
    line("vendor", c.identity.vendor);
    line("product", c.identity.product);
    line("revision", c.identity.revision);
    line("serial", c.identity.serial.empty() ? "-" : c.identity.serial);
    line("peripheral type", std::to_string(c.identity.peripheral_type) + " (" +
                                peripheral_type_name(c.identity.peripheral_type) + ")");
    line("standard commands", std::to_string(s.standard_commands));
    line("extended commands", std::to_string(s.extended_commands));
    line("signature", hex32(s.signature) + " (\"" + signature_text(s.signature) + "\")");
    line("version", hex32(s.version));
    // An undrivable size is only remarked on here and the command still succeeds, while `play`
    // refuses such a controller.
    line("panel", std::to_string(s.width) + " x " + std::to_string(s.height) + " pixels" +
                      (s.panel_drivable() ? "" : " (no controller of this family drives it)"));
    line("update buffer", hex32(s.update_buffer));
    line("image buffer", hex32(s.image_buffer));
    line("temperature ranges", std::to_string(s.temperature_ranges));
    line("waveform modes", std::to_string(s.modes));
    line("frame counts", list_text(s.frame_counts));
    line("image buffers", std::to_string(s.image_buffers));
    line("waveform flash address", hex32(s.waveform_flash_address));
    line("reserved", list_text(s.reserved));
    line("bytes 116-127", bytes_hex(s.tail));
    for (const auto& r : registers)
        line("register " + hex32(r.reg.address) + " (" + r.reg.name + ")",
             r.read.ok() ? hex32(r.read.value) : "not readable: " + r.read.result.message());
    line("temperature", std::to_string(temperature.value) + " C");
    print(t);
    return status::ok;
}

// With a value, forces the temperature and reports the one in the controller's answer; without,
// just reads it. The cast to a byte loses nothing because setup_temp limits --set to 0 to 255;
// without that limit 256 would become 0.
int run_temp(const DeviceOptions& d, std::optional<unsigned> set, bool json) {
    Controller c = find_controller(d);
    const auto t = set ? c.connection.force_temperature(static_cast<std::uint8_t>(*set))
                       : c.connection.read_temperature();
    check(t.result, c.node);
    if (set)
        note("temperature forced to " + std::to_string(*set) + " C");
    if (json)
        print(json_text({{"temperature", t.value}, {"forced", set.has_value()}}, -1) + "\n");
    else
        print(std::to_string(t.value) + "\n");
    return status::ok;
}

int run_reg_read(const DeviceOptions& d, const std::string& address) {
    // The argument is parsed before a controller is looked for, so a mistyped address is dealt
    // with before any device is involved.
    const std::uint32_t a = number_arg("ADDR", address);
    Controller c = find_controller(d);
    const auto v = c.connection.read_register(a);
    check(v.result, c.node);
    print(hex32(v.value) + "\n");
    return status::ok;
}

// Success means that all 32 bits read back as written. Writing 0xFF to a register that keeps only
// its low four bits reads back 0x0F and fails; the write is not undone then.
int run_reg_write(const DeviceOptions& d, const std::string& address, const std::string& value) {
    const std::uint32_t a = number_arg("ADDR", address);
    const std::uint32_t v = number_arg("VALUE", value);
    Controller c = find_controller(d);
    check(c.connection.write_register(a, v), c.node);
    // A register that is read-only, or keeps only some bits, takes the write
    // without a word: what it holds now tells.
    const auto back = c.connection.read_register(a);
    check(back.result, c.node);
    if (back.value != v)
        fail(status::failed, c.node + ": register " + hex32(a) + " reads " + hex32(back.value) +
                                 " after being set to " + hex32(v) +
                                 " (read-only, or it keeps only some bits)");
    note("register " + hex32(a) + " set to " + hex32(v));
    return status::ok;
}

} // namespace

// Parsing only stores the job in run; the work starts when the caller invokes it. CLI11 writes the
// flag through a reference, so the bool lives in a shared_ptr that the callback and the stored job
// hold after this function has returned.
void setup_list(CLI::App& app, Run& run) {
    auto json = std::make_shared<bool>(false);
    auto* list = app.add_subcommand("list", "List the controllers attached, one line each");
    list->add_flag("--json", *json, "Print a JSON array");
    list->callback([json, &run] { run = [json] { return run_list(*json); }; });
}

void setup_info(CLI::App& app, Run& run) {
    struct Options {
        DeviceOptions device;
        bool json = false;
    };
    auto o = std::make_shared<Options>();
    auto* info = app.add_subcommand(
        "info", "Print inquiry data, system information, registers and temperature");
    add_device_options(*info, o->device);
    info->add_flag("--json", o->json, "Print a JSON record");
    info->callback([o, &run] { run = [o] { return run_info(o->device, o->json); }; });
}

void setup_temp(CLI::App& app, Run& run) {
    struct Options {
        DeviceOptions device;
        // Empty when the option is absent, which keeps "just read" apart from forcing 0 C.
        std::optional<unsigned> set; // --set C
        bool json = false;
    };
    auto o = std::make_shared<Options>();
    auto* temp = app.add_subcommand("temp", "Print the temperature (C), or force it with --set");
    add_device_options(*temp, o->device);
    // The range is tested while parsing, so 300 is refused before the callback can store a job.
    temp->add_option("--set", o->set, "Force the temperature to C (0 to 255)")
        ->check(CLI::Range(0u, 255u));
    temp->add_flag("--json", o->json, "Print a JSON record");
    temp->callback([o, &run] { run = [o] { return run_temp(o->device, o->set, o->json); }; });
}

void setup_reg(CLI::App& app, Run& run) {
    struct Options {
        DeviceOptions device;
        // Both stay text until the job runs, where number_arg turns them into numbers and can name
        // the argument.
        std::string address;
        std::string value;
    };
    auto o = std::make_shared<Options>();
    auto* reg = app.add_subcommand("reg", "Read or write a controller register");
    // Exactly one of read and write must be given, which is why the two can bind the same Options:
    // only one of them fills it in a run.
    reg->require_subcommand(1);
    auto* read = reg->add_subcommand("read", "Print the register at ADDR");
    add_device_options(*read, o->device);
    read->add_option("ADDR", o->address, "Register address")->required();
    read->callback([o, &run] { run = [o] { return run_reg_read(o->device, o->address); }; });
    auto* write = reg->add_subcommand("write", "Set the register at ADDR to VALUE");
    add_device_options(*write, o->device);
    write->add_option("ADDR", o->address, "Register address")->required();
    write->add_option("VALUE", o->value, "32-bit value")->required();
    write->callback(
        [o, &run] { run = [o] { return run_reg_write(o->device, o->address, o->value); }; });
}

} // namespace vx3260::cli
