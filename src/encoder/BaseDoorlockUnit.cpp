#include "encoder/BaseDoorlockUnit.h"

TBaseDoorlock* Doorlock = nullptr;

bool TBaseDoorlock::IssueCard(const std::string&, const std::string&, const std::string&, const std::string&,
                              const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                              int64_t&) {
    return false;
}

bool TBaseDoorlock::ReadCard(int64_t&) {
    return false;
}
