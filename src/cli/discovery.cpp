/*
 * Finds the controller a command is to talk to among the SCSI generic nodes. find_controller loads
 * the table of known vendor and product pairs, then either probes the one node the user named or
 * scans them all, and hands the open connection of the single match to its caller. A probe opens a
 * node, makes sure it answers as SCSI generic and sends an INQUIRY; the identity it returns is
 * compared with the table. Problems in the table's file become warnings, while a missing or
 * ambiguous controller ends the command.
 */
#include "discovery.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>

#include "vx3260/common/c_handle.h"
#include "vx3260/common/unique_fd.h"

namespace vx3260::cli {

namespace {

constexpr const char* kBuiltinVendor = "VXSYS";
constexpr const char* kBuiltinProduct = "VX3260 EPD CTRL";
constexpr const char* kDefaultControllersFile = "/etc/vx3260/controllers";

// The number of an "sgN" entry, or -1.
long sg_number(const char* name) {
    // "sg12" gives 12; "sg", "sg1a" and "sda" give -1.
    if (std::strncmp(name, "sg", 2) != 0 || name[2] == '\0')
        return -1;
    long n = 0;
    for (const char* p = name + 2; *p; ++p) {
        // The bound is tested before the multiplication, so n reaches at most 100000000 * 10 + 9 =
        // 1000000009, which fits even a 32-bit long.
        if (*p < '0' || *p > '9' || n > 100000000)
            return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}

// Nothing when the folder cannot be opened.
std::optional<std::vector<std::string>> sg_entries(const char* folder) {
    // The number comes first in the pair so that the sort is numeric: sg2 before sg10, where
    // sorting the names would turn them round.
    std::vector<std::pair<long, std::string>> found;
    const vx3260::c_ptr<DIR, ::closedir> dir(::opendir(folder));
    // Kept apart from an empty list: scsi_generic_nodes goes on to another folder only when this
    // one could not be opened.
    if (!dir)
        return std::nullopt;
    // The path is put under /dev whichever folder was read, since the entries of /sys only lend
    // their names.
    while (const dirent* e = ::readdir(dir.get()))
        if (const long n = sg_number(e->d_name); n >= 0)
            found.emplace_back(n, std::string("/dev/") + e->d_name);
    std::sort(found.begin(), found.end());
    std::vector<std::string> nodes;
    for (auto& f : found)
        nodes.push_back(std::move(f.second));
    return nodes;
}

// Strips the carriage return too, so lines ending in CR LF are read like others. Blanks inside the
// text stay.
std::string trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

std::string errno_text(int e) {
    return std::generic_category().message(e);
}

// The whole file (at most 1 MiB) into `text`; the errno of a failure.
int read_small_file(const std::string& path, std::string& text) {
    const vx3260::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return errno;
    char buf[4096];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A signal interrupted the read before any data came; it is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        // Tested after appending, so exactly 1 MiB passes and the text never exceeds the limit by
        // more than one buffer. After an error `text` may hold a part of the file, which load does
        // not use.
        if (text.size() > (std::size_t{1} << 20)) {
            err = EFBIG;
            break;
        }
    }
    return err;
}

} // namespace

// An empty /sys folder is a valid answer, no nodes, and /dev is then not read.
std::vector<std::string> scsi_generic_nodes() {
    // Just try to open it: a stat first would see the real machine where the
    // emulator redirects only the open.
    if (auto nodes = sg_entries("/sys/class/scsi_generic"))
        return std::move(*nodes);
    return sg_entries("/dev").value_or(std::vector<std::string>{});
}

// Every table starts with the built-in pair; parse adds to it, so a file can extend the list but
// not remove that pair.
IdentityTable::IdentityTable() : rules_{{kBuiltinVendor, kBuiltinProduct}} {}

// Goes on after a bad line: it adds a warning with name and line number and keeps the other rules.
// Blank lines and those starting with # are skipped silently but still counted.
IdentityTable IdentityTable::parse(std::string_view text, const std::string& name,
                                   std::vector<std::string>& warnings) {
    IdentityTable t;
    std::size_t line_no = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Removes the line and its newline; a last line without one takes all the rest, which ends
        // the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_no;
        const std::string whole = trim(line);
        if (whole.empty() || whole[0] == '#')
            continue;
        // Split on the untrimmed line, so that a leading tab still means an empty vendor. Trimmed
        // first, a line of tab, A, tab, B would pass as vendor A and product B.
        const std::size_t tab = line.find('\t');
        IdentityRule r;
        if (tab != std::string_view::npos) {
            r.vendor = trim(line.substr(0, tab));
            r.product = trim(line.substr(tab + 1));
        }
        // A line without a tab arrives with both fields empty and fails here as well. 8 and 16 are
        // the widths of the vendor and product fields in a SCSI INQUIRY answer, so a longer text
        // could never match; lengths count after trimming.
        if (r.vendor.empty() || r.product.empty() || r.vendor.size() > 8 || r.product.size() > 16 ||
            r.product.find('\t') != std::string::npos) {
            warnings.push_back(name + ":" + std::to_string(line_no) +
                               ": not VENDOR<TAB>PRODUCT (vendor up to 8 characters, product up "
                               "to 16); line skipped");
            continue;
        }
        t.rules_.push_back(std::move(r));
    }
    return t;
}

IdentityTable IdentityTable::load(const std::string& path, std::vector<std::string>& warnings) {
    std::string text;
    const int err = read_small_file(path, text);
    if (err != 0) {
        // Having no file is normal and brings no warning. Other errors do, and then a partly read
        // text is dropped in favour of the built-in rule alone.
        if (err != ENOENT)
            warnings.push_back(path + ": " + errno_text(err) + "; only the built-in " +
                               kBuiltinVendor + " " + kBuiltinProduct + " counts");
        return IdentityTable();
    }
    return parse(text, path, warnings);
}

