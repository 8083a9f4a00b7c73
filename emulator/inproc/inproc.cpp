/*
 * Defines ioctl() and close() for the executable it is linked into. Both look at one mutex-guarded
 * map from descriptor to handler: ioctl() runs the handler it finds, or passes the call to the
 * next definition, found with dlsym(). attach() adds entries; detach() and close() remove them.
 */
#include "vx3260emu/inproc.h"

#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);

std::mutex& table_lock() {
    static std::mutex m;
    return m;
}

std::map<int, vx3260emu::SgHandler>& table() {
    static std::map<int, vx3260emu::SgHandler> t;
    return t;
}

IoctlFn real_ioctl() {
    static IoctlFn fn = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return fn;
}

CloseFn real_close() {
    static CloseFn fn = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
    return fn;
}

// Copy of the handler for `fd`, or an empty one; called without holding the
// lock while the handler runs, so a handler may attach or detach.
vx3260emu::SgHandler handler_for(int fd) {
    std::lock_guard<std::mutex> g(table_lock());
    auto it = table().find(fd);
    return it == table().end() ? vx3260emu::SgHandler{} : it->second;
}

bool forget(int fd) {
    std::lock_guard<std::mutex> g(table_lock());
    return table().erase(fd) != 0;
}

} // namespace

namespace vx3260emu {

int attach(SgHandler handler) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::lock_guard<std::mutex> g(table_lock());
    table()[fd] = std::move(handler);
    return fd;
}

void detach(int fd) {
    // Only the call that removed the entry closes the descriptor, so a second detach() cannot
    // close a number that has since been reused.
    if (forget(fd))
        real_close()(fd);
}

} // namespace vx3260emu

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (auto h = handler_for(fd)) {
        if (request == SG_IO)
            return h(*static_cast<sg_io_hdr_t*>(arg));
        if (request == SG_GET_VERSION_NUM) {
            *static_cast<int*>(arg) = 30536;
            return 0;
        }
        // Other requests on an attached descriptor stop here and never reach the /dev/null behind
        // it.
        errno = ENOTTY;
        return -1;
    }
    return real_ioctl()(fd, request, arg);
}

extern "C" int close(int fd) {
    // Forgetting comes first: once closed, the number may go to an attach() in another thread,
    // whose new entry would then be erased.
    forget(fd);
    return real_close()(fd);
}
