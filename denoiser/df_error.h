// Failures inside the noise suppressor.
//
// Two kinds exist:
//  * An error (`Error`), returned to the caller inside a `Result<T>`. Its message is the outermost
//    context; the messages it wraps follow as its chain of causes, innermost last. Errors are
//    values: they are created, wrapped and passed on, never thrown.
//  * A fatal failure (`FatalError`), thrown by `fatal()` or `CALMORA_DF_ASSERT` for a violated
//    assertion, a missing configuration section or key, or a failing transform. It aborts the whole
//    operation: nothing inside the suppressor catches it. Only the boundary of the `cdsp_` functions
//    catches it and turns it into a null handle or pass-through.
//
// Threads: plain values, [any thread].
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace calmora::df {

class Error {
public:
    explicit Error(std::string message) { m_chain.push_back(std::move(message)); }

    // This error wrapped in an outer context: `outer` becomes the message and the former chain
    // its causes.
    [[nodiscard]] Error context(std::string outer) && {
        m_chain.insert(m_chain.begin(), std::move(outer));
        return std::move(*this);
    }
    [[nodiscard]] Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

    // The outermost message.
    const std::string& message() const noexcept { return m_chain.front(); }

    // The whole chain, outermost first; chain()[1] is the direct cause (if any).
    const std::vector<std::string>& chain() const noexcept { return m_chain; }

    // The innermost message (the root cause; the message itself when nothing is attached).
    const std::string& rootCause() const noexcept { return m_chain.back(); }

    // "outer: cause: root", for diagnostics.
    std::string describe() const {
        std::string text = m_chain.front();
        for (std::size_t i = 1; i < m_chain.size(); ++i) text += ": " + m_chain[i];
        return text;
    }

private:
    std::vector<std::string> m_chain;  // never empty
};

// A fatal failure. Nothing in the suppressor catches it; only the `cdsp_` boundary does.
class FatalError : public std::runtime_error {
public:
    explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

// Raises a fatal failure with the given message.
[[noreturn]] inline void fatal(const std::string& message) { throw FatalError(message); }

// Raises the fatal failure "assertion failed: <expression as written>" when `cond` is false.
#define CALMORA_DF_ASSERT(cond)                                                                    \
    do {                                                                                           \
        if (!(cond)) ::calmora::df::fatal("assertion failed: " #cond);                             \
    } while (false)

// A value or an error. Reading the value of an error result is a fatal failure (a programming
// fault), never undefined behaviour.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

    bool ok() const noexcept { return m_state.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return checked(), std::get<0>(m_state); }
    const T& value() const& { return checked(), std::get<0>(m_state); }
    T&& value() && { return checked(), std::get<0>(std::move(m_state)); }

    // The error; a fatal failure when the result holds a value.
    const Error& error() const& {
        if (ok()) fatal("assertion failed: result holds an error");
        return std::get<1>(m_state);
    }
    Error&& error() && {
        if (ok()) fatal("assertion failed: result holds an error");
        return std::get<1>(std::move(m_state));
    }

private:
    void checked() const {
        if (!ok()) fatal("assertion failed: result holds a value (error: " +
                         std::get<1>(m_state).describe() + ")");
    }
    std::variant<T, Error> m_state;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}  // NOLINT: implicit

    bool ok() const noexcept { return !m_error.has_value(); }
    explicit operator bool() const noexcept { return ok(); }

    const Error& error() const& {
        if (ok()) fatal("assertion failed: result holds an error");
        return *m_error;
    }
    Error&& error() && {
        if (ok()) fatal("assertion failed: result holds an error");
        return std::move(*m_error);
    }

private:
    std::optional<Error> m_error;
};

}  // namespace calmora::df