// Both fields must equal those of one and the same rule, letter case included.
bool IdentityTable::matches(const device::Identity& id) const {
    return std::any_of(rules_.begin(), rules_.end(), [&](const IdentityRule& r) {
        return r.vendor == id.vendor && r.product == id.product;
    });
}

std::string controllers_file() {
    const char* env = std::getenv("VX3260_CONTROLLERS");
    // A variable that is set but empty counts as not set.
    return env && *env ? env : kDefaultControllersFile;
}

IdentityTable identity_table() {
    std::vector<std::string> warnings;
    IdentityTable t = IdentityTable::load(controllers_file(), warnings);
    for (const auto& w : warnings)
        note(w);
    return t;
}

std::string Probe::name() const {
    std::string s = identity.vendor;
    if (!identity.product.empty()) {
        if (!s.empty())
            s += ' ';
        s += identity.product;
    }
    return s.empty() ? "no vendor or product" : s;
}

// Never fails itself; the fields tell how far it got. Look at open_error first, then generic, then
// inquiry: identity is filled only when all three are good.
Probe probe(const std::string& node) {
    Probe p;
    p.node = node;
    // Without O_NONBLOCK an open can wait for another program's exclusive use.
    vx3260::unique_fd fd;
    do
        fd.reset(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    while (!fd && errno == EINTR);
    if (!fd) {
        p.open_error = errno;
        return p;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    int version = 0;
    // O_NONBLOCK was wanted for the open only and is cleared for the requests to come. A node that
    // refuses the version request is returned with generic still false, and fd closes it.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0 ||
        ::ioctl(fd.get(), SG_GET_VERSION_NUM, &version) < 0)
        return p;
    p.generic = true;
    // release() gives the descriptor up, so that the connection alone owns it and it is not closed
    // twice.
    p.connection = device::Connection::adopt(fd.release());
    // A controller reports a bus reset or power event once, as UNIT
    // ATTENTION on the next request: every command issues that one again.
    p.connection.set_retry_unit_attention(true);
    const auto id = p.connection.inquiry();
    p.inquiry = id.result;
    if (id.ok())
        p.identity = id.value;
    return p;
}

// Nodes that cannot be opened are counted and passed over; of their errors only the last is kept,
// for nothing_found to show.
Scan scan_controllers(const IdentityTable& table) {
    Scan s;
    for (const auto& node : scsi_generic_nodes()) {
        ++s.seen;
        Probe p = probe(node);
        if (p.open_error != 0) {
            ++s.unopened;
            s.open_error = p.open_error;
            continue;
        }
        if (p.identified() && table.matches(p.identity))
            s.controllers.push_back(std::move(p));
    }
    return s;
}

std::string nothing_found(const Scan& s) {
    if (s.seen == 0)
        return "no controller found: no SCSI generic node (/dev/sgN); is the controller "
               "plugged in and the sg driver loaded?";
    // For instance "no controller found among 3 SCSI generic nodes (2 could not be opened:
    // Permission denied)".
    std::string m = "no controller found among " + std::to_string(s.seen) + " SCSI generic node" +
                    (s.seen == 1 ? "" : "s");
    if (s.unopened > 0)
        m += " (" + std::to_string(s.unopened) +
             " could not be opened: " + errno_text(s.open_error) + ")";
    return m;
}

Controller find_controller(const DeviceOptions& o) {
    const IdentityTable table = identity_table();
    if (o.device) {
        Probe p = probe(*o.device);
        if (p.open_error != 0) {
            // These errors mean that nothing is there and give the no_controller status; others,
            // such as a refused permission, count as failed.
            const bool absent =
                p.open_error == ENOENT || p.open_error == ENXIO || p.open_error == ENODEV;
            fail(absent ? status::no_controller : status::failed,
                 *o.device + ": open: " + errno_text(p.open_error));
        }
        if (!p.generic)
            fail(status::no_controller, *o.device + ": not a SCSI generic node");
        if (!p.inquiry.ok())
            fail(status::failed, *o.device + ": " + p.inquiry.message());
        // --force overrides only this comparison. A node that did not open, is not SCSI generic or
        // did not answer the INQUIRY has already ended the command above.
        if (!table.matches(p.identity)) {
            if (!o.force)
                fail(status::no_controller,
                     *o.device + " is not a controller (" + p.name() +
                         "); --force sends it controller commands all the same");
            note(*o.device + " (" + p.name() +
                 ") is not a controller; sending it controller commands as --force asks");
        }
        return {p.node, p.identity, std::move(p.connection)};
    }
    // Without --device only nodes that match the table are considered; --force plays no part in
    // the scan.
    Scan s = scan_controllers(table);
    if (s.controllers.empty())
        fail(status::no_controller, nothing_found(s));
    // Never picks one of several by itself; the nodes are listed so that the user can name one.
    if (s.controllers.size() > 1) {
        std::string nodes;
        for (const auto& c : s.controllers) {
            if (!nodes.empty())
                nodes += ", ";
            nodes += c.node;
        }
        fail(status::usage, std::to_string(s.controllers.size()) + " controllers found (" + nodes +
                                "); choose one with --device");
    }
    Probe& p = s.controllers.front();
    // The connection is moved out of the scan and stays open for the caller.
    return {p.node, p.identity, std::move(p.connection)};
}

} // namespace vx3260::cli
