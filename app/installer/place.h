#pragma once
// Puts a copy of a bundle at its required place without ever leaving the user
// with no app, and without carrying anything of the user's reach across when
// it runs as root:
// - only regular files and folders are copied, read without following links
//   (a link, device, pipe or socket anywhere in the bundle stops the move);
// - every copy gets a fixed mode (folders 0755, files 0644, or 0755 when the
//   original is executable), less the read and search bits of group and
//   others that the original lacks (a private file stays private): no setuid,
//   setgid or write bit for others; as root every copy is owned by root;
// - when an owner is required, the bundle and everything in it must be that
//   account's: root copies only what the asking user could already read as
//   their own, never a folder of root's or of another account;
// - when a layout is required, the bundle must hold those files;
// - the copy goes to a hidden sibling first and replaces the old copy in one
//   exchange, so a failed copy leaves the old one as it was;
// - an existing item at the place is replaced only when an earlier placing put
//   it there (it carries our mark); anything else there is left alone;
// - as root, every folder above the place must be root's and not writable by
//   others.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex::installer {

// None on success, otherwise what failed. asRoot: give every copy to root and
// check the folders above the place (the privileged helper); otherwise the
// copies stay the caller's (the macOS in-process move).
struct PlaceRules {
  std::optional<uid_t> owner;         // every entry of the bundle must be this account's
  std::vector<std::string> required;  // regular files the bundle must hold (relative paths)
};
std::optional<std::string> placeTree(const std::string& source, const std::string& destination, bool asRoot,
                                     const PlaceRules& rules = {});

// What a Linux bundle must hold to be placed.
inline const std::vector<std::string> kLinuxBundleLayout = {"bin/halvex-vpn-app", "agent/setup.sh"};

// The one place the Linux bundle is put, whatever the caller asks.
inline constexpr char kLinuxPlace[] = "/opt/halvex-vpn";

// Name of the mark an earlier placing leaves inside the tree (Linux).
inline constexpr char kPlacedMark[] = ".halvex-vpn-placed";

}  // namespace halvex::installer
