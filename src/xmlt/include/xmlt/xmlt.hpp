// A thin C++ layer over xmlt: a document handle that frees on scope exit,
// a null-safe node handle, ranges over children and attributes, and
// serialisation into std::string. It adds no state of its own; the C
// interface stays the whole truth.
#pragma once

#include "xmlt/xmlt.h"

#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace xmlt_cpp {

class node;

// One attribute as it stands in the node's list. Both strings belong to the
// tree (for a parsed document, they point into the parsed text).
struct attribute {
    const char* name;
    const char* value;
};

// The attributes of a node, in document order.
class attribute_range {
  public:
    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = attribute;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = attribute;

        iterator() noexcept = default;
        explicit iterator(char** at) noexcept : at_(at && *at ? at : nullptr) {}
        attribute operator*() const noexcept { return {at_[0], at_[1]}; }
        iterator& operator++() noexcept {
            at_ = at_[2] ? at_ + 2 : nullptr;
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator&) const noexcept = default;

      private:
        char** at_ = nullptr; // the name of the current pair; null at the end
    };

    explicit attribute_range(char** list) noexcept : list_(list) {}
    iterator begin() const noexcept { return iterator(list_); }
    iterator end() const noexcept { return iterator(); }

  private:
    char** list_;
};

// A forward range along one link of the node records, from a first node:
// of the records themselves (chain<Link>) or of node handles (node_range).
template <xmlt_t xmlt::*Link, class Value = xmlt_t> class chain {
  public:
    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<std::is_same_v<Value, xmlt_t>, const xmlt_t*, void>;
        using reference = std::conditional_t<std::is_same_v<Value, xmlt_t>, const xmlt_t&, Value>;

        iterator() noexcept = default;
        explicit iterator(xmlt_t n) noexcept : node_(n) {}
        reference operator*() const noexcept {
            if constexpr (std::is_same_v<Value, xmlt_t>)
                return node_;
            else
                return Value(node_);
        }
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

// A forward range of node handles along one link of the node records.
template <xmlt_t xmlt::*Link> using node_range = chain<Link, node>;

// An element of a tree, or none. A pointer-sized value that does not own
// what it points to: it stays valid while the element is in its tree and
// the tree lives. Every question asked of the null handle has an empty
// answer (a null node, "", the fallback), so lookups chain without checks:
// doc.root().child("a").child("b").attr("c", "5").
class node {
  public:
    node() noexcept = default;
    explicit node(xmlt_t n) noexcept : n_(n) {}

    explicit operator bool() const noexcept { return n_ != nullptr; }
    bool empty() const noexcept { return n_ == nullptr; }
    xmlt_t get() const noexcept { return n_; }
    bool operator==(const node&) const noexcept = default;

    // The tag name; "" for the null node (and a root not yet named). For a
    // parsed document the pointer lies in the parsed text, at the name in
    // the start tag.
    const char* name() const noexcept { return n_ && n_->name ? n_->name : ""; }
    // All character data directly inside, joined; "" when none.
    const char* text() const noexcept { return n_ && n_->txt ? n_->txt : ""; }

    // The first child named `name`.
    node child(const char* name) const noexcept {
        return node(n_ && name ? xmlt_child(n_, name) : nullptr);
    }
    // The next child of the same parent with the same name.
    node next_same_name() const noexcept { return node(n_ ? n_->next : nullptr); }
    // The next child of the same parent in document order.
    node next_sibling() const noexcept { return node(n_ ? n_->ordered : nullptr); }
    node first_child() const noexcept { return node(n_ ? n_->child : nullptr); }
    node parent() const noexcept { return node(n_ ? n_->parent : nullptr); }

    // The value of attribute `name` (or the DTD's default for it), else
    // `fallback`.
    const char* attr(const char* name, const char* fallback = nullptr) const noexcept {
        const char* v = n_ && name ? xmlt_attr(n_, name) : nullptr;
        return v ? v : fallback;
    }
    // The attributes written on the element (DTD defaults not included).
    attribute_range attributes() const noexcept {
        return attribute_range(n_ ? n_->attr : nullptr);
    }

    // The element children in document order; with a name, those named so.
    node_range<&xmlt::ordered> children() const noexcept;
    node_range<&xmlt::next> children(const char* name) const noexcept;

  private:
    xmlt_t n_ = nullptr;
};

inline node_range<&xmlt::ordered> node::children() const noexcept {
    return node_range<&xmlt::ordered>(n_ ? n_->child : nullptr);
}

inline node_range<&xmlt::next> node::children(const char* name) const noexcept {
    return node_range<&xmlt::next>(child(name).get());
}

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

    // Parses `len` bytes at `text` in place (xmlt_parse_str). The text stays
    // the caller's: the parser cuts it up, and it must outlive the document.
    // Check error() before reading the tree.
    static document parse_in_place(char* text, std::size_t len) {
        return document(xmlt_parse_str(text, len));
    }

    // The root element; the null node for an empty handle.
    node root() const noexcept { return node(root_); }

    // Gives up ownership; the caller frees with xmlt_free.
    [[nodiscard]] xmlt_t release() noexcept { return std::exchange(root_, nullptr); }

  private:
    xmlt_t root_ = nullptr;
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
