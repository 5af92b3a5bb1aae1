/* The bare reference for load.sh: one epoll loop that answers every request
 * line with a fixed STATUS line and closes, as the agent's socket does, and
 * does nothing else. Usage: load-server <socket path> */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char kAnswer[] =
    "{\"type\":\"STATUS\",\"state\":\"READY\",\"connected\":false,\"location\":\"US\",\"version\":\"0.2.0\"}\n";

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) lim.rlim_cur = lim.rlim_max, setrlimit(RLIMIT_NOFILE, &lim);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
  unlink(argv[1]);
  int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (ls < 0 || bind(ls, (struct sockaddr *)&addr, sizeof addr) || listen(ls, SOMAXCONN)) return perror("listen"), 1;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls}, evs[256];
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd == ls) {
        int c;
        while ((c = accept4(ls, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      char buf[4096];
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r > 0 && !memchr(buf, '\n', (size_t)r)) continue; /* no line yet: nothing is kept */
      if (r > 0) send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      close(fd);
    }
  }
}
