// Helpers shared by the unit tests (not a test file: the glob takes *_test.cpp only).
#ifndef VELLOQ_UNIT_SUPPORT_H
#define VELLOQ_UNIT_SUPPORT_H

#include "core/core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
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

// Prints a row as its label, so that the test names that ctest discovers read
// "... # GetParam() = label" rather than a dump of the row's bytes.
#define VELLOQ_PRINT_ROW(Row) \
    [[maybe_unused]] void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

// A client identity: the address octets, the user-agent hash and the family
// ({{10, 0, 0, 5}, 801} is the IPv4 listener 10.0.0.5:321).
struct Identity {
    uint8_t ip[VELLOQ_IP_BYTES];
    int32_t hash;
    uint8_t family = VELLOQ_IPV4;
};

inline velloq_address address_of(const Identity &who)
{
    velloq_address a;
    a.family = who.family;
    std::memcpy(a.octets, who.ip, VELLOQ_IP_BYTES);
    return a;
}

// Writes one slot field by field, as a registration leaves it: 0.0.0.0 is
// written without taking the slot. (The padding stays as it was: zero in a
// fresh table.)
inline void put(velloq_information &t, int i, const Identity &who, apr_time_t ctime, apr_time_t ltime,
                int32_t hits, int32_t state)
{
    velloq_directory &slot = t.info[i];
    std::memcpy(slot.ip, who.ip, VELLOQ_IP_BYTES);
    slot.family = velloq_address_counted(address_of(who)) ? who.family : 0;
    slot.hash = who.hash;
    slot.ctime = ctime;
    slot.ltime = ltime;
    slot.hits = hits;
    slot.state = state;
}

// Two tables hold the same bytes in every part their size uses: the header,
// the slots up to the capacity, the counters and the stream names. (The
// slots past it are never touched.)
inline bool same_table(const velloq_information &a, const velloq_information &b)
{
    const size_t slots = static_cast<size_t>(velloq_capacity(&a));
    const size_t head = offsetof(velloq_information, info) + sizeof(velloq_directory) * slots;
    const size_t tail = offsetof(velloq_information, counters);
    return velloq_capacity(&a) == velloq_capacity(&b) && std::memcmp(&a, &b, head) == 0 &&
           std::memcmp(reinterpret_cast<const char *>(&a) + tail, reinterpret_cast<const char *>(&b) + tail,
                       sizeof(velloq_information) - tail) == 0;
}

// The worked example of the reports: the table before the report (time 400, ttl 60).
inline void worked_example(velloq_information &t)
{
    t.listeners = 2;
    t.maxlisteners = 3;
    t.connections = 250;
    t.stats = 4;
    t.listenerconnections = 245;
    put(t, 0, Identity{{10, 0, 0, 5}, 801}, 200, 390, 40, 1);
    put(t, 1, Identity{{192, 168, 1, 20}, 915}, 100, 300, 12, 1);
}

#endif
