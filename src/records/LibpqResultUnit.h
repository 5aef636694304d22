#pragma once

#include <libpq-fe.h>
#include <string>
#include <utility>

// A libpq result, cleared with its owner. The clearing function is libpq's own, or the same entry point of
// a libpq loaded at run time (doorlock-records), which then names no libpq symbol of its own.
class TPgResult {
public:
    using TClear = void (*)(PGresult*);

    TPgResult() = default;
    explicit TPgResult(PGresult* result, TClear clear = &PQclear) : result_(result), clear_(clear) {}
    ~TPgResult() { Clear(); }
    TPgResult(TPgResult&& other) noexcept
        : result_(std::exchange(other.result_, nullptr)), clear_(other.clear_) {}
    TPgResult& operator=(TPgResult&& other) noexcept {
        if (this != &other) {
            Clear();
            result_ = std::exchange(other.result_, nullptr);
            clear_ = other.clear_;
        }
        return *this;
    }
    TPgResult(const TPgResult&) = delete;
    TPgResult& operator=(const TPgResult&) = delete;

    PGresult* Get() const { return result_; }
    explicit operator bool() const { return result_ != nullptr; }

private:
    void Clear() {
        if (result_ != nullptr) {
            clear_(std::exchange(result_, nullptr));
        }
    }

    PGresult* result_ = nullptr;
    TClear clear_ = nullptr;
};

// libpq's messages end in a line break and may run over several lines; a log line or a tool's message
// holds them on one.
inline std::string OneLine(const char* message) {
    std::string result;
    bool blank = false;
    for (const char* c = message; c != nullptr && *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r' || *c == '\t' || *c == ' ') {
            blank = !result.empty();
            continue;
        }
        if (blank) {
            result += ' ';
            blank = false;
        }
        result += *c;
    }
    return result;
}
