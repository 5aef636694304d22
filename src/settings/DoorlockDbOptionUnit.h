#pragma once

#include <string>

// Where the record store lives, from Option.ini's section [DoorlockDb]. Read once at start-up and never
// written by the program, so a connection string (which may hold a password) is only ever in the file the
// administrator wrote.
class TDoorlockDbOption {
public:
    explicit TDoorlockDbOption(std::string fileName);

    void LoadFromFile();

    const std::string FileName;
    // A libpq connection string for a PostgreSQL server shared by several front desks; empty for
    // Client.mdb beside the program.
    std::string ConnectionString;
};
