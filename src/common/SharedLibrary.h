#pragma once

#include "common/ResultUnit.h"

#include <string>
#include <string_view>

// A library loaded at run time, unloaded when its owner goes.
class TSharedLibrary {
public:
    // Loads the file with all its references resolved; on failure the loader's reason.
    static TResult<TSharedLibrary> Load(const std::string& path);

    TSharedLibrary(TSharedLibrary&& other) noexcept;
    TSharedLibrary& operator=(TSharedLibrary&& other) noexcept;
    TSharedLibrary(const TSharedLibrary&) = delete;
    TSharedLibrary& operator=(const TSharedLibrary&) = delete;
    ~TSharedLibrary();

    // The address of an exported symbol (never null), or the loader's reason when there is none.
    TResult<void*> FindSymbol(const char* name) const;

private:
    explicit TSharedLibrary(void* handle) : handle_(handle) {}
    void Unload() noexcept;

    void* handle_ = nullptr;
};

// The platform's file name of a library: "libNAME.so" here, "NAME.dll" on Windows.
std::string SharedLibraryFileName(std::string_view baseName);
