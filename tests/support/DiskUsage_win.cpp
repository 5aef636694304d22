/*
 * Opens the file only to read its attributes, sharing all access so that other users' open handles
 * do not get in the way, and returns the allocation size.
 */
#include "DiskUsage.h"

#include <windows.h>

std::optional<std::uint64_t> AllocatedBytes(const std::filesystem::path& Path) {
    const HANDLE file = CreateFileW(Path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    FILE_STANDARD_INFO info{};
    const bool known = GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info);
    // Closed before the result is checked, so both ways out release the handle.
    CloseHandle(file);
    if (!known) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.AllocationSize.QuadPart);
}
