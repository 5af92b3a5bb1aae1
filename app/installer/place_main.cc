// halvex-vpn-place <bundle> [/opt/halvex-vpn]: copies the app bundle to its
// required place. Run by pkexec as root, since the place belongs to root; the
// place is built in, so nothing the caller passes can point it elsewhere. The
// bundle must be the asking user's own (pkexec names them in PKEXEC_UID; run
// by root directly, root's) and look like a bundle, so root never copies out
// what that user could not read.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
  halvex::installer::PlaceRules rules;
  rules.required = halvex::installer::kLinuxBundleLayout;
  rules.owner = ::getuid();
  if (const char* asker = std::getenv("PKEXEC_UID")) {
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(asker, &end, 10);
    if (*asker < '0' || *asker > '9' || errno != 0 || *end != '\0' || uid > 0x7FFFFFFFul) {
      std::fprintf(stderr, "halvex-vpn-place: PKEXEC_UID is not a uid: %s\n", asker);
      return 2;
    }
    rules.owner = static_cast<uid_t>(uid);
  }
  ::umask(022);
  if (auto err = halvex::installer::placeTree(argv[1], kLinuxPlace, true, rules)) {
    std::fprintf(stderr, "halvex-vpn-place: %s\n", err->c_str());
    return 1;
  }
  std::printf("halvex-vpn-place: %s placed at %s\n", argv[1], kLinuxPlace);
  return 0;
}
