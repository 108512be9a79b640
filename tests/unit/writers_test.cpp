// The shared table of known writers: what a look answers after the writes
// and closes watchers saw, when the table is full, and under several
// threads in several processes over one shared mapping.
#include "core/writers.h"
#include "unit_support.h"

#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr apr_interval_time_t settle = 5000000;
constexpr apr_time_t start = 1798761600000000;   // a wall-clock time, in microseconds

uint64_t key(int i, uint64_t dir = 7)
{
    const std::string name = "seg" + std::to_string(i) + ".m4s";
    return velloq_writers_key(2049, dir, name.data(), name.size());
}

struct Table {
    velloq_writers t;
    Table() { velloq_writers_init(&t); }
};

TEST(Writers, AWriteIsKnownUntilItsCloseOrTheSettleTime)
{
    Table table;
    velloq_writers *t = &table.t;
    EXPECT_EQ(velloq_writers_look(t, key(1), start, settle), VELLOQ_WRITERS_NONE);
    ASSERT_TRUE(velloq_writers_wrote(t, key(1), start));
    EXPECT_EQ(velloq_writers_look(t, key(1), start + 1000, settle), VELLOQ_WRITERS_WRITING);
    // Another name, the same name in another directory.
    EXPECT_EQ(velloq_writers_look(t, key(2), start, settle), VELLOQ_WRITERS_NONE);
    EXPECT_EQ(velloq_writers_look(t, key(1, 8), start, settle), VELLOQ_WRITERS_NONE);
    // A writer silent for the settle time counts as gone; a write brings it back.
    EXPECT_EQ(velloq_writers_look(t, key(1), start + settle, settle), VELLOQ_WRITERS_WRITING);
    EXPECT_EQ(velloq_writers_look(t, key(1), start + settle + 40000, settle), VELLOQ_WRITERS_NONE);
    ASSERT_TRUE(velloq_writers_wrote(t, key(1), start + settle + 40000));
    EXPECT_EQ(velloq_writers_look(t, key(1), start + settle + 50000, settle), VELLOQ_WRITERS_WRITING);
    velloq_writers_done(t, key(1));
    EXPECT_EQ(velloq_writers_look(t, key(1), start + settle + 60000, settle), VELLOQ_WRITERS_NONE);
    // A second write of one name takes no second slot.
    ASSERT_TRUE(velloq_writers_wrote(t, key(3), start));
    ASSERT_TRUE(velloq_writers_wrote(t, key(3), start + 300000));
    int slots = 0;
    for (const auto &s : t->slot) slots += s.load() != 0;
    EXPECT_EQ(slots, 1);
}

TEST(Writers, AFullTableNeverAnswersNobodyWrites)
{
    Table table;
    velloq_writers *t = &table.t;
    const int names = 3 * static_cast<int>(velloq_writers_slots);
    std::vector<bool> listed(names);
    int refused = 0;
    for (int i = 0; i < names; ++i) {
        listed[i] = velloq_writers_wrote(t, key(i), start);
        refused += !listed[i];
    }
    ASSERT_GT(refused, 0);
    for (int i = 0; i < names; ++i) {
        const velloq_writers_answer a = velloq_writers_look(t, key(i), start + 1000, settle);
        EXPECT_EQ(a, listed[i] ? VELLOQ_WRITERS_WRITING : VELLOQ_WRITERS_UNKNOWN) << i;
    }
    EXPECT_EQ(velloq_writers_look(t, key(names + 1), start + 1000, settle), VELLOQ_WRITERS_UNKNOWN);
    // The settle time after, the writers count as gone, and their slots are
    // anybody's again.
    const apr_time_t later = start + 2 * settle;
    EXPECT_EQ(velloq_writers_look(t, key(names + 1), later, settle), VELLOQ_WRITERS_NONE);
    for (int i = 0; i < names; ++i) {
        EXPECT_EQ(velloq_writers_look(t, key(i), later, settle), VELLOQ_WRITERS_NONE) << i;
    }
    ASSERT_TRUE(velloq_writers_wrote(t, key(names + 1), later + apr_time_from_sec(18 * 3600 + 1)));
}

int env_number(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Each thread writes and closes names of its own, among those of every other
// thread and process: a name it wrote is always found, a name it closed
// never, whatever the others claim and free meanwhile. Failures are counted
// in the mapping, for the parent to see.
struct Shared {
    velloq_writers t;
    std::atomic<uint64_t> wrong_after_write;
    std::atomic<uint64_t> wrong_after_close;
    std::atomic<uint64_t> refused;
};

void work(Shared *s, int owner, int rounds)
{
    constexpr int own = 12;
    for (int r = 0; r < rounds; ++r) {
        const int i = owner * own + r % own;
        const apr_time_t now = start + r * 10;
        const bool listed = velloq_writers_wrote(&s->t, key(i), now);
        const velloq_writers_answer after_write = velloq_writers_look(&s->t, key(i), now, settle);
        if (!listed) ++s->refused;
        if (after_write == VELLOQ_WRITERS_NONE || (listed && after_write != VELLOQ_WRITERS_WRITING)) {
            ++s->wrong_after_write;
        }
        if (r % 3 == 0) continue;   // some names stay listed for a while
        velloq_writers_done(&s->t, key(i));
        if (velloq_writers_look(&s->t, key(i), now, settle) == VELLOQ_WRITERS_WRITING) ++s->wrong_after_close;
    }
}

TEST(Writers, ThreadsOfSeveralProcessesOverOneMapping)
{
    const int processes = env_number("VELLOQ_WRITERS_PROCESSES", 4);
    const int threads = env_number("VELLOQ_WRITERS_THREADS", 4);
    const int rounds = env_number("VELLOQ_WRITERS_ROUNDS", 200000);
    void *mapping = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto *s = static_cast<Shared *>(mapping);
    velloq_writers_init(&s->t);
    auto run = [&](int p) {
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) pool.emplace_back(work, s, p * threads + i, rounds);
        for (auto &t : pool) t.join();
    };
    std::vector<pid_t> children;
    for (int p = 1; p < processes; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            run(p);
            _exit(0);
        }
        children.push_back(pid);
    }
    run(0);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(s->wrong_after_write.load(), 0u);
    EXPECT_EQ(s->wrong_after_close.load(), 0u);
    // 192 names in 512 slots: a row is rarely all taken, but may be.
    EXPECT_LT(s->refused.load(), static_cast<uint64_t>(processes * threads * rounds) / 100);
    munmap(mapping, sizeof(Shared));
}

}  // namespace
