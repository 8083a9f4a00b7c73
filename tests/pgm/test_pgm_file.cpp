// PGM reader and writer on memory streams.
#include "pgm_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads `bytes` as a PGM file; returns what the reader printed.
std::string read_text(const std::string& bytes, PGM_File& pgm) {
    // The stream reads straight from the caller's string, so `bytes` has to outlive it. Mode "rb"
    // never writes, which is what makes dropping the const acceptable.
    FILE* in = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    EXPECT_NE(in, nullptr);
    testing::internal::CaptureStdout();
    read_pgm(in, &pgm);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::fclose(in);
    return out;
}

std::string write_text(PGM_File& pgm) {
    char* buf = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&buf, &size);
    write_pgm(out, &pgm);
    // open_memstream sets `buf` and `size` reliably only on a flush or close, so the string is
    // built after this call. The buffer comes from malloc and is freed here, once copied.
    std::fclose(out);
    std::string s(buf, size);
    std::free(buf);
    return s;
}

// A record the reader must overwrite completely.
PGM_File garbage() {
    PGM_File p;
    std::memset(&p, 0x5A, sizeof p);
    // Null instead of the fill pattern, so a non-null pointer after a read can only have been set
    // by the reader.
    p.raw_data = nullptr;
    return p;
}

} // namespace

TEST(Pgm, WriteThenReadGivesThePictureBack) {
    std::vector<unsigned char> pixels(7 * 3);
    // 21 samples from 0 to 240 in steps of 12: all differ and none wraps, so a shifted or swapped
    // pixel shows up in the memcmp.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 12);
    PGM_File src{{'x', 'y'}, 7, 3, 255, pixels.data()};
    const std::string file = write_text(src);
    // The header takes 3 + 4 + 4 = 11 bytes, which puts the first pixel at offset 11 and makes the
    // file 32 bytes long.
    EXPECT_EQ(file.substr(0, 11), "P5\n7 3\n255\n") << "P5 whatever the magic holds";
    EXPECT_EQ(file.size(), 11 + pixels.size());

    PGM_File back = garbage();
    EXPECT_EQ(read_text(file, back), "width = 7\nheight = 3\nmax_value = 255\n");
    EXPECT_EQ(std::string(back.magic_num, 2), "P5");
    EXPECT_EQ(back.width, 7);
    EXPECT_EQ(back.height, 3);
    EXPECT_EQ(back.max_value, 255);
    ASSERT_NE(back.raw_data, nullptr);
    EXPECT_EQ(0, std::memcmp(back.raw_data, pixels.data(), pixels.size()));
    // The pixel buffer belongs to the caller after a successful read and is released with free,
    // not delete.
    std::free(back.raw_data);
}

TEST(Pgm, OneCommentLineAfterTheMagicIsSkipped) {
    PGM_File p = garbage();
    // The digits in the comment would be taken for a 0 x 0 picture if the line were parsed.
    // Samples 1 and 2 come back unscaled although the maximum is 15.
    EXPECT_EQ(read_text("P5\n# made by hand, 0 0\n2 1\n15\n\x01\x02", p),
              "width = 2\nheight = 1\nmax_value = 15\n");
    ASSERT_NE(p.raw_data, nullptr);
    EXPECT_EQ(p.raw_data[0], 1);
    EXPECT_EQ(p.raw_data[1], 2);
    std::free(p.raw_data);
    // A long comment is dropped, not collected.
    PGM_File q = garbage();
    read_text("P5\n#" + std::string(500, 'c') + "\n1 1\n255\nZ", q);
    ASSERT_NE(q.raw_data, nullptr);
    EXPECT_EQ(q.raw_data[0], 'Z');
    std::free(q.raw_data);
}

TEST(Pgm, EmptyPictureHasHeaderOnly) {
    PGM_File empty{{'P', '5'}, 0, 0, 255, nullptr};
    EXPECT_EQ(write_text(empty), "P5\n0 0\n255\n");
    PGM_File p = garbage();
    // A failed read also leaves a null pointer and zero sizes, so it is the exact text, with no
    // "read_pgm: " message, that marks this read as a success.
    EXPECT_EQ(read_text("P5\n0 0\n255\n", p), "width = 0\nheight = 0\nmax_value = 255\n");
    EXPECT_EQ(p.raw_data, nullptr);
    EXPECT_EQ(p.width, 0);
    // Two negative sizes multiply to a positive count but name no pixels.
    PGM_File neg{{'P', '5'}, -2, -3, 255, nullptr};
    // The product is 6, so a writer that looked at the count alone would fetch six bytes through
    // the null pointer.
    EXPECT_EQ(write_text(neg), "P5\n-2 -3\n255\n");
}

TEST(Pgm, MalformedFilesStopWithAMessageAndAnEmptyRecord) {
    // The rows follow the reader's progress: `printed` lists the fields accepted before the
    // failure. A number needs white space behind it, so "P5\n4 3" reports the width but refuses
    // the height 3 that runs into the end of the file.
    struct Row {
        const char* what;
        std::string file;
        const char* printed; // what comes before the message
        const char* message;
    } rows[] = {
        {"empty file", "", "", "ends in the magic line"},
        {"magic without line feed", "P5", "", "ends in the magic line"},
        {"long magic", "P5 7 3\n255\n", "", "longer than two"},
        {"nothing after magic", "P5\n", "", "ends before the width"},
        {"comment never ends", "P5\n# no end", "", "ends in the comment line"},
        {"width without space", "P5\n12", "", "no width"},
        {"width runs on", "P5\n" + std::string(200, '7'), "", "no width"},
        {"width not a number", "P5\nab 3\n255\n", "", "no width"},
        {"negative width", "P5\n-4 3\n255\n", "", "no width"},
        {"width overflows", "P5\n99999999999 3\n255\n", "", "no width"},
        {"height never ends", "P5\n4 3", "width = 4\n", "no height"},
        {"negative height", "P5\n4 -3\n255\n", "width = 4\n", "no height"},
        {"max value missing", "P5\n4 3\n", "width = 4\nheight = 3\n", "no maximum"},
        {"max value too large", "P5\n4 3\n70000\n", "width = 4\nheight = 3\n", "no maximum"},
        {"short pixels", "P5\n4 3\n255\nabc", "width = 4\nheight = 3\nmax_value = 255\n",
         "ends before the last pixel"},
        {"huge picture", "P5\n2000000000 2000000000\n255\n",
         "width = 2000000000\nheight = 2000000000\nmax_value = 255\n", "too large"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PGM_File p = garbage();
        const std::string out = read_text(row.file, p);
        EXPECT_EQ(out.substr(0, std::strlen(row.printed)), row.printed);
        EXPECT_NE(out.find(std::string("read_pgm: ")), std::string::npos) << out;
        EXPECT_NE(out.find(row.message), std::string::npos) << out;
        // The pointer was null from the start. The sizes began as 0x5A5A5A5A, and several rows had
        // already accepted a width of 4, so the zeros below prove that the reader resets the
        // record on failure.
        EXPECT_EQ(p.raw_data, nullptr);
        EXPECT_EQ(p.width, 0);
        EXPECT_EQ(p.height, 0);
    }
}

TEST(Pgm, NullArgumentsAreIgnored) {
    write_pgm(nullptr, nullptr);
    read_pgm(nullptr, nullptr);
    PGM_File p = garbage();
    testing::internal::CaptureStdout();
    read_pgm(nullptr, &p);
    std::fflush(stdout);
    // Ends the capture, as gtest allows one at a time. The text is dropped: this test does not pin
    // down what a null stream prints.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.raw_data, nullptr);
}
