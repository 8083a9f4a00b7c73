/*
 * Turns argv into an Options in three stages: CLI11 fills a Given with raw text, the settings
 * functions check and convert that text, and what CLI11 left over becomes the program and its
 * arguments. The first failure ends the parse with one line of text for the caller to show. The
 * controller's settings are read before the other nodes, because those are compared with the
 * controller's path. Whether an option was written is asked of app.count, since an empty string in
 * Given may also be a value the user typed.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <cstdlib>

#include "paths.h"
#include "vx3260emu/controller.h"
#include "words.h"

namespace vx3260emu::launcher {

namespace {

// The options as written, before they are checked.
struct Given {
    std::string panel, node, listing, signage, out, state, temperature, preload, wrapper;
    std::vector<std::string> other_nodes, faults;
    bool help = false, no_lsscsi = false, realtime = false;
};

// Every option takes the next word as its value, whatever it looks like; one
// given twice keeps the last value, except the repeatable ones. The first
// word that is no option, and everything after it, is left over: the
// program and its arguments.
void declare(CLI::App& app, Given& g) {
    // Frees -h and --help for the plain flag added below. CLI11's own help would end the parse
    // with an exception instead.
    app.set_help_flag();
    // Without this CLI11 would go on looking for the launcher's options among the program's own
    // arguments.
    app.prefix_command();
    // The defaults reach only options added after this line, so it has to stay above them.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--panel", g.panel);
    app.add_option("--node", g.node);
    app.add_option("--listing", g.listing);
    app.add_flag("--no-lsscsi", g.no_lsscsi);
    app.add_option("--signage", g.signage);
    app.add_option("--out", g.out);
    app.add_option("--state", g.state);
    app.add_flag("--realtime", g.realtime);
    app.add_option("--temperature", g.temperature);
    app.add_option("--preload", g.preload);
    app.add_option("--exec-wrapper", g.wrapper);
    app.add_flag("-h,--help", g.help);
    // A vector option would otherwise keep taking words, and "--fault x prog" would swallow the
    // program's name as a second fault. TakeAll replaces the TakeLast set above, so each repeat
    // adds an entry.
    for (CLI::Option* repeatable :
         {app.add_option("--other-node", g.other_nodes), app.add_option("--fault", g.faults)})
        repeatable->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// CLI11's complaint as one of ours.
std::string usage_text(const CLI::ParseError& e) {
    const std::string what = e.what();
    // The example becomes "option --panel needs a value". Without a colon, find gives npos and the
    // whole text is kept.
    if (e.get_name() == "ArgumentMismatch") // "--panel: 1 required TEXT missing"
        return "option " + what.substr(0, what.find(':')) + " needs a value";
    return what;
}

// The options of the controller and its node.
vx3260::Result<void> controller_settings(const CLI::App& app, const Given& g, Options& o) {
    Settings& s = o.s;
    if (app.count("--panel") > 0) {
        auto panel = parse_panel(g.panel);
        if (!panel)
            return vx3260::fail(panel.error());
        s.config.panel_width = panel->width;
        s.config.panel_height = panel->height;
        // prepare_state looks at this, so that a size from the command line wins over the one in a
        // saved state.
        o.panel_given = true;
    }
    if (app.count("--node") > 0) {
        s.node = g.node;
        if (s.node.empty())
            return vx3260::fail("--node needs a path");
    }
    if (app.count("--temperature") > 0) {
        char* end = nullptr;
        long v = std::strtol(g.temperature.c_str(), &end, 10);
        // The empty text needs its own test, since strtol reads it as 0 and leaves end at the
        // terminator. "40" passes, "40C" stops at the C, and a number too large for long saturates
        // and fails the range.
        if (g.temperature.empty() || *end != '\0' || v < 0 || v > 255)
            return vx3260::fail("bad temperature '" + g.temperature + "' (0..255)");
        s.config.temperature = static_cast<int>(v);
    }
    for (const std::string& f : g.faults) {
        if (auto parsed = parse_fault(f); !parsed)
            return vx3260::fail(parsed.error());
        // environment joins the faults with ';' into one variable, where an entry with a ';'
        // inside would look like two.
        if (f.find(';') != std::string::npos)
            return vx3260::fail("one fault per --fault");
        o.faults.push_back(f);
    }
    s.realtime = g.realtime;
    return {};
}

// The nodes that are not controllers: each once, none the controller's.
vx3260::Result<void> other_nodes(const Given& g, Settings& s) {
    for (const std::string& text : g.other_nodes) {
        auto node = parse_other_node(text);
        if (!node)
            return vx3260::fail(node.error());
        s.other_nodes.push_back(std::move(*node));
    }
    // Paths are compared as text with the controller's and with those before them, so it is the
    // second of a pair that is reported.
    for (std::size_t k = 0; k < s.other_nodes.size(); ++k) {
        const std::string& path = s.other_nodes[k].path;
        if (path == s.node)
            return vx3260::fail("--other-node " + path + " is the controller's node");
        for (std::size_t j = 0; j < k; ++j)
            if (s.other_nodes[j].path == path)
                return vx3260::fail("--other-node " + path + " given twice");
    }
    return {};
}

// The options of the run's folders, the stand-in lsscsi and the start.
vx3260::Result<void> run_settings(const CLI::App& app, const Given& g, Options& o) {
    Settings& s = o.s;
    o.listing = g.listing;
    // Lets make_private_folder tell an empty --listing, which gives an empty listing, from none at
    // all, which gives the default one.
    o.listing_given = app.count("--listing") > 0;
    o.no_lsscsi = g.no_lsscsi;
    if (app.count("--signage") > 0)
        s.signage = absolute(g.signage);
    // Kept as written, like the state folder below: prepare_out and prepare_state make the folders
    // first and the paths absolute afterwards.
    s.out_dir = g.out;
    if (app.count("--state") > 0 && g.state.empty())
        return vx3260::fail("--state needs a folder");
    s.state_dir = g.state;
    if (app.count("--preload") > 0)
        o.preload = absolute(g.preload);
    o.wrapper = g.wrapper;
    // An empty wrapper means "no wrapper" to preload_links, and a blank one would leave it no
    // command to start, so neither may pass as a given option.
    if (app.count("--exec-wrapper") > 0 && split_blanks(o.wrapper).empty())
        return vx3260::fail("empty --exec-wrapper");
    return {};
}

} // namespace

vx3260::Result<Options> parse_options(int argc, char** argv) {
    CLI::App app{"", "vx3260-emu"};
    Given g;
    declare(app, g);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return vx3260::fail(usage_text(e));
    }
    Options o;
    o.help = g.help;
    // Help skips all checks below: with a bad --panel value, or no program, the result is still a
    // success with only the help field set.
    if (o.help)
        return o;
    std::vector<std::string> rest = app.remaining();
    // An empty first word gets past this, since index 0 of an empty string is the terminator.
    if (!rest.empty() && rest[0] != "--" && rest[0][0] == '-')
        return vx3260::fail("unknown option '" + rest[0] + "'");
    for (auto check : {controller_settings, run_settings})
        if (auto r = check(app, g, o); !r)
            return vx3260::fail(r.error());
    if (auto r = other_nodes(g, o.s); !r)
        return vx3260::fail(r.error());
    // Dropped only after the check for unknown options, so that the words "--" and "-x" give a
    // program named "-x".
    if (!rest.empty() && rest[0] == "--")
        rest.erase(rest.begin());
    if (rest.empty())
        return vx3260::fail("no program to run");
    o.program = std::move(rest);
    return o;
}

} // namespace vx3260emu::launcher
