// systemd notifications.
#include "vx3260/player/notify.h"

#include <string>

#ifdef VX_PLAYER_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace vx3260::player {

#ifdef VX_PLAYER_SYSTEMD

// Zero (no watchdog asked for) and a negative error both end as nullopt, and the player then
// creates no watchdog timer.
std::optional<std::chrono::microseconds> SystemdNotifier::watchdog_interval() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        return std::chrono::microseconds{usec};
    return std::nullopt;
}

void SystemdNotifier::ready() {
    sd_notify(0, "READY=1");
}
// The player follows this with ready() once the reload is over, also when the playlist was
// unusable.
void SystemdNotifier::reloading() {
    sd_notify(0, "RELOADING=1");
}
void SystemdNotifier::stopping() {
    sd_notify(0, "STOPPING=1");
}
void SystemdNotifier::watchdog() {
    sd_notify(0, "WATCHDOG=1");
}

void SystemdNotifier::status(std::string_view text) {
    // One line: a line feed would start another assignment.
    std::string message = "STATUS=";
    // "a\nREADY=1" is sent as "STATUS=a READY=1", one assignment.
    for (const char c : text)
        message += c == '\n' ? ' ' : c;
    sd_notify(0, message.c_str());
}

#else

// Without systemd there is no interval, so the player's loop never arms a watchdog timer.
std::optional<std::chrono::microseconds> SystemdNotifier::watchdog_interval() {
    return std::nullopt;
}
void SystemdNotifier::ready() {}
void SystemdNotifier::reloading() {}
void SystemdNotifier::stopping() {}
void SystemdNotifier::watchdog() {}
void SystemdNotifier::status(std::string_view) {}

#endif

} // namespace vx3260::player
