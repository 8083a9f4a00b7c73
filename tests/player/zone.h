// Runs a test in a named time zone and gives instants in UTC.
#pragma once

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "vx3260/player/schedule.h"

namespace vx3260::player::test {

// Swaps the process-wide TZ variable while a ZoneScope lives, then puts the old value back or, if
// there was none, removes it. The two helpers build UTC instants and dates, which do not depend on
// TZ.
class ZoneScope {
  public:
    explicit ZoneScope(const char* zone) {
        // Copied into a string, since the setenv below may invalidate the pointer getenv gave.
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

  private:
    std::optional<std::string> old_;
};

inline TimePoint utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

inline Days date(int y, unsigned m, unsigned d) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}};
}

} // namespace vx3260::player::test
