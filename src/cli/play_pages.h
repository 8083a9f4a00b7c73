// play: <page> items through a headless browser, kept warm on the player's
// worker thread while the playlist has pages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vx3260/picture/render.h"
#include "vx3260/player/page.h"
#include "vx3260/player/playlist.h"

namespace vx3260::web {
class Browser;
}

namespace vx3260::cli {

// The picture pipeline's options for a playlist item on a panel of `panel`.
inline picture::RenderOptions render_options_for(const player::PictureOptions& options,
                                                 player::Size panel) {
    picture::RenderOptions ro;
    ro.width = static_cast<std::uint32_t>(panel.width);
    ro.height = static_cast<std::uint32_t>(panel.height);
    ro.fit = options.fit;
    switch (options.dither) {
    case player::Dither::fs:
        ro.dither = picture::Dither::floyd_steinberg;
        break;
    case player::Dither::atkinson:
        ro.dither = picture::Dither::atkinson;
        break;
    case player::Dither::ordered:
        ro.dither = picture::Dither::ordered;
        break;
    case player::Dither::none:
        ro.dither = picture::Dither::none;
        break;
    }
    ro.mode = options.mode;
    // Both mirror and flip: the picture turned by 180 degrees, as the
    // signage program shows it.
    ro.transform = {0, options.mirror, options.flip};
    return ro;
}

struct PagesOptions {
    std::string secrets_file = "/etc/vx3260/secrets"; // play --secrets FILE
    std::string browser;                              // empty: chromium on PATH
};

class BrowserPages final : public player::PageSource {
  public:
    explicit BrowserPages(PagesOptions options);
    ~BrowserPages() override; // ends the browser, removes its profile folder
    BrowserPages(const BrowserPages&) = delete;
    BrowserPages& operator=(const BrowserPages&) = delete;

    player::Made render(const std::string& address, const player::PageSettings& page,
                        const player::PictureOptions& options, player::Size panel,
                        const std::atomic<bool>& stopping) override;
    void idle() override;
    void interrupt() override;

  private:
    Result<void> ensure_browser(player::Made& made);
    void end_browser();

    PagesOptions options_;
    std::unique_ptr<web::Browser> browser_;
    std::string profile_dir_;  // created on the first start
    std::atomic<int> pid_{0};  // of the browser, for interrupt()
    std::atomic<bool> rendering_{false};
    int started_pid_ = 0;      // of the browser last seen alive, for the log
};

} // namespace vx3260::cli
