#!/bin/sh
# Runs a test program with a private, empty /opt (a tmpfs in a mount namespace
# of its own), so the Linux move can write /opt/halvex-vpn for real without
# touching the machine's. Without root or unshare the program runs as it is
# and skips what needs the scratch /opt.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && [ -z "${HALVEX_TEST_SCRATCH_OPT:-}" ]; then
  exec unshare --mount sh -c '
    mount --make-rprivate / &&
      mount -t tmpfs -o mode=0755 halvex-scratch-opt /opt &&
      HALVEX_TEST_SCRATCH_OPT=1 exec "$@"' sh "$@"
fi
exec "$@"
