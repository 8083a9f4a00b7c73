// A thin C++ layer over xmlt: a document handle that frees on scope exit,
// ranges over children, and serialisation into std::string. It adds no state
// of its own; the C interface stays the whole truth.
#pragma once

#include "xmlt/xmlt.h"

#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

namespace xmlt_cpp {

// Owns a document root (or a node cut from its tree) and frees it with
// everything below it.
class document {
  public:
    document() noexcept = default;
    explicit document(xmlt_t root) noexcept : root_(root) {}
    ~document() { xmlt_free(root_); }

    document(document&& other) noexcept : root_(std::exchange(other.root_, nullptr)) {}
    document& operator=(document&& other) noexcept {
        if (this != &other) {
            xmlt_free(root_);
            root_ = std::exchange(other.root_, nullptr);
        }
        return *this;
    }
    document(const document&) = delete;
    document& operator=(const document&) = delete;

    xmlt_t get() const noexcept { return root_; }
    xmlt_t operator->() const noexcept { return root_; }
    explicit operator bool() const noexcept { return root_ != nullptr; }
    // "" after a clean parse; the parser's message otherwise.
    const char* error() const noexcept { return xmlt_error(root_); }

    // Gives up ownership; the caller frees with xmlt_free.
    [[nodiscard]] xmlt_t release() noexcept { return std::exchange(root_, nullptr); }

  private:
    xmlt_t root_ = nullptr;
};

// A forward range along one link of the node records, from a first node.
template <xmlt_t xmlt::*Link> class chain {
  public:
    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = xmlt_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const xmlt_t*;
        using reference = const xmlt_t&;

        iterator() noexcept = default;
        explicit iterator(xmlt_t n) noexcept : node_(n) {}
        reference operator*() const noexcept { return node_; }
        iterator& operator++() noexcept {
            node_ = node_->*Link;
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator&) const noexcept = default;

      private:
        xmlt_t node_ = nullptr;
    };

    explicit chain(xmlt_t first) noexcept : first_(first) {}
    iterator begin() const noexcept { return iterator(first_); }
    iterator end() const noexcept { return iterator(); }

  private:
    xmlt_t first_;
};

// The children of parent named name, in document order.
inline chain<&xmlt::next> children(xmlt_t parent, const char* name) noexcept {
    return chain<&xmlt::next>(xmlt_child(parent, name));
}

// All children of parent, in document order.
inline chain<&xmlt::ordered> children(xmlt_t parent) noexcept {
    return chain<&xmlt::ordered>(parent ? parent->child : nullptr);
}

// The node as XML text (xmlt_toxml).
inline std::string to_xml(xmlt_t node) {
    struct release {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<char, release> text(xmlt_toxml(node));
    return std::string(text.get());
}

} // namespace xmlt_cpp
