#pragma once

#include <gtest/gtest.h>
#include <string>

namespace emutest {

// Names a parameterised case after the name field of its table row.
struct CaseName {
    template <typename Case> std::string operator()(const testing::TestParamInfo<Case>& param) const {
        return param.param.name;
    }
};

} // namespace emutest
