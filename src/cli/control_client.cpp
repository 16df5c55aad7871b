#include "cli/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "client/config/config.h"
#include "cli/json_printer.h"
#include "client/control/channel.h"
#include "lib/base/duration_text.h"
#include "lib/base/goformat.h"
#include "lib/build/build.h"
#include "lib/log/log.h"

namespace farrowlink::cli {
namespace {

namespace control = client::control;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string SystemError(int error) { return std::strerror(error); }

// Waits until fd is ready for events or the deadline passes; false at the deadline.
Result<bool> WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return Fail(SystemError(errno));
  }
}

// A connected socket, or why connect failed: errno with the step that set it.
struct Dialed {
  std::optional<Descriptor> socket;
  std::string step;
  int error = 0;
};

Dialed Dial(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return {std::nullopt, "connect", ENAMETOOLONG};
  std::memcpy(address.sun_path, path.data(), path.size());
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return {std::nullopt, "socket", errno};
  // A Unix socket connects at once or not at all (EAGAIN: the service's backlog is full).
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {std::nullopt, "connect", errno};
  return {std::move(socket), {}, 0};
}

// Whether the request may go to a server running as uid through the socket at path: root and
// this user always; the owner of the socket's directory when no one else may write there, since
// every socket in such a directory is its owner's doing. In /tmp, writable by all, nobody else.
bool TrustedServer(uid_t uid, const std::string& path) {
  if (uid == 0 || uid == ::geteuid()) return true;
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat info{};
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return info.st_uid == uid && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The request is framed by the end marker and ciphertext is random bytes: a sealed form that
// happened to hold the marker would be cut short there by the service. Sealing again under a
// fresh nonce gives entirely different bytes; for a request of any sensible size one more try
// is needed about once in millions.
Result<std::string> SealRequest(std::string_view text) {
  Result<std::string> sealed;
  for (int attempt = 0; attempt < 16; ++attempt) {
    sealed = control::Encrypt(text);
    if (!sealed || sealed->find(control::kEndMarker) == std::string::npos) break;
  }
  return sealed;
}

// The exchange's deadline, and how long it was for the error that reports it.
struct Timing {
  Clock::time_point deadline;
  std::chrono::milliseconds length;
};

// The service's socket, connected, and where it was found.
struct Connected {
  Descriptor socket;
  std::string path;
};

constexpr std::string_view kNoService = "The FarrowLink client service is not running";

// Connects to the first of socket_paths that takes a connection; when none does, the error
// names each path's failure, or says plainly that no service is running when no socket is
// there or nobody listens behind it (a stale socket, left by a service that did not end cleanly).
Result<Connected> ConnectToService(const std::vector<std::string>& socket_paths) {
  std::string failures;
  bool absent = true;
  std::vector<std::string> missing, stale;
  for (const std::string& path : socket_paths) {
    Dialed dialed = Dial(path);
    if (dialed.socket) return Connected{std::move(*dialed.socket), path};
    const bool connect_failed = dialed.step == "connect";
    absent = absent && connect_failed && (dialed.error == ENOENT || dialed.error == ECONNREFUSED);
    if (connect_failed && dialed.error == ENOENT) missing.push_back(path);
    if (connect_failed && dialed.error == ECONNREFUSED) stale.push_back(path);
    if (!failures.empty()) failures += "; ";
    failures += Sprintf("dial unix %s: %s: %s", path, dialed.step, SystemError(dialed.error));
  }
  if (absent && !socket_paths.empty()) {
    auto joined = [](const std::vector<std::string>& paths) {
      std::string places;
      for (const std::string& path : paths) places += (places.empty() ? "" : " or ") + path;
      return places;
    };
    const std::string where = stale.empty() ? Sprintf("no control socket at %s", joined(missing))
                                            : Sprintf("stale control socket at %s: nobody serves it", joined(stale));
    return Fail(Sprintf("%s (%s). Start it with `sudo farrowlink listener client` (or your service manager).",
                        kNoService, where));
  }
  return Fail(Sprintf("connection error: %s", failures));
}

// A socket planted by another user never gets the request (it may carry tokens).
Status CheckServer(const Descriptor& socket, const std::string& socket_path) {
  auto server = control::PeerUid(socket.get());
  if (!server) return Fail(Sprintf("connection error: %v", server.error()));
  if (!TrustedServer(*server, socket_path))
    return Fail(Sprintf(
        "connection error: the control socket %s is served by uid %d, which is not this user (uid %d), not root, and "
        "not the owner of a directory only it can write to; nothing was sent to it",
        socket_path, *server, ::geteuid()));
  return {};
}

// Writes the sealed request and the end marker. A service that refuses this user answers
// without reading the request and closes: sending then breaks off, and the answer is already
// waiting to be read. Returns the errno that cut the send short, 0 when all of it went.
Result<int> SendRequest(const Descriptor& socket, std::string_view sealed_request, const Timing& timing) {
  std::string outgoing(sealed_request);
  outgoing += control::kEndMarker;
  for (std::size_t sent = 0; sent < outgoing.size();) {
    const ssize_t n = ::send(socket.get(), outgoing.data() + sent, outgoing.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) return errno;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Sprintf("write error: %s", SystemError(errno)));
    auto ready = WaitReady(socket.get(), POLLOUT, timing.deadline);
    if (!ready) return Fail(Sprintf("write error: %v", ready.error()));
    if (!*ready)
      return Fail(Sprintf("write error: the client service took no request within %s", DurationText(timing.length)));
  }
  return 0;
}

