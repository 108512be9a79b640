// Microbenchmarks of what one request costs the module outside httpd: the
// registration scan, the locked access to the shared table (per-access
// mapping as the module does it, and one mapping kept for the process's
// life), the report pass and renderers, a scrape of the status handler,
// the identity of a client, and the access-token check in both its forms.
#include "core/core.h"
#include "core/status.h"

#include <apr_general.h>
#include <apr_pools.h>
#include <apr_proc_mutex.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t table_length = sizeof(velloq_information);
constexpr int32_t ttl = 60;
// As many identities as the load generator cycles through.
constexpr int identities = 500;

apr_time_t now_seconds()
{
    return apr_time_now() / APR_USEC_PER_SEC;
}

// The n-th listener of the load: every other one IPv6 (2001:db8::n), the
// rest IPv4 (10.x.y.z), as bench/identities.lua sends them.
void identity(int n, velloq_address *client)
{
    std::memset(client, 0, sizeof *client);
    if (n % 2 == 0) {
        client->family = VELLOQ_IPV6;
        client->octets[0] = 0x20;
        client->octets[1] = 0x01;
        client->octets[2] = 0x0d;
        client->octets[3] = 0xb8;
        client->octets[13] = static_cast<uint8_t>(n >> 16);
        client->octets[14] = static_cast<uint8_t>(n >> 8);
        client->octets[15] = static_cast<uint8_t>(n);
        return;
    }
    client->family = VELLOQ_IPV4;
    client->octets[0] = 10;
    client->octets[1] = static_cast<uint8_t>(n >> 16);
    client->octets[2] = static_cast<uint8_t>(n >> 8);
    client->octets[3] = static_cast<uint8_t>(n);
}

// Fills the first `taken` slots with live listeners other than `identity(-1)`.
void fill(velloq_information *table, int taken, apr_time_t now)
{
    std::memset(table, 0, sizeof *table);
    for (int i = 0; i < taken; ++i) {
        velloq_address client;
        identity(i + 1, &client);
        velloq_register_in(table, client, 4242, now, ttl);
    }
}

// ---- registration --------------------------------------------------------

// A listener the table has not seen, behind `taken` live slots: a scan of
// taken + 1 slots (the first run claims a slot, every later one refreshes
// it); with 512 taken the table is full and every run scans all of it.
void BM_Registration(benchmark::State &state)
{
    const int taken = static_cast<int>(state.range(0));
    std::vector<velloq_information> storage(1);
    velloq_information *table = storage.data();
    const apr_time_t now = now_seconds();
    fill(table, taken, now);
    velloq_address client{};
    velloq_parse_client("192.0.2.1", &client);
    for (auto _ : state) {
        benchmark::DoNotOptimize(velloq_register_in(table, client, 17, now, ttl));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Registration)->ArgName("taken")->Arg(0)->Arg(256)->Arg(512);

// The same registration through the identity index the module uses: a
// bucket lookup and a move to the new end of the live list, however many
// slots are taken.
void BM_RegistrationIndexed(benchmark::State &state)
{
    const int taken = static_cast<int>(state.range(0));
    std::vector<velloq_information> storage(1);
    std::vector<velloq_index> index(1);
    velloq_information *table = storage.data();
    const apr_time_t now = now_seconds();
    fill(table, taken, now);
    velloq_index_build(table, index.data());
    velloq_address client{};
    velloq_parse_client("192.0.2.1", &client);
    for (auto _ : state) {
        benchmark::DoNotOptimize(velloq_register_in(table, index.data(), client, 17, now, ttl));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RegistrationIndexed)->ArgName("taken")->Arg(0)->Arg(256)->Arg(512);

// ---- the locked table ----------------------------------------------------

// One process mutex and one shared-memory object of the table's size, made
// the way the module makes them, shared by every benchmark thread.
struct shared_table {
    apr_pool_t *pool = nullptr;
    apr_proc_mutex_t *lock = nullptr;
    int fd = -1;
    velloq_information *kept = nullptr;   // the mapping kept for the process's life
    pthread_mutex_t *plain = nullptr;     // process-shared, without priority inheritance

    shared_table()
    {
        apr_initialize();
        apr_pool_create(&pool, nullptr);
        char lockfile[64];
        std::snprintf(lockfile, sizeof lockfile, "/tmp/velloq-bench-%d.lock", static_cast<int>(getpid()));
        if (apr_proc_mutex_create(&lock, lockfile, APR_LOCK_DEFAULT, pool) != APR_SUCCESS) {
            std::fprintf(stderr, "micro: cannot create the process mutex\n");
            std::exit(1);
        }
        char name[64];
        std::snprintf(name, sizeof name, "/velloq-bench-%d", static_cast<int>(getpid()));
        shm_unlink(name);
        fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR, 0600);
        // The descriptor keeps the object; nothing needs its name any more.
        shm_unlink(name);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(table_length)) != 0) {
            std::fprintf(stderr, "micro: cannot create the shared-memory object\n");
            std::exit(1);
        }
        kept = map();
        fill(kept, identities, now_seconds());

        // APR's default process mutex is robust and priority-inheriting: a
        // contended lock and every unlock with waiters go through the kernel,
        // which hands the lock to the sleeping waiter. The comparison point is
        // the same mutex without priority inheritance.
        void *m = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::exit(1);
        plain = static_cast<pthread_mutex_t *>(m);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(plain, &attr);
        pthread_mutexattr_destroy(&attr);
    }

    velloq_information *map() const
    {
        void *p = mmap(nullptr, table_length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "micro: mmap failed\n");
            std::exit(1);
        }
        return static_cast<velloq_information *>(p);
    }
};

