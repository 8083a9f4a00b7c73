// Binary PGM ("P5") pictures read from and written to caller-opened streams.
#pragma once

#include <stdio.h>

typedef struct _TPGM_FILE_DATA {
    char magic_num[2]; // as read; no terminator
    int width;
    int height;
    int max_value;           // informational: pixels are always one byte
    unsigned char* raw_data; // width x height bytes, top row first; caller frees
} PGM_File;

#ifdef __cplusplus
extern "C" {
#endif

// Reads one picture into the record and prints the three header numbers.
void read_pgm(FILE* pgm_img, PGM_File* _pgm_file);
// Writes the record as one picture.
void write_pgm(FILE* pgm_img, PGM_File* _pgm_file);

#ifdef __cplusplus
}
#endif
