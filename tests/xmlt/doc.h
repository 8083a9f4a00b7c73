// A parsed document together with the buffer it lives in, freed together.
#pragma once

#include <string>
#include <utility>

#include "xmlt/xmlt.h"

namespace xmlt_test {

class Doc {
  public:
    explicit Doc(std::string text) : buf_(std::move(text)) {
        x_ = xmlt_parse_str(buf_.data(), buf_.size());
    }
    ~Doc() { xmlt_free(x_); }
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;
    xmlt_t operator->() const { return x_; }
    xmlt_t get() const { return x_; }
    xmlt_doc* doc() const { return reinterpret_cast<xmlt_doc*>(x_); }
    std::string error() const { return xmlt_error(x_); }

  private:
    std::string buf_;
    xmlt_t x_;
};

} // namespace xmlt_test
