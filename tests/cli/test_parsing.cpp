// The tool's own parsers: the command line, its numbers and the controllers
// file.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.h"
#include "discovery.h"
#include "numbers.h"

namespace {

using vx3260::cli::IdentityTable;
using vx3260::cli::parse_area;
using vx3260::cli::parse_number;
using vx3260::cli::parse_size;

// The whole text must be one unsigned number, decimal or hexadecimal after 0x or 0X, that fits 32
// bits. The table holds the limit from both sides: 4294967295 is accepted and 4294967296 is not. A
// sign, a space, an exponent or a stray letter refuses the text as a whole; the digits before it
// are not taken as the number.
TEST(Numbers, DecimalAndHexUpTo32Bits) {
    const struct {
        const char* text;
        // nullopt stands for text that must be refused, which keeps a refusal apart from a parsed
        // 0.
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"4096", 4096},
        {"0x1000", 0x1000},
        {"0XabCD", 0xABCD},
        {"4294967295", 0xFFFFFFFF},
        {"0xFFFFFFFF", 0xFFFFFFFF},
        {"4294967296", std::nullopt}, // one past 32 bits
        {"0x100000000", std::nullopt},
        {"99999999999999999999999", std::nullopt}, // past 64 bits, no wrap
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"12z", std::nullopt},
        {"0x1g", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_number(c.text), c.value) << '"' << c.text << '"';
}

TEST(Numbers, AreasAndSizes) {
    // The fields are X, Y, width and height, and each may be decimal or hexadecimal on its own, so
    // 0x20 can stand between decimal neighbours.
    const auto a = parse_area("10,0x20,300,4");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->x, 10u);
    EXPECT_EQ(a->y, 0x20u);
    EXPECT_EQ(a->width, 300u);
    EXPECT_EQ(a->height, 4u);
    // The count must be exactly four and no field may be empty. A width or height of 0 is refused,
    // since such an area holds no pixels.
    for (const char* bad : {"1,2,3", "1,2,3,4,5", "1,2,0,4", "1,2,3,0", "1,,3,4", "a,b,c,d", ""})
        EXPECT_FALSE(parse_area(bad)) << bad;

    // "0x1200" is among the refused sizes although parse_number would take it as hexadecimal:
    // split at the x, it asks for a width of 0. The separator is a small x, and a third part is
    // refused too.
    EXPECT_EQ(parse_size("1600x1200"), (std::pair<std::uint32_t, std::uint32_t>{1600, 1200}));
    for (const char* bad : {"1600", "0x1200", "1600x0", "x", "16x12x1", "1600X1200"})
        EXPECT_FALSE(parse_size(bad)) << bad;
}

vx3260::device::Identity id(const char* vendor, const char* product) {
    vx3260::device::Identity i;
    i.vendor = vendor;
    i.product = product;
    return i;
}

TEST(IdentityTable, BuiltInEntryAndFileLines) {
    std::vector<std::string> warnings;
    // Lines count from 1, with the comment and the blank line included, so the first bad line is
    // reported as controllers:5. The third line ends in CR LF and the fourth has blanks around
    // both fields; both must still give usable entries.
    const auto t = IdentityTable::parse("# controllers of the lab\n"
                                        "\n"
                                        "ACME\tEPD BRIDGE 2\r\n"
                                        "  VXSYS \t VX3260 LOADER  \n"
                                        "ACME EPD BRIDGE 3\n"                 // no tab
                                        "\tNOVENDOR\n"                        // no vendor
                                        "TOOLONGVENDOR\tX\n"                  // more than 8
                                        "ACME\tA PRODUCT THAT IS TOO LONG\n", // more than 16
                                        "controllers", warnings);
    // No line of the text names this product; it matches through the built-in entry, which the
    // table holds besides what it parses.
    EXPECT_TRUE(t.matches(id("VXSYS", "VX3260 EPD CTRL")));
    EXPECT_TRUE(t.matches(id("ACME", "EPD BRIDGE 2")));
    EXPECT_TRUE(t.matches(id("VXSYS", "VX3260 LOADER")));
    EXPECT_FALSE(t.matches(id("ACME", "EPD BRIDGE 3")));
    EXPECT_FALSE(t.matches(id("VXSYS", "VX3260"))); // the product must match whole
    // Letter case counts: the same vendor in small letters is another vendor.
    EXPECT_FALSE(t.matches(id("vxsys", "VX3260 EPD CTRL")));
    // Each malformed line costs one warning and nothing else, and the good lines around it stay in
    // force. The warnings come in file order.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "controllers:5: not VENDOR<TAB>PRODUCT (vendor up to 8 characters, "
                            "product up to 16); line skipped",
                            "controllers:6: not VENDOR<TAB>PRODUCT (vendor up to 8 characters, "
                            "product up to 16); line skipped",
                            "controllers:7: not VENDOR<TAB>PRODUCT (vendor up to 8 characters, "
                            "product up to 16); line skipped",
                            "controllers:8: not VENDOR<TAB>PRODUCT (vendor up to 8 characters, "
                            "product up to 16); line skipped"}));
}

