// Device discovery and the two small text and file helpers.
#include "signage.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// The discovered path lives until the program ends: at most 8 characters.
char path_storage[9];

struct PipeCloser {
    FILE* pipe;
    ~PipeCloser() {
        if (pipe && pclose(pipe) != 0)
            fputs(" Error: Failed to close command stream \n", stderr);
    }
};

} // namespace

char* mid(char* dst, char* src, int n, int m) {
    const int len = static_cast<int>(strlen(src));
    if (n > len)
        n = len - m;
    if (m < 0)
        m = 0;
    if (m > len)
        return nullptr;
    // Front to back, so dst may be src itself.
    int i = 0;
    for (; i < n && src[m + i] != '\0'; ++i)
        dst[i] = src[m + i];
    dst[i] = '\0';
    return dst;
}

void checkUSBdev() {
    FILE* listing = popen("lsscsi -g", "r");
    if (!listing)
        return;
    PipeCloser closer{listing};
    char data[512];
    if (!fgets(data, sizeof data, listing))
        return;
    // The generic node of the first device starts at column 64.
    if (strlen(data) < 64)
        return;
    mid(data, data, 8, 64);
    memcpy(path_storage, data, strlen(data) + 1);
    path = path_storage;
}

int checkFileExist(const char* fpath) {
    if (access(fpath, F_OK) != 0)
        return 0;
    printf("== FILE EXIST : %s ==\n", fpath);
    return 1;
}
