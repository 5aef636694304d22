#include "common/SharedLibrary.h"

#include <dlfcn.h>

namespace {

// dlerror keeps its message per thread, so it belongs to the call just made on this thread.
std::string LastLoaderError(const char* fallback) {
    const char* message = dlerror();
    return message != nullptr ? std::string(message) : std::string(fallback);
}

} // namespace

TResult<TSharedLibrary> TSharedLibrary::Load(const std::string& path) {
    // RTLD_NOW: a library that cannot resolve its own references fails here, not in the middle of a call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return Failure(LastLoaderError("无法加载动态库"));
    }
    return TSharedLibrary(handle);
}

void TSharedLibrary::Unload() noexcept {
    if (handle_ != nullptr) {
        dlclose(handle_);
        handle_ = nullptr;
    }
}

TResult<void*> TSharedLibrary::FindSymbol(const char* name) const {
    dlerror();
    void* address = dlsym(handle_, name);
    if (address == nullptr) {
        return Failure(LastLoaderError("入口点的地址为空"));
    }
    return address;
}

std::string SharedLibraryFileName(std::string_view baseName) {
    return "lib" + std::string(baseName) + ".so";
}
