// A second program asking for the exclusive lock on a file or a folder, as a second server would:
//   doorlock-test-lock take|hold file|folder PATH-IN-HEX
// take lets go as the program ends; hold keeps the lock until the program is killed, as a server holds its
// folder's. The path's UTF-8 bytes come in hexadecimal, since Windows hands a program its arguments in the
// PC's ANSI code page. Exit code 0: held (and let go); 1: held by another; 2: not asked for.
#include "common/ExclusiveLock.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const std::string how = argc == 4 ? argv[1] : "";
    const std::string on = argc == 4 ? argv[2] : "";
    const std::string hex = argc == 4 ? argv[3] : "";
    if ((how != "take" && how != "hold") || (on != "file" && on != "folder") || hex.size() % 2 != 0) {
        std::fprintf(stderr, "usage: doorlock-test-lock take|hold file|folder PATH-IN-HEX\n");
        return 64;
    }
    std::string path;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        path += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    const TExclusiveLock lock(path, on == "file" ? TExclusiveLock::TOn::File : TExclusiveLock::TOn::Folder);
    if (!lock.Held()) {
        std::printf("%s, error %d\n", lock.HeldByOther() ? "held by another" : "not held", lock.Error());
        return lock.HeldByOther() ? 1 : 2;
    }
    std::printf("held\n");
    std::fflush(stdout);
    while (how == "hold") {
        std::this_thread::sleep_for(std::chrono::hours(1)); // until killed
    }
    return 0;
}
