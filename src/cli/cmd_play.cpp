// play: the signage player on the controller. The player core (src/player)
// runs the loop; here it meets the picture pipeline and the device, and, for
// a playlist that lives on a web server, the remote source (src/remote).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "discovery.h"
#include "vx3260/common/private_file.h"
#include "play_pages.h"
#include "vx3260/common/unique_fd.h"
#include "vx3260/picture/decode.h"
#include "vx3260/player/log.h"
#include "vx3260/player/mqtt.h"
#include "vx3260/player/notify.h"
#include "vx3260/player/player.h"
#include "vx3260/player/schedule.h"
#include "vx3260/player/status_server.h"
#include "vx3260/remote/source.h"

namespace vx3260::cli {

namespace {

namespace pic = vx3260::picture;
namespace pl = vx3260::player;

struct PlayOptions {
    DeviceOptions device;
    std::string playlist;                // a file, or an http(s) URL
    std::optional<std::string> pictures; // --pictures DIR
    std::optional<std::string> status;   // --status [ADDR:]PORT
    std::optional<std::string> cache;    // --cache DIR (remote)
    std::optional<unsigned> every;       // --every SECONDS (remote)
    std::optional<std::string> ca_file;  // --ca-file FILE (remote, mqtts)
    // The broker (the playlist's <mqtt> element gives the same; these win).
    std::optional<std::string> mqtt;             // --mqtt URL
    std::optional<std::string> name;             // --name BOARD
    std::optional<std::string> mqtt_prefix;      // --mqtt-prefix
    std::optional<std::string> discovery_prefix; // --discovery-prefix
    std::optional<std::string> mqtt_secrets;     // --mqtt-secrets FILE
    bool mqtt_forget = false;                    // --mqtt-forget
    std::optional<std::string> secrets;  // --secrets FILE (pages)
};

// Pictures through the same pipeline as `show`. Only a regular file is a
// picture: the open never blocks (a FIFO named by a playlist must not stall
// the player) and the type is checked on the open descriptor.
class Pictures final : public pl::PictureSource {
  public:
    vx3260::Result<pl::Frame> load(const std::string& path, const pl::PictureOptions& options,
                                   pl::Size panel) override {
        const pic::RenderOptions ro = render_options_for(options, panel);
        // The file first: a missing picture is reported as missing, whatever
        // its options.
        vx3260::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd)
            return vx3260::fail("cannot open " + path + ": " + std::strerror(errno));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return vx3260::fail(path + ": not a regular file");
        if (auto c = pic::check(ro); !c)
            return vx3260::fail(path + ": " + c.error());
        auto decoded = pic::decode_fd(fd.get(), path, pic::decode_options_for(ro));
        fd.reset();
        if (!decoded)
            return vx3260::fail(decoded.error());
        auto rendered = pic::render(decoded->picture, ro);
        if (!rendered)
            return vx3260::fail(path + ": " + rendered.error());
        pl::Frame frame;
        frame.size = panel;
        frame.pixels = std::move(rendered->bytes.pixels);
        return frame;
    }
};

// The controller found as the other commands find it. Any failure is one
// line for the player, which then stops with status 1.
class DevicePanel final : public pl::Panel {
  public:
    explicit DevicePanel(Controller c) : c_(std::move(c)) {
        const auto& info = *c_.connection.known_system_info();
        size_ = {static_cast<int>(info.width), static_cast<int>(info.height)};
    }

    pl::Size size() const override { return size_; }

    vx3260::Result<void> show(const pl::Frame& frame, pl::Rect r, int mode) override {
        if (r.empty() || r.x < 0 || r.y < 0 || r.x + r.width > size_.width ||
            r.y + r.height > size_.height || frame.size != size_ ||
            frame.pixels.size() != std::size_t(size_.width) * std::size_t(size_.height))
            return vx3260::fail(c_.node + ": a picture that does not fit the panel");
        std::vector<std::uint8_t> rows;
        rows.reserve(std::size_t(r.width) * std::size_t(r.height));
        for (int y = r.y; y < r.y + r.height; ++y) {
            const auto row = frame.pixels.begin() + std::ptrdiff_t(y) * size_.width + r.x;
            rows.insert(rows.end(), row, row + r.width);
        }
        const device::Area area{static_cast<std::uint32_t>(r.x), static_cast<std::uint32_t>(r.y),
                                static_cast<std::uint32_t>(r.width),
                                static_cast<std::uint32_t>(r.height)};
        return load_and_refresh(area, rows, mode);
    }

