/* Another account's storm of connections on a loopback port, for the tests
 * of a gateway that must keep serving its owner through it.
 *
 *     connect_storm ADDRESS PORT IN_FLIGHT DURATION_S
 *
 * keeps IN_FLIGHT non-blocking connects to ADDRESS:PORT (IPv4) in flight for
 * DURATION_S seconds: each connection is closed as soon as it is made, or as
 * soon as it fails, and replaced by a new one. Nothing is ever sent. At the
 * end (the program ends by itself) it prints one line of JSON:
 *
 *     {"completed": N, "failed": N, "in_flight_at_end": N, "seconds": S,
 *      "errors": {"<errno name or number>": N, ...}}
 *
 * The soft limit of open files is raised to the hard one first; the program
 * exits with 2 when that leaves no room for IN_FLIGHT connections. A connect
 * that fails at once (no free local port, say) is tried again after the next
 * wait for events, so that a failing storm does not spin. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_ERRNO 256
#define WAIT_MS 20

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static long errors[MAX_ERRNO + 1];
static long failed;

static void fail(int code) {
    failed++;
    errors[(code > 0 && code < MAX_ERRNO) ? code : MAX_ERRNO]++;
}

static const char* errno_name(int code) {
    switch (code) {
        case ECONNREFUSED: return "ECONNREFUSED";
        case ECONNRESET: return "ECONNRESET";
        case ETIMEDOUT: return "ETIMEDOUT";
        case EADDRNOTAVAIL: return "EADDRNOTAVAIL";
        case EADDRINUSE: return "EADDRINUSE";
        case EAGAIN: return "EAGAIN";
        case EMFILE: return "EMFILE";
        case ENFILE: return "ENFILE";
        case ENOBUFS: return "ENOBUFS";
        case ENOMEM: return "ENOMEM";
        case ENETUNREACH: return "ENETUNREACH";
        case EHOSTUNREACH: return "EHOSTUNREACH";
        default: return NULL;
    }
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s ADDRESS PORT IN_FLIGHT DURATION_S\n", argv[0]);
        return 2;
    }
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    if (inet_pton(AF_INET, argv[1], &peer.sin_addr) != 1) {
        fprintf(stderr, "not an IPv4 address: %s\n", argv[1]);
        return 2;
    }
    long port = strtol(argv[2], NULL, 10);
    long in_flight = strtol(argv[3], NULL, 10);
    double duration = strtod(argv[4], NULL);
    if (port <= 0 || port > 65535 || in_flight <= 0 || !(duration > 0)) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }
    peer.sin_port = htons((unsigned short)port);

    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < (rlim_t)in_flight + 16) {
        fprintf(stderr, "the limit of open files leaves no room for %ld connections\n", in_flight);
        return 2;
    }

    int poller = epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0) {
        perror("epoll_create1");
        return 2;
    }
    struct epoll_event* ready = calloc((size_t)in_flight, sizeof *ready);
    if (ready == NULL) {
        perror("calloc");
        return 2;
    }

    long completed = 0, open = 0;
    double begin = now(), end = begin + duration;
    while (now() < end) {
        while (open < in_flight) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                fail(errno);
                break;
            }
            if (connect(fd, (struct sockaddr*)&peer, sizeof peer) == 0) {
                completed++;
                close(fd);
                continue;
            }
            if (errno != EINPROGRESS) {
                fail(errno);
                close(fd);
                break;
            }
            struct epoll_event want = {.events = EPOLLOUT, .data.fd = fd};
            if (epoll_ctl(poller, EPOLL_CTL_ADD, fd, &want) != 0) {
                fail(errno);
                close(fd);
                break;
            }
            open++;
        }
        int n = epoll_wait(poller, ready, (int)in_flight, WAIT_MS);
        for (int i = 0; i < n; i++) {
            int fd = ready[i].data.fd;
            int code = 0;
            socklen_t size = sizeof code;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &size) != 0) code = errno;
            if (code == 0)
                completed++;
            else
                fail(code);
            close(fd);  /* also leaves the epoll set */
            open--;
        }
    }

    printf("{\"completed\": %ld, \"failed\": %ld, \"in_flight_at_end\": %ld, \"seconds\": %.3f, \"errors\": {",
           completed, failed, open, now() - begin);
    const char* sep = "";
    for (int code = 0; code <= MAX_ERRNO; code++) {
        if (errors[code] == 0) continue;
        const char* name = code == MAX_ERRNO ? "other" : errno_name(code);
        if (name != NULL)
            printf("%s\"%s\": %ld", sep, name, errors[code]);
        else
            printf("%s\"%d\": %ld", sep, code, errors[code]);
        sep = ", ";
    }
    printf("}}\n");
    fflush(stdout);
    return 0;
}
