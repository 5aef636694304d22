#include "common/SharedLibrary.h"

#include <utility>

TSharedLibrary::TSharedLibrary(TSharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

TSharedLibrary& TSharedLibrary::operator=(TSharedLibrary&& other) noexcept {
    if (this != &other) {
        Unload();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

TSharedLibrary::~TSharedLibrary() {
    Unload();
}
