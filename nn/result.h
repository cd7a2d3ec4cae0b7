// Error values of the inference engine.
//
// Every preparing call of the engine (loading, typing, streaming, adding nodes, planning) returns
// either its value or an Error whose message is a complete English sentence naming what failed
// (for a node: its ONNX name and operator). Nothing here throws to the caller.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace calmora::nn {

class Error {
public:
    explicit Error(std::string message) : m_message(std::move(message)) {}
    const std::string& message() const noexcept { return m_message; }

private:
    std::string m_message;
};

// Either a T or an Error. Accessing the wrong alternative is a programming error (checked by
// std::get in debug and release builds: it throws std::bad_variant_access).
template <class T> class Result {
public:
    Result(T value) : m_v(std::move(value)) {}     // NOLINT(google-explicit-constructor)
    Result(Error error) : m_v(std::move(error)) {} // NOLINT(google-explicit-constructor)

    bool ok() const noexcept { return m_v.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    T& operator*() & { return std::get<0>(m_v); }
    const T& operator*() const& { return std::get<0>(m_v); }
    T* operator->() { return &std::get<0>(m_v); }
    const T* operator->() const { return &std::get<0>(m_v); }
    const Error& error() const { return std::get<1>(m_v); }

private:
    std::variant<T, Error> m_v;
};

// The result of a call that yields nothing but may fail.
class Status {
public:
    Status() = default;
    Status(Error error) : m_error(std::move(error)) {} // NOLINT(google-explicit-constructor)

    bool ok() const noexcept { return !m_error.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    const Error& error() const { return *m_error; }

private:
    std::optional<Error> m_error;
};

} // namespace calmora::nn
