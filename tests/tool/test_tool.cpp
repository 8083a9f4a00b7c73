// Diagnostic helpers: exact dump layout, byte-order conversions, time stamp
// and error print.
#include <cstring>
#include <cctype>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tool.h"
#include "vx3260/test/capture.h"

namespace {

using vx3260::test::Capture;

std::string dump(std::vector<unsigned char> bytes) {
    Capture cap(1);
    display_buffer_hex(bytes.data(), static_cast<unsigned>(bytes.size()));
    return cap.take();
}

// A full line has 16 columns of three characters. Three bytes leave 13 of them blank, which keeps
// the text in its place.
TEST(HexDump, ShortLinePadsTheHexColumnAndPrintsTheText) {
    EXPECT_EQ(dump({0x41, 0x42, 0x43}),
              "\n  00000000  41 42 43 " + std::string(13 * 3, ' ') + " ABC\n");
}

TEST(HexDump, SizeZeroPrintsOnlyTheFinalLineFeed) {
    EXPECT_EQ(dump({}), "\n");
}

// The bytes lie on both sides of the printable range: 0x1F and 0x7F become dots, 0x20 and 0x7E are
// shown. The seventeenth opens a second line with 15 blank columns.
TEST(HexDump, SeventeenBytesMakeTwoLinesAndUnprintablesShowAsDots) {
    std::vector<unsigned char> b = {0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF, 'a', 'b',
                                    'c',  'd',  'e',  'f',  'g',  'h',  'i',  0x5A};
    EXPECT_EQ(dump(b), "\n  00000000  00 1f 20 7e 7f 80 ff 61 62 63 64 65 66 67 68 69  "
                       ".. ~...abcdefghi"
                       "\n  00000010  5a " +
                           std::string(15 * 3, ' ') + " Z\n");
}

TEST(HexDump, OffsetsAreEightLowercaseHexDigits) {
    // 0x1A1 bytes are 26 full lines and one byte more, so the last line starts at 0x1A0 and none
    // follows it.
    std::vector<unsigned char> b(0x1A1, 'x');
    const std::string out = dump(b);
    EXPECT_NE(out.find("\n  000001a0  78 "), std::string::npos);
    EXPECT_EQ(out.find("\n  000001b0"), std::string::npos);
}

TEST(ByteOrder, EndianLittleBigReversesWholeWordsOnly) {
    unsigned int words[2];
    unsigned char* b = reinterpret_cast<unsigned char*>(words);
    const unsigned char in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(b, in, 8);
    // Six bytes hold one whole word of four; the bytes 5 and 6 are left over and stay in place.
    EndianLittleBig(words, 6);
    const unsigned char expected[8] = {4, 3, 2, 1, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(b, expected, 8), 0);

    unsigned int v = 0x11223344;
    EndianLittleBig(&v, 4);
    EXPECT_EQ(v, 0x44332211u);
    // Three bytes hold no whole word, so v keeps its value.
    EndianLittleBig(&v, 3);
    EXPECT_EQ(v, 0x44332211u);
}

TEST(ByteOrder, EndianBigToLittleReadsBigEndianAtAnyAlignment) {
    unsigned char buf[9] = {0, 0x12, 0x34, 0x56, 0x78, 0xFF, 0xFF, 0xFF, 0xFE};
    // 305419896 is 0x12345678. Offsets 1 and 2 cannot both be aligned for an int, so at least one
    // read is unaligned.
    EXPECT_EQ(endian_big_to_little(buf + 1), 305419896);
    EXPECT_EQ(endian_big_to_little(buf + 5), -2);
    EXPECT_EQ(endian_big_to_little(buf + 2), 0x345678FF);
}

TEST(Timestamp, HasDateFullStopTimeAndTab) {
    char ts[80];
    // Filled with a letter so that the length comes out as 20 only if the function writes the
    // closing NUL itself.
    std::memset(ts, 'Z', sizeof ts);
    current_date_time(ts);
    EXPECT_EQ(std::strlen(ts), 20u);
    // Shape: dddd-dd-dd.dd:dd:dd<tab>
    const std::string shape = "dddd-dd-dd.dd:dd:dd\t";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd')
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ts[i]))) << ts;
        else
            EXPECT_EQ(ts[i], shape[i]) << ts;
    }
}

TEST(ErrorPrint, NotesTheMissingLogOnStdoutAndFormatsOntoStderr) {
    Capture out(1);
    Capture err(2);
    const int n = perr(nullptr, "code %d: %s\n", 42, "broken");
    const std::string e = err.take();
    const std::string o = out.take();
    EXPECT_EQ(o, "tool.cpp, perr. log file is null\n");
    EXPECT_EQ(e, "code 42: broken\n");
    // The 16 characters of the formatted text, line feed included; the note on stdout is not
    // counted.
    EXPECT_EQ(n, 16);
}

} // namespace
