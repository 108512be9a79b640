#include "client_watch.h"

#include "core/waiters.h"

#include <apr_network_io.h>
#include <apr_portable.h>
#include <apr_time.h>
#include <http_connection.h>
#include <http_core.h>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

velloq_client_watch::velloq_client_watch(request_rec *r) : fd_(-1), connection_(r->connection)
{
    // An HTTP/2 stream shares its connection with other streams: bytes and
    // the end of the socket say nothing about this request, so it is not
    // watched (the stream's own reset shows in its connection's aborted flag).
    if (connection_->master != nullptr) return;
    apr_socket_t *socket = ap_get_conn_socket(connection_);
    apr_os_sock_t fd = -1;
    if (socket != nullptr && apr_os_sock_get(&fd, socket) == APR_SUCCESS) fd_ = fd;
}

namespace {

// Sleeps up to left, or less when wake (if not -1) becomes readable: true then.
bool sleep_or_wake(apr_interval_time_t left, int wake)
{
    if (wake < 0) {
        apr_sleep(left);
        return false;
    }
    pollfd one = {wake, POLLIN, 0};
    const int n = poll(&one, 1, static_cast<int>((left + 999) / 1000));
    return n > 0;
}

}  // namespace

bool velloq_client_watch::pause(apr_interval_time_t interval, int wake, bool *woken)
{
    if (woken != nullptr) *woken = false;
    if (connection_->aborted) return true;
    const apr_time_t until = apr_time_now() + interval;
    for (;;) {
        const apr_interval_time_t left = until - apr_time_now();
        if (left <= 0) return false;
        if (fd_ < 0) {
            if (sleep_or_wake(left, wake)) {
                if (woken != nullptr) *woken = true;
                return false;
            }
            continue;
        }
        // Round up, so that a wait never turns into a run of zero-length polls.
        const int timeout = static_cast<int>((left + 999) / 1000);
        // The client's socket and, when the file is watched, the descriptor
        // that an event for it makes readable: the wait ends on either.
        pollfd watch[2] = {{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0}, {wake, POLLIN, 0}};
        const int n = poll(watch, wake >= 0 ? 2 : 1, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            fd_ = -1;
            continue;
        }
        if (n == 0) return false;
        if (wake >= 0 && watch[1].revents != 0 && watch[0].revents == 0) {
            if (woken != nullptr) *woken = true;
            return false;
        }
        char byte;
        const long peeked = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        const int error = peeked < 0 ? errno : 0;
        switch (velloq_client_verdict(watch[0].revents, peeked, error)) {
        case VELLOQ_CLIENT_GONE:
            connection_->aborted = 1;
            return true;
        case VELLOQ_CLIENT_UNWATCHABLE:
            fd_ = -1;
            break;
        case VELLOQ_CLIENT_QUIET:
            // poll said something that the peek did not confirm: sleep out
            // this pause (an event still ends it) rather than poll again at once.
            if (sleep_or_wake(left, wake) && woken != nullptr) *woken = true;
            return false;
        }
        if (wake >= 0 && watch[1].revents != 0) {
            if (woken != nullptr) *woken = true;
            return false;
        }
    }
}
