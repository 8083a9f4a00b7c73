// A small program run under vx3260-emu by the launcher tests: it performs the
// steps named on its command line and prints one line per step.
//   open PATH | open64 PATH | open2 PATH | open64_2 PATH | openat64 PATH
//   openat DIR NAME | fopen PATH | fopen64 PATH | close | version | ioctl-other
//   sysinfo | refresh MODE | cat PATH | sgio PATH | marker PATH | ready
//   sleep S | raise SIG | exit N | pid | write PATH TEXT | fwrite PATH TEXT
//   list | fslist | probe PATH | vendor PATH
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <scsi/sg.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// glibc's fortified open calls, declared by hand so the open2 and open64_2 steps can call them by
// name. They take no mode argument, so they suit opens without O_CREAT.
extern "C" int __open_2(const char*, int);
extern "C" int __open64_2(const char*, int);

namespace {

// Shared by the steps: the descriptor opens set it, version, ioctl-other, sysinfo, refresh and
// close use it, and sgio swaps it for a moment. At -1, before any open, an ioctl on it fails.
int fd = -1;

// Gives the symbolic name, such as ENOENT, which does not depend on the locale. It reads errno, so
// call it before anything else that may change errno.
const char* err() {
    const char* n = strerrorname_np(errno);
    return n != nullptr ? n : "?";
}

// Sends a vendor block; prints the status line.
int request(unsigned char opcode, int dir, unsigned char* data, unsigned len,
            const unsigned char* extra = nullptr) {
    unsigned char cdb[16] = {0xFE, 0, 0, 0, 0, 0, opcode};
    // The nine bytes land on bytes 2 to 10 and so cover the opcode at byte 6. A caller that passes
    // them must repeat the opcode at extra[4], or the block goes out with another one.
    if (extra != nullptr)
        std::memcpy(cdb + 2, extra, 9);
    unsigned char sense[32] = {};
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.cmd_len = 16;
    h.cmdp = cdb;
    h.dxfer_direction = dir;
    h.dxferp = data;
    h.dxfer_len = len;
    h.sbp = sense;
    h.mx_sb_len = sizeof sense;
    // A negative return means the ioctl itself failed and has been reported here. A SCSI error
    // still comes back as a status of 0 or more, so callers can tell the two apart.
    if (ioctl(fd, SG_IO, &h) < 0) {
        std::printf("SG_IO: %s\n", err());
        return -1;
    }
    return h.status;
}

// A request with any block on descriptor `d`; -1 when the ioctl fails.
int command(int d, std::vector<unsigned char> cdb, int dir, unsigned char* data, unsigned len) {
    unsigned char sense[32] = {};
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    // The length follows the vector, so 6-byte SCSI commands and 16-byte vendor blocks share this
    // path.
    h.cmd_len = static_cast<unsigned char>(cdb.size());
    // The header wants a pointer to non-const bytes, which is why the block is taken by value.
    h.cmdp = cdb.data();
    h.dxfer_direction = dir;
    h.dxferp = data;
    h.dxfer_len = len;
    h.sbp = sense;
    h.mx_sb_len = sizeof sense;
    return ioctl(d, SG_IO, &h) < 0 ? -1 : h.status;
}

// Directory order is unspecified, so sorting makes the printed line repeatable. Each name brings
// its own leading space, and an empty list adds nothing after the colon.
std::string sorted_names(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names)
        out += " " + n;
    return out;
}

unsigned be32(const unsigned char* p) {
    // The top bytes are widened to unsigned before shifting, because a byte of 0x80 or more
    // shifted by 24 as an int would run into the sign bit. Bytes 00 00 04 00 give 1024.
    return (unsigned{p[0]} << 24) | (unsigned{p[1]} << 16) | (unsigned{p[2]} << 8) | p[3];
}

void put32(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

} // namespace

