// Diagnostic helpers: local time stamp, error print, hex dump and big-endian
// word conversions. Nothing here touches the device.
#pragma once

#include <cstdio>

// Writes the local time as "%Y-%m-%d.%X\t" into `timestamp` (20 characters
// and the NUL in the default locale; the caller's buffer must hold it).
void current_date_time(char* timestamp);

// Notes on standard output that there is no log file, then formats `format` onto
// standard error. Returns what the formatted write returns. `log` is unused.
int perr(FILE* log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Hex dump of `size` bytes on standard output, 16 per line with a text column.
void display_buffer_hex(unsigned char* buffer, unsigned int size);

// Reverses the bytes of each whole 32-bit word of a `size`-byte buffer in place;
// trailing bytes of an incomplete word stay as they are.
void EndianLittleBig(unsigned int* buf, unsigned int size);

// The big-endian 32-bit number stored at `buf` (any alignment), as a signed int.
int endian_big_to_little(unsigned char* buf);
