/* Load for load.sh, one mode per process:
 *   load-client idle N PATH SECS      hold N connections that never send
 *   load-client endless PATH SECS     one client writing a line without end
 *   load-client clients N PATH SECS   N clients doing request/answer exchanges
 *   load-client probe PATH SECS       one client timing its exchanges
 * Prints "answered A failed F" (clients, probe) and, for the probe, latency
 * percentiles in milliseconds. */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static const char kRequest[] = "{\"type\":\"GET_STATUS\"}\n";
static struct sockaddr_un addr = {.sun_family = AF_UNIX};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static int dial(int flags) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd >= 0 && connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) close(fd), fd = -1;
  return fd;
}

static int cmpd(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  const char *mode = argv[1];
  int n = strcmp(mode, "idle") == 0 || strcmp(mode, "clients") == 0 ? atoi(argv[2]) : 1;
  const char *path = argv[argc - 2];
  double end = now() + atof(argv[argc - 1]);
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);

  if (strcmp(mode, "idle") == 0) {
    int held = 0;
    for (int i = 0; i < n; i++) held += dial(0) >= 0;
    printf("idle %d\n", held);
    fflush(stdout);
    while (now() < end) usleep(100000);
    return 0;
  }
  if (strcmp(mode, "endless") == 0) {
    char chunk[4096];
    memset(chunk, '[', sizeof chunk);
    while (now() < end) {
      int fd = dial(0);
      if (fd < 0) { usleep(10000); continue; }
      struct timeval tv = {0, 200000};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      while (now() < end && send(fd, chunk, sizeof chunk, MSG_NOSIGNAL) > 0) {}
      close(fd);
    }
    return 0;
  }
  long answered = 0, failed = 0;
  if (strcmp(mode, "probe") == 0) {
    size_t cap = 1 << 20, k = 0;
    double *lat = malloc(cap * sizeof *lat);
    while (now() < end) {
      double t0 = now();
      int fd = dial(0), ok = 0;
      if (fd >= 0) {
        struct timeval tv = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[512];
        ssize_t r = 0;
        if (send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0) r = recv(fd, buf, sizeof buf, MSG_WAITALL);
        ok = r > 0 && memchr(buf, '\n', (size_t)r) != NULL;
        close(fd);
      }
      if (ok) answered++, lat[k < cap ? k++ : cap - 1] = (now() - t0) * 1000;
      else failed++;
      usleep(2000);
    }
    qsort(lat, k, sizeof *lat, cmpd);
    printf("answered %ld failed %ld p50 %.2f p99 %.2f max %.2f\n", answered, failed, k ? lat[k / 2] : 0,
           k ? lat[k * 99 / 100] : 0, k ? lat[k - 1] : 0);
    return 0;
  }
  /* clients: N exchanges in flight, each on a fresh connection */
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int live = 0;
  while (now() < end || live > 0) {
    while (live < n && now() < end) {
      int fd = dial(SOCK_NONBLOCK);
      if (fd < 0 || send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != sizeof kRequest - 1) {
        if (fd >= 0) close(fd);
        failed++;
        break; /* let the server catch up before trying again */
      }
      struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      live++;
    }
    struct epoll_event evs[256];
    int k = epoll_wait(ep, evs, 256, 10);
    for (int i = 0; i < k; i++) {
      char buf[512];
      ssize_t r = recv(evs[i].data.fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r > 0 && memchr(buf, '\n', (size_t)r)) answered++;
      else failed++;
      close(evs[i].data.fd);
      live--;
    }
    if (now() > end + 10) break; /* answers that never come */
  }
  printf("answered %ld failed %ld\n", answered, failed);
  return 0;
}
