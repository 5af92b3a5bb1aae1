// halvex-vpn-place <bundle> <place>: copies the app bundle to its required
// place. Run by pkexec as root, since the place belongs to root.
#include <cstdio>

#include "installer/place.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: halvex-vpn-place <bundle> <place>\n", stderr);
    return 2;
  }
  if (auto err = halvex::installer::placeTree(argv[1], argv[2])) {
    std::fprintf(stderr, "halvex-vpn-place: %s\n", err->c_str());
    return 1;
  }
  return 0;
}