// Reads until the service closes the connection; closing with some of the request unread
// resets it, after the answer. cut_short is SendRequest's errno: with nothing received, the
// broken send is the failure to tell.
Result<std::string> ReceiveAnswer(const Descriptor& socket, int cut_short, const Timing& timing) {
  std::string received;
  char piece[4096];
  for (;;) {
    const ssize_t n = ::recv(socket.get(), piece, sizeof piece, 0);
    if (n == 0) break;
    if (n > 0) {
      received.append(piece, static_cast<std::size_t>(n));
      if (received.size() > control::kMaxSealedMessage)
        return Fail("read error: the answer is larger than 16 MiB");
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNRESET && !received.empty()) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (cut_short) break;
      return Fail(Sprintf("read error: %s", SystemError(errno)));
    }
    auto ready = WaitReady(socket.get(), POLLIN, timing.deadline);
    if (!ready) return Fail(Sprintf("read error: %v", ready.error()));
    if (!*ready)
      return Fail(Sprintf("read error: no answer from the client service within %s", DurationText(timing.length)));
  }
  if (received.empty() && cut_short) return Fail(Sprintf("write error: %s", SystemError(cut_short)));
  if (received.empty()) return Fail("empty response");
  return received;
}

// How deeply arrays and objects nest in JSON text (brackets inside strings not counted).
std::size_t NestingDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string BuildRequestText(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                             const Params& query, const Params& headers) {
  std::string query_text;
  for (const auto& [name, value] : query) {
    query_text += query_text.empty() ? "?" : "&";
    query_text += Sprintf("%s=%s", name, value);
  }
  std::string text = Sprintf("%s %s%s HTTP/1.1\r\n", method, path, query_text);
  text += "Host: localhost\r\n";
  text += "Connection: close\r\n";
  for (const auto& [name, value] : headers) text += Sprintf("%s: %s\r\n", name, value);
  if (body) {
    text += "Content-Type: application/json\r\n";
    text += Sprintf("Content-Length: %d\r\n", body->size());
    text += "\r\n";
    text += *body;
  } else {
    text += "\r\n";
  }
  return text;
}

Result<std::string> Exchange(const std::vector<std::string>& socket_paths, std::string_view sealed_request,
                             std::chrono::milliseconds deadline_after) {
  const Timing timing{Clock::now() + deadline_after, deadline_after};
  auto connected = ConnectToService(socket_paths);
  if (!connected) return std::unexpected(connected.error());
  if (Status trusted = CheckServer(connected->socket, connected->path); !trusted)
    return std::unexpected(trusted.error());
  auto sent = SendRequest(connected->socket, sealed_request, timing);
  if (!sent) return std::unexpected(sent.error());
  return ReceiveAnswer(connected->socket, *sent, timing);
}

Result<std::string> Exchange(const std::string& socket_path, std::string_view sealed_request,
                             std::chrono::milliseconds deadline) {
  return Exchange(std::vector<std::string>{socket_path}, sealed_request, deadline);
}

