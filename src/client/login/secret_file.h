// A client secret kept in a file that `profile get --client-secret-file` names. The path comes
// over the control socket from a user the service admits, while the service itself may run as
// root: the file is read only as that user could read it, so that naming a file of root's (or
// another user's) never hands its content to a provider URL of the requester's choosing.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/base/error.h"

namespace farrowlink::client::login {

// Files larger than this hold no client secret.
inline constexpr long kMaxSecretFileBytes = 64 * 1024;

// The secret in path, without one trailing line end. The last component must not be a
// symbolic link; the file must be a regular file owned by requester or by root, writable by
// nobody else, not empty, and open to requester: while the service runs as root the file is
// opened with requester's user and group ids (the walk to it included), and a file of root's is
// taken for another requester only when everyone may read it. Errors name the path and the
// reason, never the content.
[[nodiscard]] Result<std::string> ReadSecretFile(const std::string& path, uid_t requester);

}  // namespace farrowlink::client::login
