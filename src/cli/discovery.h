// Finding controllers: the SCSI generic nodes of the machine, what each says
// about itself in its INQUIRY data, and the table of identities that count as
// a controller. Only standard commands (INQUIRY, its serial number page) go to
// a node before it has identified as a controller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "vx3260/device/connection.h"

namespace vx3260::cli {

// The nodes to look at: /dev/sgN for every sgN entry of
// /sys/class/scsi_generic (or, when that folder cannot be opened, of /dev),
// in the order of N.
std::vector<std::string> scsi_generic_nodes();

// One vendor and product pair, as INQUIRY reports them without the padding.
struct IdentityRule {
    std::string vendor;
    std::string product;
};

// The identities that count as a controller: the built-in one and the lines
// of the controllers file.
class IdentityTable {
  public:
    // The built-in entry alone.
    IdentityTable();
    // The built-in entry and the rules of `text`: one "VENDOR<TAB>PRODUCT"
    // per line; blank lines and lines starting with # are skipped. A line of
    // another form is skipped with a warning "NAME:LINE: ...".
    static IdentityTable parse(std::string_view text, const std::string& name,
                               std::vector<std::string>& warnings);
    // The table of `path` (a file that does not exist adds nothing; one that
    // cannot be read adds a warning).
    static IdentityTable load(const std::string& path, std::vector<std::string>& warnings);

    bool matches(const device::Identity& id) const;
    const std::vector<IdentityRule>& rules() const { return rules_; }

  private:
    std::vector<IdentityRule> rules_;
};

// Where the table lives; VX3260_CONTROLLERS names another file.
std::string controllers_file();
// The table of controllers_file(), warnings printed.
IdentityTable identity_table();

// A node, opened and asked who it is.
struct Probe {
    std::string node;
    int open_error = 0;        // errno of the open, 0 when it opened
    bool generic = false;      // answered SG_GET_VERSION_NUM
    device::Result inquiry;    // of the INQUIRY and the serial page
    device::Identity identity; // when inquiry.ok()
    device::Connection connection;

    bool identified() const { return generic && inquiry.ok(); }
    // "Generic Flash Disk", for messages.
    std::string name() const;
};

Probe probe(const std::string& node);

// A controller to send commands to.
struct Controller {
    std::string node;
    device::Identity identity;
    device::Connection connection;
};

// The controller the command works on: the node of --device (refused unless
// it identifies as a controller or --force is given), else the one controller
// attached. Stops with status 3 when there is none, 2 when there are several.
Controller find_controller(const DeviceOptions& o);

// Every node that identifies as a controller, in node order. `seen` and
// `unopened` count the nodes looked at and those that could not be opened
// (the last reason in `open_error`).
struct Scan {
    std::vector<Probe> controllers;
    std::size_t seen = 0;
    std::size_t unopened = 0;
    int open_error = 0;
};
Scan scan_controllers(const IdentityTable& table);
// "no controller found ...", with what the scan saw.
std::string nothing_found(const Scan& s);

} // namespace vx3260::cli
