// A value or one line that says what went wrong: the result of every
// operation that can fail for a reason a user should read. Nothing that
// returns one prints or exits; the caller decides.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vx3260 {

// A failure: one line of text, no trailing newline, fit to show a user.
struct Error {
    std::string message;
};

// A value of type T, or an Error.
template <class T> class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The value; only when ok().
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // The message; only when !ok().
    const std::string& error() const { return std::get<1>(v_).message; }

  private:
    std::variant<T, Error> v_;
};

// Success, or an Error.
template <> class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    // The message; only when !ok().
    const std::string& error() const { return error_->message; }

  private:
    std::optional<Error> error_;
};

// Shorthand for a failure: `return fail("no such file");`.
inline Error fail(std::string message) { return Error{std::move(message)}; }

} // namespace vx3260