// The one rule counted in both cases is the built-in entry. A missing file is normal and stays
// silent, while a path that exists but cannot be read as a file gives a warning, so the user
// learns why its entries do not count.
TEST(IdentityTable, MissingFileAddsNothingUnreadableWarns) {
    std::vector<std::string> warnings;
    const auto missing = IdentityTable::load("/nonexistent/vx3260/controllers", warnings);
    EXPECT_EQ(missing.rules().size(), 1u);
    EXPECT_TRUE(warnings.empty());
    // A folder is there on any system and cannot be read as a file, which gives a read error
    // without preparing a file or its permissions.
    const auto folder = IdentityTable::load("/", warnings);
    EXPECT_EQ(folder.rules().size(), 1u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "/: Is a directory; only the built-in VXSYS VX3260 EPD CTRL counts");
}

// Each command takes its own options and no other's, and a line that
// parses chooses a command to run. Nothing runs here: no device is asked.
TEST(Commands, EachCommandTakesItsOwnOptions) {
    const struct {
        std::vector<const char*> words;
        bool parses;
    } cases[] = {
        {{"list", "--json"}, true},
        {{"list", "--device", "/dev/sg0"}, false},
        {{"info", "--json", "-d", "/dev/sg1", "--force"}, true},
        {{"info", "--set", "5"}, false},
        {{"temp", "--set", "5", "--json"}, true},
        {{"temp", "--set", "256"}, false},
        {{"show", "a.png", "--fit", "cover", "--rotate", "90", "--mirror"}, true},
        {{"show", "a.png", "--panel", "8x8"}, false}, // --panel needs --out
        {{"show", "a.png", "--out", "b.png", "--panel", "8x8"}, true},
        {{"show", "a.png", "--out", "b.png", "--no-refresh"}, false},
        {{"show", "a.png", "--every", "20"}, false},
        {{"clear", "--mode", "DU"}, true},
        {{"clear", "--fit", "cover"}, false},
        {{"play", "list.xml", "--every", "20", "--cache", "/tmp", "--status", "8080"}, true},
        {{"play", "list.xml", "--mode", "DU"}, false},
        {{"play"}, false},
        {{"reg", "read", "0x18000000"}, true},
        {{"reg", "write", "0x18000000"}, false}, // VALUE missing
        {{"reg", "read", "0", "-o", "x"}, false},
        {{"mem", "read", "0", "16", "-o", "x"}, true},
        {{"mem", "write", "0"}, true}, // FILE defaults to standard input
        {{"mem", "write", "0", "x", "--yes"}, false},
        {{"mem", "read", "0", "16", "--flash-size", "1"}, false},
        {{"flash", "read", "0", "16", "--flash-size", "0x800000"}, true},
        {{"flash", "erase", "0", "16", "--yes"}, true},
        {{"flash", "write", "0", "x", "-y", "--force"}, true},
        {{"flash", "read", "0", "16", "--yes"}, false},
        {{"flash"}, false},
    };
    for (const auto& c : cases) {
        // The parser expects the program name in front, as main would get it; the words of the
        // case follow. `line` gathers the same words for the failure messages.
        std::vector<const char*> argv{"vx3260"};
        std::string line;
        for (const char* w : c.words) {
            argv.push_back(w);
            line += ' ';
            line += w;
        }
        // Each case gets a new app and a new `run`, so no option value or chosen command carries
        // over from the case before.
        CLI::App app{"vx3260 under test", "vx3260"};
        // This asks for one command directly under the program. That "flash" alone is refused too
        // has to come from what add_commands sets up for the group itself.
        app.require_subcommand(1);
        vx3260::cli::Run run;
        vx3260::cli::add_commands(app, run);
        bool parsed = true;
        try {
            app.parse(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
        } catch (const CLI::ParseError&) {
            // ParseError is the base class of CLI11's parse errors, so an unknown option, a
            // missing argument and a value out of range end here alike.
            parsed = false;
        }
        EXPECT_EQ(parsed, c.parses) << line;
        // `run` is the second half of the result: it must be filled after a line that parses and
        // still empty after a refused one, or a caller could run a command from a bad line.
        EXPECT_EQ(static_cast<bool>(run), c.parses) << line;
    }
}

} // namespace
