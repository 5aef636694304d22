#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

// How a fallible function below the threads' edges reports: a value, or the reason it has none. Exceptions
// are left to what must raise (a conversion error, a settings file that cannot be written, a record store
// that does not open) and are caught where a thread or a window event begins.

// The cause of a failure whose callers need not tell causes apart.
enum class TNoCause { Failed };

// Why something failed: the text the log or a message box shows, and the cause where a caller acts on it.
template <class TCause = TNoCause> struct TReason {
    std::string Text;
    TCause Cause{};
};

// A failure, to return from a function giving a TResult: `return Failure("...")`.
inline TReason<> Failure(std::string text) {
    return {std::move(text), TNoCause::Failed};
}
template <class TCause> TReason<TCause> Failure(std::string text, TCause cause) {
    return {std::move(text), cause};
}

// A value of T, or the reason there is none. A failure stays a failure whatever its text (an empty text
// included) and after it has been moved from. Reading the value of a failure, or the reason of a success,
// is a fault of the caller: it raises std::logic_error, naming the reason, rather than reading garbage.
template <class T, class TCause = TNoCause> class [[nodiscard]] TResult {
    using TStored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    using TValue = T;
    using TFailure = TReason<TCause>;

    // A TOutcome made with nothing has succeeded.
    TResult() requires std::is_void_v<T> : state_(std::in_place_index<0>) {}
    template <class U = TStored>
    requires(!std::is_void_v<T> && std::is_constructible_v<TStored, U&&> &&
             !std::is_same_v<std::remove_cvref_t<U>, TResult> &&
             !std::is_same_v<std::remove_cvref_t<U>, TFailure>) TResult(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    TResult(TFailure reason) : state_(std::in_place_index<1>, std::move(reason)) {}

    bool Ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return Ok(); }

    template <class U = T>
    requires(!std::is_void_v<U>) const U& Value() const& {
        CheckOk();
        return std::get<0>(state_);
    }
    template <class U = T>
    requires(!std::is_void_v<U>) U& Value() & {
        CheckOk();
        return std::get<0>(state_);
    }
    template <class U = T>
    requires(!std::is_void_v<U>) U && Value() && {
        CheckOk();
        return std::get<0>(std::move(state_));
    }
    // The value, or fallback when there is none.
    template <class U = T>
    requires(!std::is_void_v<U>) U ValueOr(U fallback)
    const& { return Ok() ? std::get<0>(state_) : std::move(fallback); }

    const TFailure& Reason() const& {
        CheckFailed();
        return std::get<1>(state_);
    }
    TFailure&& Reason() && {
        CheckFailed();
        return std::get<1>(std::move(state_));
    }
    // The reason's text, as the log or a message box shows it.
    const std::string& Why() const& { return Reason().Text; }
    TCause Cause() const { return Reason().Cause; }

private:
    void CheckOk() const {
        if (!Ok()) {
            throw std::logic_error("读取了失败结果的值: " + std::get<1>(state_).Text);
        }
    }
    void CheckFailed() const {
        if (Ok()) {
            throw std::logic_error("读取了成功结果的失败原因");
        }
    }

    std::variant<TStored, TFailure> state_;
};

// Done, or the reason it was not.
template <class TCause = TNoCause> using TOutcomeOf = TResult<void, TCause>;
using TOutcome = TOutcomeOf<>;
