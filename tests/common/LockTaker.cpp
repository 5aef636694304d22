// A second program asking for the exclusive lock on a file or a folder, as a second server would:
//   doorlock-test-lock file|folder PATH-IN-HEX
// The path's UTF-8 bytes come in hexadecimal, since Windows hands a program its arguments in the PC's ANSI
// code page. Exit code 0: held (and let go as the program ends); 1: held by another; 2: not asked for.
#include "common/ExclusiveLock.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const std::string on = argc == 3 ? argv[1] : "";
    const std::string hex = argc == 3 ? argv[2] : "";
    if ((on != "file" && on != "folder") || hex.size() % 2 != 0) {
        std::fprintf(stderr, "usage: doorlock-test-lock file|folder PATH-IN-HEX\n");
        return 64;
    }
    std::string path;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        path += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    const TExclusiveLock lock(path, on == "file" ? TExclusiveLock::TOn::File : TExclusiveLock::TOn::Folder);
    if (lock.Held()) {
        std::printf("held\n");
        return 0;
    }
    std::printf("%s, error %d\n", lock.HeldByOther() ? "held by another" : "not held", lock.Error());
    return lock.HeldByOther() ? 1 : 2;
}
