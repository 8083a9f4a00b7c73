// The tool's own parsers: numbers of the command line and the controllers file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery.h"
#include "numbers.h"

namespace {

using vx3260::cli::IdentityTable;
using vx3260::cli::parse_area;
using vx3260::cli::parse_number;
using vx3260::cli::parse_size;

TEST(Numbers, DecimalAndHexUpTo32Bits) {
    const struct {
        const char* text;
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
    const auto a = parse_area("10,0x20,300,4");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->x, 10u);
    EXPECT_EQ(a->y, 0x20u);
    EXPECT_EQ(a->width, 300u);
    EXPECT_EQ(a->height, 4u);
    for (const char* bad : {"1,2,3", "1,2,3,4,5", "1,2,0,4", "1,2,3,0", "1,,3,4", "a,b,c,d", ""})
        EXPECT_FALSE(parse_area(bad)) << bad;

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
    const auto t = IdentityTable::parse("# controllers of the lab\n"
                                        "\n"
                                        "ACME\tEPD BRIDGE 2\r\n"
                                        "  VXSYS \t VX3260 LOADER  \n"
                                        "ACME EPD BRIDGE 3\n"                 // no tab
                                        "\tNOVENDOR\n"                        // no vendor
                                        "TOOLONGVENDOR\tX\n"                  // more than 8
                                        "ACME\tA PRODUCT THAT IS TOO LONG\n", // more than 16
                                        "controllers", warnings);
    EXPECT_TRUE(t.matches(id("VXSYS", "VX3260 EPD CTRL")));
    EXPECT_TRUE(t.matches(id("ACME", "EPD BRIDGE 2")));
    EXPECT_TRUE(t.matches(id("VXSYS", "VX3260 LOADER")));
    EXPECT_FALSE(t.matches(id("ACME", "EPD BRIDGE 3")));
    EXPECT_FALSE(t.matches(id("VXSYS", "VX3260"))); // the product must match whole
    EXPECT_FALSE(t.matches(id("vxsys", "VX3260 EPD CTRL")));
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

TEST(IdentityTable, MissingFileAddsNothingUnreadableWarns) {
    std::vector<std::string> warnings;
    const auto missing = IdentityTable::load("/nonexistent/vx3260/controllers", warnings);
    EXPECT_EQ(missing.rules().size(), 1u);
    EXPECT_TRUE(warnings.empty());
    const auto folder = IdentityTable::load("/", warnings);
    EXPECT_EQ(folder.rules().size(), 1u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "/: Is a directory; only the built-in VXSYS VX3260 EPD CTRL counts");
}

} // namespace
