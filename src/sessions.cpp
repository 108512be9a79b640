// The session log and the parent's part in keeping sessions.
//
// Only httpd's parent closes sessions whose time to live has passed, takes
// the ones registrations closed, counts them and writes them: its monitor
// hook runs about once a second under both MPMs, and it outlives every
// worker, so no session is written twice by two workers or lost with a
// killed one. When the table ends (a restart or a stop clears the
// configuration pool) the parent closes every open session and writes it
// before the log itself is closed.
//
// The log is opened in the configuration pool as httpd opens its own logs: a
// file relative to the server root, or a piped log ("|program", "|$command").
#include "sessions.h"

#include "listener_table.h"
#include "trace.h"
#include "core/sessions.h"
#include "core/status.h"

#include <apr_file_io.h>
#include <apr_portable.h>
#include <apr_strings.h>
#include <http_log.h>
#include <mpm_common.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// What one reading of the configuration opened. The parent's pid tells the
// cleanup apart from a copy of the pool in a child, which must write nothing.
struct session_log {
    apr_file_t *file;      // the file, or the write end of the pipe
    piped_log *pipe;       // the piped log, or null for a file
    pid_t parent;
    server_rec *server;
};

// This generation's log, or null when there is none. Set in the parent at
// open_logs and cleared by the pool cleanup; the workers never use it.
session_log *current = nullptr;

void write_lines(session_log *log, const std::vector<velloq_session_record> &ended)
{
    if (log == nullptr || ended.empty()) return;
    std::string text;
    text.reserve(ended.size() * 160);
    for (const velloq_session_record &record : ended) text += velloq_session_line(record);
    apr_size_t written = 0;
    apr_status_t rv = apr_file_write_full(log->file, text.data(), text.size(), &written);
    if (rv != APR_SUCCESS) {
        ap_log_error(APLOG_MARK, APLOG_ERR, rv, log->server,
                     "velloq: cannot write %lu ended sessions to the session log %s",
                     static_cast<unsigned long>(ended.size()), Velloq.sessionlog);
    }
}

// Closes what is due (every open session when all) and writes it. The
// sessions are closed under the lock, in one short pass over the slots; the
// lines are written after it is released.
void collect_and_write(session_log *log, bool all)
{
    velloq_information *unlocked = velloq_table_unlocked();
    if (unlocked == nullptr) return;
    const apr_time_t now = apr_time_now() / APR_USEC_PER_SEC;
    velloq_shared *shared = Velloq.shared;
    const int taken = __atomic_load_n(&shared->index.taken, __ATOMIC_RELAXED);
    if (!all && !velloq_sessions_due(unlocked, &shared->sessions, taken, now, Velloq.ttl)) return;
    std::vector<velloq_session_record> ended;
    {
        velloq_table_guard guard;
        velloq_information *table = guard.get();
        if (table == nullptr) return;
        velloq_sessions_collect_locked(table, guard.sessions(), guard.index()->taken, now, Velloq.ttl, all,
                                       &ended, guard.index());
    }
    write_lines(log, ended);
}

int read_end(session_log *log)
{
    apr_os_file_t fd = -1;
    if (apr_os_file_get(&fd, ap_piped_log_read_fd(log->pipe)) != APR_SUCCESS) return -1;
    return fd;
}

// Whether a child of this process reads the pipe: its program, unless httpd
// has stopped it already. At a stop httpd sends its piped loggers SIGTERM
// together with its workers, before the configuration pool (and so the
// table) ends.
bool program_reads(session_log *log)
{
    struct stat pipe_stat;
    const int fd = read_end(log);
    if (fd < 0 || fstat(fd, &pipe_stat) != 0) return false;
    char expected[64];
    std::snprintf(expected, sizeof expected, "pipe:[%lu]", static_cast<unsigned long>(pipe_stat.st_ino));
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    const pid_t self = getpid();
    while (dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        FILE *f = std::fopen(path, "r");
        if (f == nullptr) continue;
        char line[512];
        const bool read = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        const char *close_paren = read ? std::strrchr(line, ')') : nullptr;
        char state = 0;
        long ppid = 0;
        if (close_paren == nullptr || std::sscanf(close_paren + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (ppid != self || state == 'Z') continue;
        std::snprintf(path, sizeof path, "/proc/%s/fd/0", entry->d_name);
        char target[64];
        const ssize_t n = readlink(path, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            if (std::strcmp(target, expected) == 0) {
                found = true;
                break;
            }
        }
    }
    closedir(proc);
    return found;
}

// Starts the piped log's program once more on the same pipe, as httpd
// starts it, to read what this process is about to write. Null on failure.
apr_proc_t *start_reader(session_log *log, apr_pool_t *pool)
{
    const char *program = Velloq.sessionlog + 1;
    apr_cmdtype_e cmdtype = APR_PROGRAM_ENV;
    if (*program == '|') ++program;
    if (*program == '$') {
        cmdtype = APR_SHELLCMD_ENV;
        ++program;
    }
    apr_procattr_t *attr = nullptr;
    char **args = nullptr;
    auto *proc = static_cast<apr_proc_t *>(apr_pcalloc(pool, sizeof(apr_proc_t)));
    if (apr_procattr_create(&attr, pool) != APR_SUCCESS ||
        apr_procattr_cmdtype_set(attr, cmdtype) != APR_SUCCESS ||
        apr_procattr_child_in_set(attr, ap_piped_log_read_fd(log->pipe), nullptr) != APR_SUCCESS ||
        apr_tokenize_to_argv(program, &args, pool) != APR_SUCCESS || args[0] == nullptr ||
        apr_proc_create(proc, args[0], args, nullptr, attr, pool) != APR_SUCCESS) {
        return nullptr;
    }
    return proc;
}

// A piped log's lines are only safe once the program has read them: at a
// restart the pool cleanup that follows this one sends it SIGTERM. Waits, a
// few seconds at most, until the pipe is empty.
void wait_drained(session_log *log)
{
    const int fd = read_end(log);
    if (fd < 0) return;
    for (int i = 0; i < 300; ++i) {
        int pending = 0;
        if (ioctl(fd, FIONREAD, &pending) != 0 || pending == 0) break;
        apr_sleep(10000);
    }
    // The program has read the last bytes; give it a moment to write them.
    apr_sleep(20000);
}

// The lines of a table that ends: through the program that still runs (a
// restart), or through one started for them alone, which ends when this
// process closes the pipe (a stop, whose program httpd has stopped).
void write_last(session_log *log)
{
    if (log->pipe == nullptr) {
        collect_and_write(log, true);
        return;
    }
    if (program_reads(log)) {
        collect_and_write(log, true);
        wait_drained(log);
        return;
    }
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) return;
    apr_proc_t *reader = start_reader(log, pool);
    if (reader == nullptr) {
        ap_log_error(APLOG_MARK, APLOG_ERR, errno, log->server,
                     "velloq: cannot start the session log program for the last sessions");
    } else {
        collect_and_write(log, true);
        apr_file_close(ap_piped_log_write_fd(log->pipe));
        int code = 0;
        apr_exit_why_e why;
        apr_status_t rv = APR_CHILD_NOTDONE;
        for (int i = 0; i < 500 && rv == APR_CHILD_NOTDONE; ++i) {
            rv = apr_proc_wait(reader, &code, &why, APR_NOWAIT);
            if (rv == APR_CHILD_NOTDONE) apr_sleep(10000);
        }
        if (rv == APR_CHILD_NOTDONE) {
            apr_proc_kill(reader, SIGTERM);
            apr_proc_wait(reader, &code, &why, APR_WAIT);
        }
    }
    apr_pool_destroy(pool);
}

apr_status_t end_of_table(void *data)
{
    auto *log = static_cast<session_log *>(data);
    if (getpid() != log->parent) return APR_SUCCESS;
    try {
        write_last(log);
    } catch (...) {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, log->server, "velloq: the last sessions could not be written");
    }
    if (current == log) current = nullptr;
    return APR_SUCCESS;
}