Result<ApiResponse> ParseResponse(std::string_view opened) {
  const std::size_t end_of_head = opened.find("\r\n\r\n");
  if (end_of_head == std::string_view::npos) return Fail("invalid response format");
  std::string_view status_line = opened.substr(0, std::min(opened.find("\r\n"), end_of_head));

  ApiResponse response;
  std::vector<std::string_view> fields;
  for (std::size_t at = status_line.find_first_not_of(kSpace); at != std::string_view::npos;) {
    const std::size_t stop = status_line.find_first_of(kSpace, at);
    fields.push_back(status_line.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at));
    at = stop == std::string_view::npos ? stop : status_line.find_first_not_of(kSpace, stop);
  }
  for (std::size_t at = opened.find("\r\n"); at != std::string_view::npos && at < end_of_head;) {
    const std::size_t next = opened.find("\r\n", at + 2);
    const std::string_view line = opened.substr(at + 2, next - at - 2);
    at = next;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(Trim(line.substr(0, colon)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    response.headers[std::move(name)] = std::string(Trim(line.substr(colon + 1)));
  }
  if (fields.size() >= 2) {
    response.status_code = static_cast<int>(ParseInt(fields[1]));
    response.success = response.status_code == 200;
  }

  const std::string_view body = Trim(opened.substr(end_of_head + 4));
  if (!body.empty()) {
    // Nesting this deep is refused as JSON rather than risk the stack; it prints as text.
    nlohmann::json value(nlohmann::json::value_t::discarded);
    if (NestingDepth(body) <= 10'000) value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
      response.data = std::string(body);
    else
      response.data = std::move(value);
  }
  if (!response.success) response.error = std::string(body);
  return response;
}

Result<ApiResponse> MakeRequest(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                                const Params& query, const Params& headers) {
  auto sealed = SealRequest(BuildRequestText(method, path, body, query, headers));
  if (!sealed) return Fail(Sprintf("encryption error: %v", sealed.error()));
  auto received = Exchange(ServiceSocketPaths(), *sealed);
  if (!received) return std::unexpected(received.error());
  return OpenAnswer(*received);
}

std::vector<std::string> ServiceSocketPaths() { return control::SocketPaths(client::config::Get().IpcId); }

bool IsNoService(const Error& error) { return error.text().starts_with(kNoService); }

std::string ServiceVersion(const ApiResponse& response) {
  const auto version = response.headers.find("x-farrowlink-version");
  return version == response.headers.end() ? std::string() : version->second;
}

Result<ApiResponse> OpenAnswer(std::string_view received) {
  // The service's refusal of this user is its one plain answer meant for the user to read.
  if (received == control::kPlainForbidden)
    return Fail(Sprintf(
        "the client service refused this user (uid %d): it serves only its own user, root and the users listed "
        "in its FARROWLINK_SERVICE_ALLOWED_UIDS",
        ::geteuid()));
  auto opened = control::Decrypt(received);
  if (!opened) return Fail(Sprintf("decryption error: %v", opened.error()));
  return ParseResponse(*opened);
}

Printed DescribeResponse(const Result<ApiResponse>& response) {
  if (!response) return {Sprintf("Error: %v\n", response.error()), 1};
  if (!response->success) {
    std::string line = Sprintf("Request failed: %d", response->status_code);
    if (!response->error.empty()) line += " " + response->error;
    // A service left running across an upgrade answers in its own version's terms.
    if (const std::string version = ServiceVersion(*response); !version.empty() && version != build::kVersion)
      line += Sprintf(" (the client service runs version %s, this command is version %s: restart the service)",
                      version, build::kVersion);
    return {line + "\n", 1};
  }
  return {IndentJson(response->data), 0};
}

std::string HandleResponse(const Result<ApiResponse>& response) {
  Printed printed = DescribeResponse(response);
  if (printed.exit_code != 0) {
    std::string_view line = printed.text;
    if (line.ends_with('\n')) line.remove_suffix(1);
    log::PrintLine(line);
    std::exit(printed.exit_code);
  }
  return std::move(printed.text);
}

std::int64_t ParseInt(std::string_view text) {
  std::size_t digits_at = !text.empty() && (text.front() == '+' || text.front() == '-') ? 1 : 0;
  std::size_t digits_end = digits_at;
  while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9') ++digits_end;
  if (digits_end == digits_at) return 0;
  // from_chars takes a "-" but not a "+".
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(begin, text.data() + digits_end, value);
  if (error != std::errc()) return 0;
  return value;
}


}  // namespace farrowlink::cli
