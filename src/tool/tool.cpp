/*
 * Prints time stamps, messages and hex dumps, and turns 32-bit words between byte orders. The
 * functions do not call each other and share no state; each works on the memory its caller passes
 * in. Pointers and lengths are taken as given, so a buffer must really hold the size stated for
 * it.
 */
#include "tool.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

void current_date_time(char* timestamp) {
    char buf[80];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(buf, sizeof buf, "%Y-%m-%d.%X\t", &local);
    strcpy(timestamp, buf);
}

int perr(FILE* /*log*/, const char* format, ...) {
    printf("%s, %s. log file is null\n", "tool.cpp", __func__);
    va_list ap;
    va_start(ap, format);
    const int written = vfprintf(stderr, format, ap);
    va_end(ap);
    return written;
}

void display_buffer_hex(unsigned char* buffer, unsigned int size) {
    for (unsigned int off = 0; off < size; off += 16) {
        printf("\n  %08x  ", off);
        for (unsigned int k = 0; k < 16; ++k) {
            // off is below size here, so the subtraction cannot wrap. With 20 bytes the second row
            // has 4 values and 12 blank cells, which keep its text column aligned.
            if (k < size - off)
                printf("%02x", buffer[off + k]);
            else
                printf("  ");
            putchar(' ');
        }
        putchar(' ');
        for (unsigned int k = 0; k < 16 && k < size - off; ++k) {
            const unsigned char c = buffer[off + k];
            putchar(c >= 0x20 && c <= 0x7E ? c : '.');
        }
    }
    putchar('\n');
}

void EndianLittleBig(unsigned int* buf, unsigned int size) {
    // Through bytes, so the reversal is the same on either host order.
    auto* bytes = reinterpret_cast<unsigned char*>(buf);
    // size counts bytes, not words: 10 gives two words.
    for (unsigned int w = 0; w < size / 4; ++w) {
        unsigned char* p = bytes + 4 * std::size_t{w};
        std::swap(p[0], p[3]);
        std::swap(p[1], p[2]);
    }
}

int endian_big_to_little(unsigned char* buf) {
    // Each byte is widened before its shift, since a promoted int could not hold 0x80 << 24. The
    // bytes 00 00 01 02 give 258.
    const std::uint32_t v = std::uint32_t{buf[0]} << 24 | std::uint32_t{buf[1]} << 16 |
                            std::uint32_t{buf[2]} << 8 | std::uint32_t{buf[3]};
    return static_cast<int>(v); // two's complement, so 0xFFFFFFFE is -2
}
