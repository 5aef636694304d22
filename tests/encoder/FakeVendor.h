#pragma once

#include "common/SharedLibrary.h"

#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// The controls of the fake vendor library in one folder. The loader that opens the same path shares this
// loaded copy, so what is set here is what the driver meets.
class TFakeVendor {
public:
    explicit TFakeVendor(const std::string& path) {
        TResult<TSharedLibrary> library = TSharedLibrary::Load(path);
        if (!library) {
            throw std::runtime_error("The fake vendor library is missing: " + library.Why());
        }
        library_ = std::move(library).Value();
        Bind("Fake_Reset", reset_);
        Bind("Fake_SetResult", setResult_);
        Bind("Fake_SetCardId", setCardId_);
        Bind("Fake_SetDelay", setDelay_);
        Bind("Fake_SetRendezvous", setRendezvous_);
        Bind("Fake_SetSysPasCard", setSysPasCard_);
        Bind("Fake_Calls", calls_);
        Bind("Fake_MaxConcurrency", maxConcurrency_);
    }

    void Reset() const { reset_(); }
    void SetResult(const std::string& entryPoint, int32_t result) const {
        setResult_(entryPoint.c_str(), result);
    }
    // The exact bytes ReadCardID puts at the start of the buffer; include the NUL to end the text.
    void SetCardId(const std::string& bytes) const {
        setCardId_(bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    void SetDelay(int32_t milliseconds) const { setDelay_(milliseconds); }
    void SetRendezvous(int32_t calls) const { setRendezvous_(calls); }
    // What ReadSysPasCard answers; null makes it answer a null pointer.
    void SetSysPasCard(const char* text) const { setSysPasCard_(text); }
    // "Name(argument)" per call, in order.
    std::vector<std::string> Calls() const {
        std::vector<std::string> lines;
        std::istringstream in(calls_());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    int MaxConcurrency() const { return maxConcurrency_(); }

private:
    template <typename TEntry> void Bind(const char* name, TEntry& entry) {
        TResult<void*> address = library_->FindSymbol(name);
        if (!address) {
            throw std::runtime_error(address.Why());
        }
        entry = reinterpret_cast<TEntry>(address.Value());
    }

    std::optional<TSharedLibrary> library_;
    void (*reset_)() = nullptr;
    void (*setResult_)(const char*, int32_t) = nullptr;
    void (*setCardId_)(const char*, int32_t) = nullptr;
    void (*setDelay_)(int32_t) = nullptr;
    void (*setRendezvous_)(int32_t) = nullptr;
    void (*setSysPasCard_)(const char*) = nullptr;
    const char* (*calls_)() = nullptr;
    int32_t (*maxConcurrency_)() = nullptr;
};