apr_status_t forget_log(void *data)
{
    if (current == data) current = nullptr;
    return APR_SUCCESS;
}

int open_session_log(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *s)
{
    current = nullptr;
    if (Velloq.sessionlog == nullptr || Velloq.shared == nullptr) return OK;
    auto *log = static_cast<session_log *>(apr_pcalloc(pconf, sizeof(session_log)));
    log->parent = getpid();
    log->server = s;
    const char *name = Velloq.sessionlog;
    if (*name == '|') {
        log->pipe = ap_open_piped_log(pconf, name + 1);
        if (log->pipe == nullptr) {
            ap_log_error(APLOG_MARK, APLOG_ERR, errno, s, "velloq: cannot start the session log program %s",
                         name + 1);
            return HTTP_INTERNAL_SERVER_ERROR;
        }
        log->file = ap_piped_log_write_fd(log->pipe);
    } else {
        const char *path = ap_server_root_relative(pconf, name);
        if (path == nullptr) {
            ap_log_error(APLOG_MARK, APLOG_ERR, APR_EBADPATH, s, "velloq: invalid session log path %s", name);
            return HTTP_INTERNAL_SERVER_ERROR;
        }
        apr_status_t rv = apr_file_open(&log->file, path, APR_WRITE | APR_APPEND | APR_CREATE | APR_LARGEFILE,
                                        APR_OS_DEFAULT, pconf);
        if (rv != APR_SUCCESS) {
            ap_log_error(APLOG_MARK, APLOG_ERR, rv, s, "velloq: cannot open the session log %s", path);
            return HTTP_INTERNAL_SERVER_ERROR;
        }
    }
    // Registered after the log was opened, so that it runs before the
    // log's own cleanup closes the file or stops the program.
    apr_pool_cleanup_register(pconf, log, end_of_table, forget_log);
    current = log;
    return OK;
}

}  // namespace

void velloq_sample_history(apr_time_t now)
{
    velloq_shared *shared = Velloq.shared;
    if (shared == nullptr || !velloq_history_due(&shared->sessions, now)) return;
    velloq_table_guard guard;
    if (guard.get() == nullptr) return;
    const int32_t live = velloq_live_listeners(guard.get()->info, guard.index()->taken, now, Velloq.ttl);
    velloq_history_record_locked(guard.sessions(), now, live);
}

namespace {

// The parent, each time httpd runs its monitor hook (every ten seconds or
// so in httpd 2.4: each tenth turn of the MPM's once-a-second maintenance):
// the history sample, the start of a new day, and the sessions whose time
// to live has passed.
int monitor(apr_pool_t *, server_rec *)
{
    velloq_shared *shared = Velloq.shared;
    if (shared == nullptr) return DECLINED;
    try {
        const apr_time_t now = apr_time_now() / APR_USEC_PER_SEC;
        velloq_sample_history(now);
        if (now / 86400 > __atomic_load_n(&shared->sessions.day, __ATOMIC_RELAXED)) {
            velloq_table_guard guard;
            if (guard.get() != nullptr) velloq_sessions_new_day_locked(guard.sessions(), now);
        }
        collect_and_write(current, false);
    } catch (const std::exception &e) {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, nullptr, "velloq: session monitor failed: %s", e.what());
    }
    return DECLINED;
}

}  // namespace

void velloq_sessions_hooks()
{
    // After the table is made (its own post_config hook runs first).
    ap_hook_post_config(open_session_log, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_monitor(monitor, nullptr, nullptr, APR_HOOK_MIDDLE);
}
