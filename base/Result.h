#pragma once

// The one way an operation of the core reports failure: it returns a value or the reason it
// failed, never a bool beside an out-parameter, a last-error getter or an empty string that means
// success. The caller cannot read the value without deciding what a failure means; only the
// application turns a reason into a message box or an exit status. Nothing here throws.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace base {

// Why an operation failed, in words a user can read ("cannot write IP.cache: No space left on
// device"), and the errno behind it where there is one (0 otherwise), so that a caller can tell a
// full disk from a missing permission without parsing text.
struct Failure {
    std::string message;
    int code = 0;
};

template <typename T> class [[nodiscard]] Result {
public:
    Result(T value)
        : m_state(std::in_place_index<0>, std::move(value))
    {
    }
    Result(Failure failure)
        : m_state(std::in_place_index<1>, std::move(failure))
    {
    }

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value()
    {
        assert(ok());
        return std::get<0>(m_state);
    }
    const T& value() const
    {
        assert(ok());
        return std::get<0>(m_state);
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }

    const Failure& failure() const
    {
        assert(!ok());
        return std::get<1>(m_state);
    }
    const std::string& error() const { return failure().message; }

private:
    std::variant<T, Failure> m_state;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure)
        : m_failure(std::move(failure))
        , m_ok(false)
    {
    }

    bool ok() const { return m_ok; }
    explicit operator bool() const { return ok(); }

    const Failure& failure() const
    {
        assert(!ok());
        return m_failure;
    }
    const std::string& error() const { return failure().message; }

private:
    Failure m_failure;
    bool m_ok = true;
};

inline Result<void> Ok()
{
    return {};
}

inline Failure Fail(std::string message, int code = 0)
{
    return Failure { std::move(message), code };
}

} // namespace base
