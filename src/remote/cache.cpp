// Files of the cache folder.
#include "cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vx3260/common/c_handle.h"

namespace vx3260::remote::detail {

namespace {

// With O_DIRECTORY and O_NOFOLLOW an open fails on a file or a link, so a folder swapped for a
// link after is_dir_entry() looked is still not entered.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper trees are not ours; they are left alone rather than walked.
constexpr int kMaxDepth = 32;

using dir_ptr = c_ptr<DIR, closedir>;

// The names in a folder, without "." and "..".
std::vector<std::string> names_in(int dir) {
    std::vector<std::string> names;
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and the
    // caller's `dir` stays open. If fdopendir fails, the duplicate is still owned here.
    unique_fd copy(fcntl(dir, F_DUPFD_CLOEXEC, 0));
    // A folder that can't be read looks the same as an empty one to the callers.
    if (!copy)
        return names;
    dir_ptr d(fdopendir(copy.get()));
    if (!d)
        return names;
    // The stream owns the descriptor now.
    (void)copy.release();
    // A duplicate shares its read position with the original, so an earlier listing of the same
    // folder would have left it at the end.
    rewinddir(d.get());
    // The names are all collected before a caller acts on them, so deleting entries doesn't
    // disturb the reading.
    while (const dirent* e = readdir(d.get())) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..")
            names.emplace_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A link to a folder is not a folder here, so callers unlink or list the link itself. An entry
// that can't be examined also gives false.
bool is_dir_entry(int dir, const std::string& name) {
    struct stat st {};
    return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Works from the inside out, because a folder can only be removed when empty. Errors are not
// reported: what can't be removed stays, and so do the folders above it.
void remove_inside(int dir, int depth) {
    for (const std::string& name : names_in(dir)) {
        if (is_dir_entry(dir, name)) {
            if (depth < kMaxDepth) {
                unique_fd sub(openat(dir, name.c_str(), kDirFlags));
                if (sub)
                    remove_inside(sub.get(), depth + 1);
            }
            // For a folder beyond kMaxDepth that was not entered, this succeeds only if it is
            // empty.
            unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dir, name.c_str(), 0);
        }
    }
}

void walk(int dir, const std::string& prefix, int depth, const std::vector<std::string>& skip,
          Listing& out) {
    for (const std::string& name : names_in(dir)) {
        // Names are skipped only at the top: with "tmp" in `skip`, "tmp" is left out but "a/tmp"
        // is listed.
        if (depth == 0 && std::find(skip.begin(), skip.end(), name) != skip.end())
            continue;
        const std::string path = prefix + name;
        if (is_dir_entry(dir, name)) {
            // A folder this deep appears in neither list.
            if (depth >= kMaxDepth)
                continue;
            unique_fd sub(openat(dir, name.c_str(), kDirFlags));
            if (sub)
                walk(sub.get(), path + "/", depth + 1, skip, out);
            // Added after its contents, so "a/b" comes before "a" and a caller can remove folders
            // in list order.
            out.dirs.push_back(path);
        } else {
            out.files.push_back(path);
        }
    }
}

} // namespace

// This is the GNU strerror_r, which may return a text of its own and leave the buffer unused, so
// its result is what counts. Call it before anything else can change errno.
std::string errno_text() {
    char buffer[256];
    return strerror_r(errno, buffer, sizeof buffer);
}

// Walks down one component at a time, each opened relative to the descriptor of the one before, so
// a link anywhere in `rel` stops it. Folders made before a failure stay.
Result<unique_fd> open_dir(int at, const std::string& rel, bool create) {
    // Starting from a duplicate gives the caller a descriptor of its own even when `rel` is empty,
    // and leaves `at` open.
    unique_fd current(fcntl(at, F_DUPFD_CLOEXEC, 0));
    if (!current)
        return fail(errno_text());
    std::size_t from = 0;
    while (from < rel.size()) {
        auto slash = rel.find('/', from);
        if (slash == std::string::npos)
            slash = rel.size();
        const std::string part = rel.substr(from, slash - from);
        from = slash + 1;
        // Doubled and trailing slashes are ignored: "a//b/" opens "a", then "b".
        if (part.empty())
            continue;
        unique_fd next(openat(current.get(), part.c_str(), kDirFlags));
        if (!next && errno == ENOENT && create) {
            // EEXIST means another process made the entry after the open failed. The second open
            // uses the same flags, so it must still be a real folder.
            if (mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
                return fail("cannot make the folder " + rel + ": " + errno_text());
            next.reset(openat(current.get(), part.c_str(), kDirFlags));
        }
        // Here errno comes from the last openat. A link can show up as ELOOP or ENOTDIR, hence one
        // message for both.
        if (!next)
            return fail((errno == ELOOP || errno == ENOTDIR)
                            ? "the folder " + rel + " is a link or not a folder"
                            : "cannot open the folder " + rel + ": " + errno_text());
        current = std::move(next);
    }
    return current;
}

Result<TempFile> create_temp(int dir, std::mt19937_64& random) {
    static constexpr char digits[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 16; ++attempt) {
        TempFile temp;
        temp.name = "tmp-";
        std::uint64_t r = random();
        // Sixteen hex digits use up the 64 bits, lowest four first: 0x1a gives "a1" and then
        // fourteen zeros.
        for (int i = 0; i < 16; ++i, r >>= 4)
            temp.name += digits[r & 15];
        // O_EXCL makes the open fail if the name exists, so another writer's file is never reused.
        temp.fd.reset(openat(dir, temp.name.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (temp.fd)
            return temp;
        // Only a taken name is worth another try; other errors would repeat.
        if (errno != EEXIST)
            break;
    }
    return fail("cannot make a file in the cache: " + errno_text());
}

// A write may take only part of the data, so the loop goes on from `done`. After an error the file
// may hold the first part.
Result<void> write_all(int fd, const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno_text());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Reads at its own offset and neither uses nor moves the descriptor's position, so a file just
// written can be read back through the same descriptor.
Result<std::string> read_all(int fd) {
    std::string data;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno_text());
        }
        if (n == 0)
            return data;
        data.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

// For "a/b/c" the folder "a/b" is opened through open_dir, so a link among the parents gives false
// too, and "c" is then examined without following it. Without a slash the parent is `dir` itself.
bool is_regular(int dir, const std::string& rel) {
    const auto slash = rel.rfind('/');
    const auto parent =
        open_dir(dir, slash == std::string::npos ? "" : rel.substr(0, slash), false);
    if (!parent)
        return false;
    const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    struct stat st {};
    return fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
}

void empty_dir(int dir) {
    remove_inside(dir, 0);
}

void remove_tree(int dir, const std::string& name) {
    if (is_dir_entry(dir, name)) {
        unique_fd sub(openat(dir, name.c_str(), kDirFlags));
        // Starts at depth 1 because `name` is already one level below `dir`; the depth limit then
        // falls at the same place as in empty_dir.
        if (sub)
            remove_inside(sub.get(), 1);
        unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
        unlinkat(dir, name.c_str(), 0);
    }
}

std::vector<std::string> folders_in(int dir) {
    std::vector<std::string> out;
    for (const std::string& name : names_in(dir))
        if (is_dir_entry(dir, name))
            out.push_back(name);
    return out;
}

Listing list_tree(int dir, const std::vector<std::string>& skip) {
    Listing out;
    walk(dir, "", 0, skip, out);
    return out;
}

} // namespace vx3260::remote::detail
