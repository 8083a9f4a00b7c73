// The service manager: readiness, status text and watchdog.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace vx3260::player {

class Notifier {
  public:
    virtual ~Notifier() = default;
    // The interval at which watchdog() must be called; none when the
    // manager asks for no watchdog.
    virtual std::optional<std::chrono::microseconds> watchdog_interval() = 0;
    virtual void ready() = 0;
    virtual void reloading() = 0;
    virtual void stopping() = 0;
    virtual void status(std::string_view text) = 0;
    virtual void watchdog() = 0;
};

// systemd's notification socket (sd_notify); does nothing outside a service
// (no NOTIFY_SOCKET). Without libsystemd in the build, a silent stand-in.
class SystemdNotifier final : public Notifier {
  public:
    std::optional<std::chrono::microseconds> watchdog_interval() override;
    void ready() override;
    void reloading() override;
    void stopping() override;
    void status(std::string_view text) override;
    void watchdog() override;
};

} // namespace vx3260::player