shared_table &table_object()
{
    static shared_table object;
    return object;
}

// What the module does per access: lock, map, touch a counter, unmap, unlock.
void BM_LockMapUnmapUnlock(benchmark::State &state)
{
    shared_table &t = table_object();
    for (auto _ : state) {
        apr_proc_mutex_lock(t.lock);
        velloq_information *table = t.map();
        benchmark::DoNotOptimize(++table->connections);
        munmap(table, table_length);
        apr_proc_mutex_unlock(t.lock);
    }
}
BENCHMARK(BM_LockMapUnmapUnlock)->ThreadRange(1, 8)->UseRealTime();

// The same access through the mapping kept for the process's life.
void BM_LockKeptMappingUnlock(benchmark::State &state)
{
    shared_table &t = table_object();
    for (auto _ : state) {
        apr_proc_mutex_lock(t.lock);
        benchmark::DoNotOptimize(++t.kept->connections);
        apr_proc_mutex_unlock(t.lock);
    }
}
BENCHMARK(BM_LockKeptMappingUnlock)->ThreadRange(1, 8)->UseRealTime();

// A whole registration as a request makes it, cycling through the load
// generator's identities over a table that already holds them all: the scan
// reads up to all ten pages of the fresh mapping, each one a page fault.
void BM_RequestRegistrationPerAccessMapping(benchmark::State &state)
{
    shared_table &t = table_object();
    const apr_time_t now = now_seconds();
    int n = static_cast<int>(state.thread_index()) * 37;
    for (auto _ : state) {
        velloq_address client;
        identity(n % identities + 1, &client);
        ++n;
        apr_proc_mutex_lock(t.lock);
        velloq_information *table = t.map();
        benchmark::DoNotOptimize(velloq_register_in(table, client, 4242, now, ttl));
        munmap(table, table_length);
        apr_proc_mutex_unlock(t.lock);
    }
}
BENCHMARK(BM_RequestRegistrationPerAccessMapping)->ThreadRange(1, 8)->UseRealTime();

void BM_RequestRegistrationKeptMapping(benchmark::State &state)
{
    shared_table &t = table_object();
    const apr_time_t now = now_seconds();
    int n = static_cast<int>(state.thread_index()) * 37;
    for (auto _ : state) {
        velloq_address client;
        identity(n % identities + 1, &client);
        ++n;
        apr_proc_mutex_lock(t.lock);
        benchmark::DoNotOptimize(velloq_register_in(t.kept, client, 4242, now, ttl));
        apr_proc_mutex_unlock(t.lock);
    }
}
BENCHMARK(BM_RequestRegistrationKeptMapping)->ThreadRange(1, 8)->UseRealTime();

// The kept mapping under a process-shared mutex without priority inheritance.
void BM_RequestRegistrationKeptMappingNoPiMutex(benchmark::State &state)
{
    shared_table &t = table_object();
    const apr_time_t now = now_seconds();
    int n = static_cast<int>(state.thread_index()) * 37;
    for (auto _ : state) {
        velloq_address client;
        identity(n % identities + 1, &client);
        ++n;
        pthread_mutex_lock(t.plain);
        benchmark::DoNotOptimize(velloq_register_in(t.kept, client, 4242, now, ttl));
        pthread_mutex_unlock(t.plain);
    }
}
BENCHMARK(BM_RequestRegistrationKeptMappingNoPiMutex)->ThreadRange(1, 8)->UseRealTime();

// ---- reports ---------------------------------------------------------------

