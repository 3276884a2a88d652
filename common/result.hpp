#pragma once
// A value or one line of English text saying why there is none. Fallible
// operations return this and never print; the caller decides what to show.
#include <string>
#include <utility>
#include <variant>

namespace tessary::install {

struct error_text {
    std::string message;
};

inline error_text fail(std::string message) { return error_text{std::move(message)}; }

template <class T>
class [[nodiscard]] result {
public:
    result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    result(error_text error) : state_(std::in_place_index<1>, std::move(error.message)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(state_); }

private:
    std::variant<T, std::string> state_;
};

// Success or a message, for operations without a value.
class [[nodiscard]] status {
public:
    status() = default;
    status(error_text error) : error_(std::move(error.message)), failed_(true) {}
    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    bool failed_ = false;
};

}  // namespace tessary::install