    vx3260::Result<void> clear() override {
        // White goes to the image buffer too, so that it holds what the
        // panel shows.
        const device::Area whole{0, 0, static_cast<std::uint32_t>(size_.width),
                                 static_cast<std::uint32_t>(size_.height)};
        const std::vector<std::uint8_t> white(std::size_t(size_.width) * std::size_t(size_.height),
                                              255);
        return load_and_refresh(whole, white, 0);
    }

    vx3260::Result<int> temperature() override {
        const auto t = c_.connection.read_temperature();
        if (!t.ok())
            return failure(t.result);
        return int{t.value};
    }

    void release() override { c_.connection = device::Connection(); }

  private:
    vx3260::Error failure(const device::Result& r) const {
        return vx3260::fail(c_.node + ": " + r.message());
    }

    vx3260::Result<void> load_and_refresh(const device::Area& area,
                                          const std::vector<std::uint8_t>& pixels, int mode) {
        if (const auto r = c_.connection.load_image_area(area, pixels); !r.ok())
            return failure(r);
        if (const auto r = c_.connection.refresh(area, static_cast<std::uint32_t>(mode)); !r.ok())
            return failure(r);
        return {};
    }

    Controller c_;
    pl::Size size_;
};

// The remote source's log: its lines on standard output as the player's,
// and its WARN and ERROR lines on the status page too, once the player is
// there (the source thread writes while the player's loop runs: the board
// takes its own lock).
class SourceLog final : public pl::LogSink {
  public:
    void write(pl::Level level, std::string_view message) override {
        out_.write(level, message);
        pl::StatusBoard* board = board_.load();
        if (board && level != pl::Level::info) {
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            board->add_warning(
                pl::Warning(std::string(pl::to_string(level)) + ": " + std::string(message), now));
        }
    }
    void show_on(pl::StatusBoard& board) { board_.store(&board); }

