// Device discovery and the two small text and file helpers.
#include "signage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// The discovered path lives until the program ends.
std::string path_storage;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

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
    // The whole first line, however long: a node name cut short names
    // another device.
    char* raw = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = getline(&raw, &capacity, listing);
    const std::unique_ptr<char, FreeDeleter> line(raw);
    // The generic node of the first device starts at column 64 and runs to
    // the first blank or the line end.
    if (length < 64)
        return;
    const char* name = line.get() + 64;
    path_storage.assign(name, std::strcspn(name, " \t\r\n"));
    path = path_storage.data();
}

int checkFileExist(const char* fpath) {
    if (access(fpath, F_OK) != 0)
        return 0;
    printf("== FILE EXIST : %s ==\n", fpath);
    return 1;
}