struct full_report {
    std::vector<velloq_information> storage = std::vector<velloq_information>(1);
    std::vector<velloq_directory> copy = std::vector<velloq_directory>(VELLOQ_SLOTS);
    velloq_report report{};

    full_report()
    {
        const apr_time_t now = now_seconds();
        fill(storage.data(), VELLOQ_SLOTS, now);
        report.email = "webmaster@localhost";
        report.host = "localhost";
        report.location = "earth";
        report.server = "localhost";
        report.agent = "VELLOQ";
        report.version = "2.0.1a";
        report.pid = static_cast<uint32_t>(getpid());
        report.started = now - 3600;
        report.now = now;
        report.uptime = 3600;
        report.ttl = ttl;
        velloq_aggregate(storage.data(), now, ttl, &report, copy.data());
    }
};

// The part of a report done under the lock: the pass and the copy.
void BM_Aggregate512(benchmark::State &state)
{
    full_report f;
    for (auto _ : state) {
        velloq_aggregate(f.storage.data(), f.report.now, ttl, &f.report, f.copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Aggregate512);

// The same through the index, as the module does it: without the copy (the
// .stats and .probe forms) and with it (.infos and .json).
void BM_Aggregate512Indexed(benchmark::State &state, bool addresses)
{
    full_report f;
    std::vector<velloq_index> index(1);
    velloq_index_build(f.storage.data(), index.data());
    for (auto _ : state) {
        velloq_aggregate(f.storage.data(), index.data(), f.report.now, ttl, &f.report,
                         addresses ? f.copy.data() : nullptr);
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(BM_Aggregate512Indexed, counters, false);
BENCHMARK_CAPTURE(BM_Aggregate512Indexed, with_addresses, true);

// The part done after the lock is released: one body per form.
void BM_Render512(benchmark::State &state, bool json, bool addresses)
{
    full_report f;
    size_t bytes = 0;
    for (auto _ : state) {
        std::string body = json ? velloq_render_json(f.report, addresses) : velloq_render_xml(f.report, addresses);
        bytes += body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_Render512, stats, false, false);
BENCHMARK_CAPTURE(BM_Render512, infos, false, true);
BENCHMARK_CAPTURE(BM_Render512, probe, true, false);
BENCHMARK_CAPTURE(BM_Render512, json, true, true);

// ---- the status handler ------------------------------------------------------

// A scrape of a full table: the copy made under the lock (counters, 512
// slots, the live count), then the page rendered after its release.
void BM_StatusScrape512(benchmark::State &state, int view)
{
    std::vector<velloq_information> storage(1);
    const apr_time_t now = now_seconds();
    fill(storage.data(), VELLOQ_SLOTS, now);
    std::vector<velloq_directory> copy(VELLOQ_SLOTS);
    size_t bytes = 0;
    for (auto _ : state) {
        velloq_status_snapshot s{};
        s.email = "webmaster@localhost";
        s.host = s.location = s.server = "localhost";
        s.agent = "VELLOQ";
        s.version = "2.0.1a";
        s.now = now;
        s.ttl = ttl;
        velloq_status_copy(storage.data(), now, ttl, &s, view == 0 ? nullptr : copy.data());
        std::string body = view == 0   ? velloq_render_metrics(s, false)
                           : view == 1 ? velloq_render_status_json(s)
                                       : velloq_render_status_html(s, "bm9uY2Vub25jZW5vbmNl");
        bytes += body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_StatusScrape512, metrics, 0);
BENCHMARK_CAPTURE(BM_StatusScrape512, json, 1);
BENCHMARK_CAPTURE(BM_StatusScrape512, html, 2);

// The copy alone: what a scrape holds the table lock for.
void BM_StatusCopy512(benchmark::State &state)
{
    std::vector<velloq_information> storage(1);
    const apr_time_t now = now_seconds();
    fill(storage.data(), VELLOQ_SLOTS, now);
    std::vector<velloq_directory> copy(VELLOQ_SLOTS);
    for (auto _ : state) {
        velloq_status_snapshot s{};
        velloq_status_copy(storage.data(), now, ttl, &s, copy.data());
        benchmark::DoNotOptimize(s.listeners);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StatusCopy512);

// ---- identity ----------------------------------------------------------------

void BM_ParseAddress(benchmark::State &state, const char *text)
{
    uint8_t octets[4];
    for (auto _ : state) {
        velloq_parse_address(text, octets);
        benchmark::DoNotOptimize(octets);
    }
}
BENCHMARK_CAPTURE(BM_ParseAddress, ipv4, "203.0.113.195");
BENCHMARK_CAPTURE(BM_ParseAddress, forwarded_list, "203.0.113.195, 70.41.3.18, 150.172.238.178");
BENCHMARK_CAPTURE(BM_ParseAddress, ipv6, "2001:db8:85a3:8d3:1319:8a2e:370:7348");

void BM_ParseClient(benchmark::State &state, const char *text)
{
    velloq_address client;
    for (auto _ : state) {
        velloq_parse_client(text, &client);
        benchmark::DoNotOptimize(client);
    }
}
BENCHMARK_CAPTURE(BM_ParseClient, ipv4, "203.0.113.195");
BENCHMARK_CAPTURE(BM_ParseClient, forwarded_list, "203.0.113.195, 70.41.3.18, 150.172.238.178");
BENCHMARK_CAPTURE(BM_ParseClient, ipv6, "2001:db8:85a3:8d3:1319:8a2e:370:7348");
BENCHMARK_CAPTURE(BM_ParseClient, ipv6_list, "2001:db8::17, 2001:db8::1");

void BM_AgentHash(benchmark::State &state, const char *agent)
{
    for (auto _ : state) benchmark::DoNotOptimize(velloq_agent_hash(agent));
}
BENCHMARK_CAPTURE(BM_AgentHash, player,
                  "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/120.0.0.0 Safari/537.36");
BENCHMARK_CAPTURE(BM_AgentHash, short, "VLC/3.0.18 LibVLC/3.0.18");

// The access-token check of one playlist request, as the module makes it:
// the shared secret at the start of the Cookie header, and a signed token
// (two keys configured, the request's the current one) found in the query
// and checked in full: parse, HMAC-SHA256, times, prefix, address.
const char *secret_cookie(void *, const char **source)
{
    *source = "cookie";
    return "harnook=Zq8u1TfW3p-velloq-secret; sid=1";
}

void BM_TokenSharedSecret(benchmark::State &state)
{
    velloq_protection_input in{};
    in.filetype = "m3u8";
    in.protected_ = 1;
    in.hlsprotected = 1;
    in.cookie = "harnook";
    in.secret = "Zq8u1TfW3p-velloq-secret";
    in.credential = secret_cookie;
    for (auto _ : state) {
        velloq_protection p = velloq_protection_decide(in);
        if (p.status != 0) state.SkipWithError("refused");
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_TokenSharedSecret);

std::string b64url(const std::string &bytes)
{
    std::vector<char> out((bytes.size() * 4 + 2) / 3 + 1);
    return std::string(out.data(),
                       velloq_base64url(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), out.data()));
}

void BM_TokenSigned(benchmark::State &state, bool bound)
{
    const std::string current = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string previous = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
    velloq_token_keys keys{};
    keys.count = 2;
    std::strcpy(keys.keys[0].id, "k2");
    keys.keys[0].key = velloq_hmac_key_new(reinterpret_cast<const unsigned char *>(current.data()), current.size());
    std::strcpy(keys.keys[1].id, "k1");
    keys.keys[1].key = velloq_hmac_key_new(reinterpret_cast<const unsigned char *>(previous.data()), previous.size());
    const int64_t now = now_seconds();
    std::string text = "k2." + std::to_string(now - 10) + "." + std::to_string(now + 3600) + "." +
                       b64url("/live/ch1") + "." + (bound ? b64url("203.0.113.195") : "");
    velloq_hmac_key *signer =
        velloq_hmac_key_new(reinterpret_cast<const unsigned char *>(current.data()), current.size());
    unsigned char mac[VELLOQ_MAC_BYTES];
    velloq_hmac(signer, text.data(), text.size(), mac);
    velloq_hmac_key_free(signer);
    const std::string args = "harnook=" + text + "." + b64url(std::string(reinterpret_cast<char *>(mac), sizeof mac));

    velloq_signed_input in{};
    in.filetype = "m3u8";
    in.protected_ = 1;
    in.hlsprotected = 1;
    in.name = "harnook";
    in.keys = &keys;
    in.args = args.c_str();
    in.cookieheader = "sid=1; other=2";
    in.path = "/live/ch1/stream.m3u8";
    in.client = "203.0.113.195";
    in.now = now;
    for (auto _ : state) {
        velloq_protection p = velloq_signed_decide(in);
        if (p.status != 0) state.SkipWithError("refused");
        benchmark::DoNotOptimize(p);
    }
    velloq_hmac_key_free(keys.keys[0].key);
    velloq_hmac_key_free(keys.keys[1].key);
}
BENCHMARK_CAPTURE(BM_TokenSigned, any_client, false)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_CAPTURE(BM_TokenSigned, bound_to_address, true);

}  // namespace

BENCHMARK_MAIN();
