// The hosts-file editor: keeps every line of the file, in order, and gives back every line it
// did not change byte for byte, line end included (the user's spacing, tabs and carriage
// returns). The lines it writes or changes (a tunnel's line, a name joined to a line of its
// address) are written in one layout:
//
//   address line  address padded to 16, " ", host names joined by " ", all lower case, then
//                 " #comment" if any; ended as the line it replaces ("\r\n" or "\n")
//
// What it reads as an address line: two or more words before any "#" (one word, a comment or
// a blank line is kept as text). Addresses and host names compare as lower-case text, exactly.
//
// Save never leaves the file cut short: the new text goes to a temporary file beside it that
// is flushed and renamed over it; where the file cannot be renamed over (a bind mount, as in
// containers) it is rewritten in place with one write, after the space for it is secured.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace farrowlink::client::host {

class HostsFile {
 public:
  static HostsFile Parse(std::string_view text);
  std::string Serialize() const;

  // Fails when the file cannot be read.
  [[nodiscard]] static Result<HostsFile> Load(const std::string& path);
  // Writes the whole file (see above). A file that has to be created gets mode 0644; an
  // existing one keeps its mode and owner.
  [[nodiscard]] Status Save(const std::string& path) const;

  // Every host name of every address line whose address is exactly address.
  std::vector<std::string> HostNamesByAddress(std::string_view address) const;
  // One (address, host name) pair per occurrence of exactly host_name on an address line, in
  // file order.
  std::vector<std::pair<std::string, std::string>> AddressesByHostName(std::string_view host_name) const;
  // Maps host_name to address (both trimmed and lower-cased). Nothing when the first line that
  // carries the name already has this address; otherwise the name joins the first line of the
  // address, or a new line at the end. A mapping that exists on another line is never moved:
  // the name then resolves as before, and the tunnel's own line follows it.
  void AddHostName(std::string_view address, std::string_view host_name);
  // Drops every address line of exactly address.
  void RemoveAddress(std::string_view address);
  // Drops every address line of exactly address that carries host_name; the address's other
  // lines stay.
  void RemoveAddressLinesWith(std::string_view address, std::string_view host_name);
  // Whether some address line carries host_name but not marker. Names compare without one
  // trailing dot, as a resolver looks them up.
  bool MapsWithout(std::string_view host_name, std::string_view marker) const;

 private:
  struct Line {
    std::string raw;                      // as read, without its line end
    std::string address;                  // empty unless an address line
    std::vector<std::string> host_names;  // lower case
    std::string comment;                  // the text after the first "#" of an address line
    std::string ending;                   // "\n", "\r\n", or as the last line ended without one
    bool rewritten = false;               // written in the editor's layout, not as read
  };

  std::vector<Line> lines_;
};

// Removes the temporary files a Save cut short (the process killed between creating and
// renaming one) left beside the hosts file at path: only regular files of this process's user
// named as Save names them. Returns how many went.
std::size_t RemoveLeftoverTemporaries(const std::string& path);

}  // namespace farrowlink::client::host