  private:
    pl::StdoutLog out_;
    std::atomic<pl::StatusBoard*> board_{nullptr};
};

Controller controller_for_play(const DeviceOptions& d) {
    Controller c = find_controller(d);
    const auto info = c.connection.system_info();
    if (!info.ok())
        fail(status::failed, c.node + ": " + info.result.message());
    if (!info.value.panel_drivable())
        fail(status::failed, c.node + ": the controller reports a panel of " +
                                 std::to_string(info.value.width) + "x" +
                                 std::to_string(info.value.height) +
                                 " pixels, which no controller of this family drives");
    return c;
}

// The options that stand on their own, checked before anything is read.
void check_play_options(const PlayOptions& o) {
    if (o.every && *o.every < 10)
        fail(status::usage, "--every: at least 10 seconds");
    if (o.status) {
        std::string host;
        int port = 0;
        if (!pl::parse_listen(*o.status, host, port) || port < 1)
            fail(status::usage,
                 "--status: '" + *o.status + "' is not [ADDR:]PORT (a port from 1 to 65535)");
    }
}

// The source a local playlist file names in its <source> element, if any.
std::optional<remote::SourceOptions> source_of_file(const std::string& playlist) {
    // A playlist that is there but is not a file (a folder, a FIFO) is a
    // mistake on the command line; a missing one may still come.
    struct stat st {};
    if (::stat(playlist.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        fail(status::usage, playlist + ": " +
                                (S_ISDIR(st.st_mode) ? "a folder" : "not a regular file") +
                                "; the playlist is a file (or an http:// or https:// URL)");
    remote::SourceRead read = remote::read_source_element(playlist);
    for (const auto& w : read.warnings)
        note(w);
    if (!read.source)
        return std::nullopt;
    remote::SourceOptions so;
    so.url = read.source->url;
    if (read.source->every)
        so.every = *read.source->every;
    so.ca_file = read.source->ca_file;
    return so;
}

// A URL, or a local file that names its source, makes the player play the
// mirror of that source; the remote options of the command line apply to
// it and to nothing else.
std::optional<remote::SourceOptions> remote_options_of(const PlayOptions& o, bool mqtts) {
    std::optional<remote::SourceOptions> remote_options;
    const vx3260::Result<bool> is_url = remote::classify_argument(o.playlist);
    if (!is_url)
        fail(status::usage, is_url.error());
    if (*is_url) {
        remote_options.emplace();
        remote_options->url = o.playlist;
    } else {
        remote_options = source_of_file(o.playlist);
    }
    if (remote_options) {
        if (o.cache)
            remote_options->cache_dir = *o.cache;
        if (o.every)
            remote_options->every = std::chrono::seconds(*o.every);
        if (o.ca_file)
            remote_options->ca_file = *o.ca_file;
        if (o.pictures)
            fail(status::usage, "--pictures: the pictures of a remote playlist are in its cache");
    } else if (o.cache || o.every || (o.ca_file && !mqtts)) {
        fail(status::usage, std::string(o.cache   ? "--cache"
                                        : o.every ? "--every"
                                                  : "--ca-file") +
                                ": only for a playlist from a web server (a URL, or a file "
                                "with a <source> element)");
    }
    return remote_options;
}

// ---- the broker ----
// A name as Home Assistant takes it for an id.
bool valid_board_name(const std::string& name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// The password: the secrets file's content, one trailing newline dropped.
std::string mqtt_password(const std::string& file) {
    vx3260::Result<std::string> text = vx3260::read_private_file(file);
    if (!text)
        fail(status::usage, "--mqtt-secrets: " + text.error());
    std::string password = std::move(*text);
    if (!password.empty() && password.back() == '\n')
        password.pop_back();
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.find('\n') != std::string::npos || password.empty())
        fail(status::usage, "--mqtt-secrets: " + file + ": not one line holding the password");
    return password;
}

// The broker from the command line, else from the playlist's <mqtt>.
std::optional<pl::MqttOptions> mqtt_options_of(const PlayOptions& o) {
    pl::MqttElement element;
    if (!o.playlist.empty() && o.playlist.find("://") == std::string::npos) {
        pl::MqttElementRead read = pl::read_mqtt_element(o.playlist);
        for (const auto& w : read.warnings)
            note(w);
        element = std::move(read.element);
    }
    const std::string url = o.mqtt.value_or(element.url);
    if (url.empty()) {
        if (o.name || o.mqtt_prefix || o.discovery_prefix || o.mqtt_secrets || o.mqtt_forget)
            fail(status::usage, "--name, --mqtt-prefix, --discovery-prefix, --mqtt-secrets and "
                                "--mqtt-forget go with --mqtt (or <mqtt url=\"...\"/> in the "
                                "playlist)");
        return std::nullopt;
    }
#ifndef VX_PLAYER_MQTT
    fail(status::usage, "--mqtt: this build of vx3260 has no MQTT client");
#endif
    pl::MqttOptions m;
    if (const vx3260::Result<void> parsed = pl::parse_mqtt_url(url, m); !parsed)
        fail(status::usage, parsed.error());
    m.name = o.name.value_or(element.name.empty() ? pl::default_board_name() : element.name);
    if (!valid_board_name(m.name))
        fail(status::usage, "--name: '" + m.name + "' is not 1 to 64 of a-z A-Z 0-9 _ -");
    m.prefix = o.mqtt_prefix.value_or(element.prefix.empty() ? m.prefix : element.prefix);
    m.discovery_prefix = o.discovery_prefix.value_or(m.discovery_prefix);
    for (const auto& [option, value] :
         {std::pair<const char*, const std::string&>{"--mqtt-prefix", m.prefix},
          {"--discovery-prefix", m.discovery_prefix}})
        if (!pl::valid_topic_level(value, true))
            fail(status::usage, std::string(option) + ": '" + value +
                                    "' is not a topic prefix (no + # or empty levels)");
    if (o.mqtt_secrets)
        m.password = mqtt_password(*o.mqtt_secrets);
    if (o.ca_file && m.tls) {
        if (::access(o.ca_file->c_str(), R_OK) != 0)
            fail(status::usage, "--ca-file: " + *o.ca_file + ": " + std::strerror(errno));
        m.ca_file = *o.ca_file;
    }
    return m;
}

vx3260::Result<void> forget(const pl::MqttOptions& m) {
#ifdef VX_PLAYER_MQTT
    return pl::mqtt_forget(m);
#else
    (void)m;
    return vx3260::fail("--mqtt-forget: this build of vx3260 has no MQTT client");
#endif
}

// The player's loop until it stops; with a source, its thread alongside.
int play(const PlayOptions& o, remote::Source* source, SourceLog& source_log,
         const std::optional<pl::MqttOptions>& mqtt) {
    pl::StdoutLog log;
    DevicePanel panel(controller_for_play(o.device));
    Pictures pictures;
    pl::SystemClock clock;
    pl::SystemdNotifier notifier;

    pl::PlayerOptions options;
    options.status_listen = o.status;
    options.mqtt = mqtt;
    if (source) {
        options.playlist = source->playlist_path();
        options.picture_dir = source->site_dir();
        // Until the first download the mirror has no playlist yet.
        options.playlist_awaited = true;
    } else {
        options.playlist = o.playlist;
        options.picture_dir = o.pictures.value_or("");
    }
#ifdef VX_PLAY_PAGES
    PagesOptions pages_options;
    if (o.secrets)
        pages_options.secrets_file = *o.secrets;
    BrowserPages pages(pages_options);
    options.pages = &pages;
#endif
    // Without preparation ahead (the next item made when the dwell ends):
    // for measurements.
    if (const char* ahead = std::getenv("VX3260_PREPARE_AHEAD"); ahead && std::string(ahead) == "0")
        options.prepare_ahead = false;
    pl::Player player(options, panel, pictures, clock, log, notifier);
    if (source) {
        source_log.show_on(player.status());
        source->on_status([&player](const remote::SourceStatus& s) {
            player.status().update(
                [&](pl::StatusSnapshot& snap) { snap.extra = remote::status_fields(s); });
        });
        source->on_update([&player] { player.request_reload(); });
        // The thread starts with the stop and reload signals blocked, so the
        // player's loop still receives them.
        if (!source->start())
            return status::failed;
    }
    const int code = player.run();
    if (source)
        source->stop();
    return code;
}

int run_play(const PlayOptions& o) {
    check_play_options(o);
    const std::optional<pl::MqttOptions> mqtt = mqtt_options_of(o);
    if (o.mqtt_forget) {
        if (const vx3260::Result<void> forgotten = forget(*mqtt); !forgotten)
            fail(status::failed, forgotten.error());
        return status::ok;
    }
    const std::optional<remote::SourceOptions> remote_options =
        remote_options_of(o, mqtt && mqtt->tls);
    SourceLog source_log;
    std::unique_ptr<remote::Source> source;
    if (remote_options) {
        source = std::make_unique<remote::Source>(*remote_options, source_log);
        if (!source->error().empty())
            fail(status::usage, source->error());
    }
    return play(o, source.get(), source_log, mqtt);
}

} // namespace

void setup_play(CLI::App& app, Run& run) {
    auto o = std::make_shared<PlayOptions>();
    auto* play = app.add_subcommand(
        "play", "Play a playlist (a signage file, or its URL) until stopped; for a service");
    add_device_options(*play, o->device);
    play->add_option("PLAYLIST", o->playlist,
                     "The playlist file, or an http:// or https:// URL of one")
        ->required();
    play->add_option("--pictures", o->pictures,
                     "Folder of the pictures (default: the playlist's folder)");
    play->add_option("--status", o->status,
                     "Serve a read-only status page on [ADDR:]PORT (ADDR default 127.0.0.1)");
    play->add_option("--cache", o->cache,
                     "Remote playlist: folder of the local mirror (default /var/cache/vx3260)");
    play->add_option("--every", o->every,
                     "Remote playlist: seconds between checks (default 300, at least 10)");
    play->add_option("--secrets", o->secrets,
                     "Headers and cookies of <page secret=NAME> items (default /etc/vx3260/secrets)");
    play->add_option(
        "--ca-file", o->ca_file,
        "Remote playlist or mqtts: PEM file of certificate authorities to trust as well");
    // The broker.
    play->add_option("--mqtt", o->mqtt,
                     "Be seen and steered on an MQTT broker: mqtt://[USER@]HOST[:PORT] or "
                     "mqtts://... (TLS)");
    play->add_option("--name", o->name,
                     "MQTT: this board's name in topics (default: the host name, a-z 0-9 _ -)");
    play->add_option("--mqtt-prefix", o->mqtt_prefix,
                     "MQTT: topics start with it (default vx3260)");
    play->add_option("--discovery-prefix", o->discovery_prefix,
                     "MQTT: Home Assistant discovery prefix (default homeassistant)");
    play->add_option("--mqtt-secrets", o->mqtt_secrets,
                     "MQTT: file holding the password (mode 600, root's or this user's)");
    play->add_flag(
        "--mqtt-forget", o->mqtt_forget,
        "MQTT: remove this board's Home Assistant entities, say it is offline, and exit");
    play->callback([o, &run] { run = [o] { return run_play(*o); }; });
}

} // namespace vx3260::cli
