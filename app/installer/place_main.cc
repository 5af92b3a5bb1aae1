// halvex-vpn-place <bundle> [/opt/halvex-vpn]: copies the app bundle to its
// required place. Run by pkexec as root, since the place belongs to root; the
// place is built in, so nothing the caller passes can point it elsewhere.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "installer/place.h"

int main(int argc, char** argv) {
  using halvex::installer::kLinuxPlace;
  if (argc < 2 || argc > 3 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: halvex-vpn-place <bundle> [%s]\n", kLinuxPlace);
    return 2;
  }
  if (argc == 3 && std::strcmp(argv[2], kLinuxPlace) != 0) {
    std::fprintf(stderr, "halvex-vpn-place: the bundle goes to %s only, not to %s\n", kLinuxPlace, argv[2]);
    return 2;
  }
  if (::geteuid() != 0) {
    std::fputs("halvex-vpn-place: must run as root\n", stderr);
    return 1;
  }
  ::umask(022);
  if (auto err = halvex::installer::placeTree(argv[1], kLinuxPlace, true)) {
    std::fprintf(stderr, "halvex-vpn-place: %s\n", err->c_str());
    return 1;
  }
  std::printf("halvex-vpn-place: %s placed at %s\n", argv[1], kLinuxPlace);
  return 0;
}