int main(int argc, char** argv) {
    // Without buffering each line reaches the reader at once, and nothing printed is lost when a
    // later raise step kills the process.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Set by sysinfo and read by refresh. Without an earlier sysinfo they stay 0, so refresh
    // writes no rows and sends just its final command.
    unsigned width = 0, height = 0, base = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        // Takes the next word and moves i past it, so the loop does not read an argument as a
        // step. When the words run out it gives an empty string.
        auto arg = [&] { return i + 1 < argc ? argv[++i] : ""; };
        if (step == "open") {
            const char* p = arg();
            fd = open(p, O_RDWR);
            if (fd < 0)
                std::printf("open %s: %s\n", p, err());
            else
                std::printf("open %s: ok\n", p);
        } else if (step == "open64" || step == "open2" || step == "open64_2" ||
                   step == "openat64") {
            // The other entry points the C library offers for the same open.
            const char* p = arg();
            // The last branch needs no test, since the condition above admits just four names.
            // AT_FDCWD makes a relative path resolve as it does for open.
            fd = step == "open64"     ? open64(p, O_RDWR)
                 : step == "open2"    ? __open_2(p, O_RDWR)
                 : step == "open64_2" ? __open64_2(p, O_RDWR)
                                      : openat64(AT_FDCWD, p, O_RDWR);
            std::printf("%s %s: %s\n", step.c_str(), p, fd < 0 ? err() : "ok");
        } else if (step == "fopen64") {
            const char* p = arg();
            FILE* f = fopen64(p, "r+");
            std::printf("fopen64 %s: %s\n", p, f == nullptr ? err() : "ok");
            if (f != nullptr)
                std::fclose(f);
        } else if (step == "openat") {
            // Two separate statements fix the order of the words; as arguments of one call they
            // could be evaluated in either order.
            const char* dir = arg();
            const char* name = arg();
            int d = open(dir, O_RDONLY | O_DIRECTORY);
            fd = openat(d, name, O_RDWR);
            std::printf("openat %s %s: %s\n", dir, name, fd < 0 ? err() : "ok");
            // Closing the directory does not affect the descriptor openat returned, and doing it
            // after the print keeps errno intact for the message.
            close(d);
        } else if (step == "fopen") {
            const char* p = arg();
            FILE* f = std::fopen(p, "r+");
            std::printf("fopen %s: %s\n", p, f == nullptr ? err() : "ok");
            if (f != nullptr)
                std::fclose(f);
        } else if (step == "close") {
            std::printf("close: %d\n", close(fd));
        } else if (step == "version") {
            int v = 0;
            int rc = ioctl(fd, SG_GET_VERSION_NUM, &v);
            std::printf("version: %d %s\n", rc == 0 ? v : -1, rc == 0 ? "" : err());
        } else if (step == "ioctl-other") {
            termios t{};
            // A terminal request rather than an sg one, to show how the descriptor answers an
            // ioctl outside the SG_ family.
            int rc = ioctl(fd, TCGETS, &t);
            std::printf("TCGETS: %s\n", rc == 0 ? "ok" : err());
        } else if (step == "sysinfo") {
            unsigned char rec[128] = {};
            // Bytes 2..10 of the block: signature, opcode, 0, 01, 0, 02.
            const unsigned char extra[9] = {'3', '2', '6', '0', 0x80, 0, 1, 0, 2};
            int st = request(0x80, SG_DXFER_FROM_DEV, rec, 128, extra);
            // After a failed ioctl the panel values keep what they had, and request() has already
            // printed the reason.
            if (st >= 0) {
                width = be32(rec + 16), height = be32(rec + 20), base = be32(rec + 28);
                std::printf("sysinfo: status %d panel %ux%u base 0x%X\n", st, width, height, base);
            }
        } else if (step == "refresh") {
            // A gradient written row by row, then a full refresh.
            const unsigned mode = static_cast<unsigned>(std::atoi(arg()));
            std::vector<unsigned char> row(width);
            // Multiplying before dividing spreads 0 to 255 over the row: with a width of 1024, x =
            // 1023 gives 255, so the value fits a byte.
            for (unsigned x = 0; x < width; ++x)
                row[x] = static_cast<unsigned char>(x * 256 / width);
            int bad = 0;
            for (unsigned y = 0; y < height; ++y) {
                unsigned char extra[9] = {};
                // One byte per pixel, so row y starts y * width bytes after the base. extra[5] and
                // extra[6] become the length in bytes 7 and 8 of the block: 1024 is 04 00.
                put32(extra, base + y * width);
                extra[4] = 0xA5;
                extra[5] = static_cast<unsigned char>(width >> 8);
                extra[6] = static_cast<unsigned char>(width);
                // Counts both a failed ioctl (-1) and a nonzero SCSI status, and carries on with
                // the next row either way.
                bad += request(0xA5, SG_DXFER_TO_DEV, row.data(), width, extra) != 0;
            }
            unsigned char arg28[28];
            // Source address, mode, left, top, width, height and a final 1, sent as big-endian
            // words.
            const unsigned words[7] = {base, mode, 0, 0, width, height, 1};
            for (int k = 0; k < 7; ++k)
                put32(arg28 + 4 * k, words[k]);
            int st = request(0x94, SG_DXFER_TO_DEV, arg28, 28);
            std::printf("refresh: %d bad rows, status %d\n", bad, st);
        } else if (step == "cat") {
            const char* p = arg();
            FILE* f = std::fopen(p, "r");
            if (f == nullptr) {
                std::printf("cat %s: %s\n", p, err());
                // A step that fails prints its line and the program goes on; it does not change
                // the exit code.
                continue;
            }
            char buf[256];
            std::size_t n = std::fread(buf, 1, sizeof buf, f);
            std::fclose(f);
            // The same file is read again through a plain descriptor, so the printed line shows
            // both routes side by side.
            int o = open(p, O_RDONLY);
            char buf2[256];
            ssize_t n2 = o < 0 ? -1 : read(o, buf2, sizeof buf2);
            if (o >= 0)
                close(o);
            // The buffers have no terminating zero, so the precision bounds what is printed. A
            // failed open or read gives n2 = -1, which is printed as zero characters.
            std::printf("cat %s: fopen '%.*s' open '%.*s'\n", p, static_cast<int>(n), buf,
                        static_cast<int>(n2 < 0 ? 0 : n2), buf2);
        } else if (step == "sgio") {
            const char* p = arg();
            int o = open(p, O_RDONLY);
            // request() works on the shared descriptor, so it is swapped in for one call and then
            // put back for later steps. Nothing is printed unless the ioctl fails.
            int saved = fd;
            fd = o;
            request(0x80, SG_DXFER_NONE, nullptr, 0);
            fd = saved;
            close(o);
        } else if (step == "marker") {
            FILE* f = std::fopen(arg(), "w");
            if (f != nullptr)
                std::fclose(f);
        } else if (step == "write") {
            const char* p = arg();
            const char* text = arg();
            int o = open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The message is printed before close, so err() still names the call that failed.
            const bool ok = o >= 0 && ::write(o, text, std::strlen(text)) >= 0;
            std::printf("write %s: %s\n", p, ok ? "ok" : err());
            if (o >= 0)
                close(o);
        } else if (step == "fwrite") {
            const char* p = arg();
            const char* text = arg();
            FILE* f = std::fopen(p, "w");
            std::printf("fwrite %s: %s\n", p, f == nullptr ? err() : "ok");
            if (f != nullptr) {
                std::fputs(text, f);
                std::fclose(f);
            }
        } else if (step == "list") {
            // The SCSI generic nodes, as a tool reads them with opendir.
            DIR* d = opendir("/sys/class/scsi_generic");
            if (d == nullptr) {
                std::printf("list: %s\n", err());
                continue;
            }
            std::vector<std::string> names;
            while (const dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            closedir(d);
            std::printf("list:%s\n", sorted_names(names).c_str());
        } else if (step == "fslist") {
            std::error_code ec;
            std::vector<std::string> names;
            // With the error_code form, a directory that cannot be opened gives an empty range
            // instead of an exception, and the reason is appended to the line.
            for (const auto& e : std::filesystem::directory_iterator("/sys/class/scsi_generic", ec))
                names.push_back(e.path().filename().string());
            std::printf("fslist:%s%s\n", sorted_names(names).c_str(),
                        ec ? (" " + ec.message()).c_str() : "");
        } else if (step == "probe") {
            // What a discovery tool asks a node: driver version, TEST UNIT
            // READY, standard INQUIRY and the unit serial number page.
            const char* p = arg();
            int d = open(p, O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (d < 0) {
                std::printf("probe %s: %s\n", p, err());
                continue;
            }
            // Clears O_NONBLOCK alone and keeps the other status flags, so the commands that
            // follow run on a blocking descriptor.
            fcntl(d, F_SETFL, fcntl(d, F_GETFL) & ~O_NONBLOCK);
            int version = 0;
            ioctl(d, SG_GET_VERSION_NUM, &version);
            const int tur = command(d, {0, 0, 0, 0, 0, 0}, SG_DXFER_NONE, nullptr, 0);
            unsigned char std_data[96] = {}, serial[96] = {};
            const int inq = command(d, {0x12, 0, 0, 0, 96, 0}, SG_DXFER_FROM_DEV, std_data, 96);
            // Byte 1 asks for a product data page, byte 2 picks page 0x80, and 96 is the
            // allocation length matching the buffer.
            const int vpd = command(d, {0x12, 1, 0x80, 0, 96, 0}, SG_DXFER_FROM_DEV, serial, 96);
            close(d);
            // The identity fields have fixed widths and no terminator, hence the precisions 8, 16
            // and 4. Byte 3 of the serial page holds the length of the text that starts at byte 4.
            std::printf(
                "probe %s: version %d tur %d inquiry %d type %u '%.8s' '%.16s' '%.4s' "
                "serial %d '%.*s'\n",
                p, version, tur, inq, std_data[0] & 0x1Fu, reinterpret_cast<char*>(std_data + 8),
                reinterpret_cast<char*>(std_data + 16), reinterpret_cast<char*>(std_data + 32), vpd,
                static_cast<int>(serial[3]), reinterpret_cast<char*>(serial + 4));
        } else if (step == "vendor") {
            // The system information command, sent to any node.
            const char* p = arg();
            int d = open(p, O_RDWR);
            unsigned char rec[128] = {};
            // Status -1 stands for a failed open as well as a failed ioctl; the printed descriptor
            // tells which.
            const int st =
                d < 0 ? -1
                      : command(d, {0xFE, 0, '3', '2', '6', '0', 0x80, 0, 1, 0, 2, 0, 0, 0, 0, 0},
                                SG_DXFER_FROM_DEV, rec, 128);
            std::printf("vendor %s: fd %d status %d\n", p, d, st);
            if (d >= 0)
                close(d);
        } else if (step == "pid") {
            std::printf("pid %d\n", static_cast<int>(getpid()));
        } else if (step == "ready") {
            std::printf("ready\n");
        } else if (step == "sleep") {
            sleep(static_cast<unsigned>(std::atoi(arg())));
        } else if (step == "raise") {
            std::raise(std::atoi(arg()));
        } else if (step == "exit") {
            return std::atoi(arg());
        } else {
            std::printf("unknown step %s\n", step.c_str());
            // Stops at once, so a misspelt step cannot pass as a run that did its work.
            return 99;
        }
    }
    return 0;
}
