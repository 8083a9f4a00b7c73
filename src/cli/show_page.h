// show URL: a web page rendered by a headless Chromium at the size of the
// panel (or the area), then put through the same pipeline as a picture.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vx3260/picture/render.h"
#include "vx3260/web/browser.h"

namespace vx3260::cli {

// The options that only a page takes.
struct PageOptions {
    std::optional<std::string> wait_for;
    std::optional<long long> delay_ms;
    std::optional<double> timeout_s;
    std::vector<std::string> headers; // "Name: value"
    std::optional<double> zoom;
    std::optional<std::string> secret;
    std::optional<std::string> secrets;
};

// Adds --wait-for, --delay, --timeout, --header, --zoom, --secret and
// --secrets to `show`.
void add_page_options(CLI::App& show, PageOptions& o);

// For a page: the options checked (status 2 for a wrong one). For anything
// else: refused (status 2) when one of them was given.
void check_page_options(const PageOptions& o, const std::string& file);

// A page as show's source: the secret read and the browser started when it
// is made (status 1 when either fails), the page rendered for a box. The
// browser and its temporary profile go with it.
class PageSource {
  public:
    PageSource(const PageOptions& o, const std::string& url);
    const std::string& name() const { return request_.url; }
    picture::PanelPicture render_into(std::uint32_t width, std::uint32_t height,
                                      picture::RenderOptions& ro);

  private:
    web::PageRequest request_;
    std::unique_ptr<web::Browser> browser_;
};

} // namespace vx3260::cli
