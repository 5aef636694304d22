// One side of the test that moves Option.ini between the Linux and the Windows build
// (tests/windows/password-file-across.sh runs each build's copy in turn):
//   password-file-across write FOLDER   saves the administrator password into FOLDER/Option.ini
//   password-file-across check FOLDER   loads FOLDER/Option.ini, written by the other build, and checks that
//                                       its hash takes that password and no other
// Exit 0 when done, 1 with the reason on stderr.
#include "settings/PasswordHashUnit.h"
#include "settings/SysOptionUnit.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace {

// Chinese and ASCII both, so that a build hashing other bytes than the text's UTF-8 is caught.
constexpr std::string_view Password = "前台密码 Desk-7";
constexpr std::string_view NearMisses[] = {"前台密码 Desk-", "前台密码 desk-7", "前台密码 Desk-7 ", ""};
const std::string StandardCost = "pbkdf2-sha256$" + std::to_string(PasswordHashIterations) + "$";

std::string IniIn(std::string folder) {
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') {
        folder += '/';
    }
    return folder + "Option.ini";
}

int Fail(const std::string& why) {
    std::fprintf(stderr, "password-file-across: %s\n", why.c_str());
    return 1;
}

int Write(const std::string& file) {
    TSysOption sys(file);
    sys.LoadFromFile();
    sys.SetPassword(Password);
    sys.SaveToFile();
    return 0;
}

int Check(const std::string& file) {
    TSysOption sys(file);
    sys.LoadFromFile();
    if (!sys.ReadProblem.Get().empty()) {
        return Fail(file + " could not be read: " + sys.ReadProblem.Get());
    }
    const std::string stored = sys.Password.Get();
    // A clear-text value would take the password too: only a hash in the stored form proves the digest.
    if (!IsPasswordHash(stored) || stored.rfind(StandardCost, 0) != 0) {
        return Fail(file + " holds no hash of the standard cost: Password=" + stored);
    }
    if (!sys.CheckPassword(Password)) {
        return Fail(file + ": the hash " + stored + " refuses the password it was made from");
    }
    for (const auto miss : NearMisses) {
        if (sys.CheckPassword(miss)) {
            return Fail(file + ": the hash " + stored + " takes \"" + std::string(miss) + "\" too");
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view verb = argc == 3 ? argv[1] : "";
    if (verb != "write" && verb != "check") {
        return Fail("usage: password-file-across write|check FOLDER");
    }
    try {
        return verb == "write" ? Write(IniIn(argv[2])) : Check(IniIn(argv[2]));
    } catch (const std::exception& error) {
        return Fail(std::string(verb) + " " + IniIn(argv[2]) + ": " + error.what());
    }
}
