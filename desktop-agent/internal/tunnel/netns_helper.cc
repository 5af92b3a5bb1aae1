// Runs the Linux network backend with its real paths for tunnel_netns_test,
// started through "ip netns exec" inside a namespace that the test created.
//   netns_helper apply <backup> <dns>...        apply and exit
//   netns_helper apply-crash <backup> <dns>...  apply, then die by SIGKILL
//   netns_helper restore <backup>
//   netns_helper set <interface> <value>        write one disable_ipv6
//   netns_helper dump                           "<interface>=<disable_ipv6>" lines
// It refuses to run in its parent's network or mount namespace, so a broken
// setup can never change the machine's own resolver file or sysctls.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "tunnel/network.h"
#include "tunnel/parse.h"

namespace {

using namespace halvex;
using namespace halvex::tunnel;

bool sameNamespace(const char* kind) {
  struct stat mine {}, parent {};
  std::string parentPath = "/proc/" + std::to_string(::getppid()) + "/ns/" + kind;
  if (::stat((std::string("/proc/self/ns/") + kind).c_str(), &mine) != 0) return true;
  if (::stat(parentPath.c_str(), &parent) != 0) return true;
  return mine.st_ino == parent.st_ino && mine.st_dev == parent.st_dev;
}

// The real resolver and sysctl paths of the namespace; no systemd-resolved
// fallback, whose stub would be the machine's own.
linuxNetworkPaths namespacePaths() {
  linuxNetworkPaths p;
  p.resolvedStub.clear();
  return p;
}

int report(const Status& st) {
  if (st) return 0;
  std::fprintf(stderr, "%s\n", st.error().text().c_str());
  return 1;
}

int dump() {
  const linuxNetworkPaths paths;
  std::map<std::string, std::string> values;
  DIR* dir = ::opendir(paths.ipv6Conf.c_str());
  if (!dir) return 1;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (auto v = readFile(paths.ipv6Conf + "/" + name + "/disable_ipv6")) values[name] = trimSpace(*v);
  }
  ::closedir(dir);
  for (const auto& [name, value] : values) std::printf("%s=%s\n", name.c_str(), value.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sameNamespace("net") || sameNamespace("mnt")) {
    std::fprintf(stderr, "refusing to run outside a namespace of the test's own\n");
    return 3;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  const std::string& cmd = args[0];
  if ((cmd == "apply" || cmd == "apply-crash") && args.size() >= 2) {
    std::vector<std::string> dns(args.begin() + 2, args.end());
    int rc = report(linuxApplyNetwork(dns, args[1], namespacePaths()));
    if (cmd == "apply-crash" && rc == 0) ::raise(SIGKILL);  // no restore, no cleanup
    return rc;
  }
  if (cmd == "restore" && args.size() == 2) return report(linuxRestoreNetwork(args[1], namespacePaths()));
  if (cmd == "set" && args.size() == 3)
    return report(writeFile(linuxNetworkPaths{}.ipv6Conf + "/" + args[1] + "/disable_ipv6", args[2] + "\n", 0644));
  if (cmd == "dump" && args.size() == 1) return dump();
  return 2;
}
