// Helpers shared by the unit tests (not a test file: the glob takes *_test.cpp only).
#ifndef VELLOQ_UNIT_SUPPORT_H
#define VELLOQ_UNIT_SUPPORT_H

#include <gtest/gtest.h>

#include <string>

// Every parameterised table row carries a short identifier-like label in `name`;
// this turns it into the gtest parameter name, so each row is its own ctest entry.
struct RowName {
    template <class Row>
    std::string operator()(const testing::TestParamInfo<Row> &info) const
    {
        std::string out;
        for (char c : std::string(info.param.name)) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            out += ok ? c : '_';
        }
        return out;
    }
};

#endif
