#include "cli/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "client/config/config.h"
#include "client/control/channel.h"
#include "lib/base/goformat.h"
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

std::string DeadlineText(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0) return std::to_string(deadline.count() / 1000) + "s";
  return std::to_string(deadline.count()) + "ms";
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

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
      }
      // Control characters, and the characters HTML gives meaning to, as \u escapes.
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    // A multi-byte sequence: copied when it is valid UTF-8, \ufffd for each byte that is not.
    const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    char32_t rune = length == 4 ? c & 0x07 : length == 3 ? c & 0x0f : c & 0x1f;
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      rune = (rune << 6) | (next & 0x3f);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && rune >= kSmallest[length] && rune <= 0x10ffff && !(rune >= 0xd800 && rune <= 0xdfff);
    if (!valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators end lines in JavaScript; they travel escaped.
    if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
}

// A number the way it prints from a double: the shortest digits that read back to the same
// value, in plain decimals below 1e21 (integers up to 2^53 unchanged) and in exponent form for
// very large and very small magnitudes ("1e+21", "1e-7").
void AppendJsonNumber(std::string& out, double value) {
  char buffer[64];
  // The scientific form gives the shortest digits; the plain form is laid out from them, since
  // a plain conversion may print a large integer's exact digits instead of the shortest ones.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc() || !std::isfinite(value)) {
    out += "null";
    return;
  }
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    std::string scientific(text);
    // "e-07" reads as "e-7"; positive exponents keep their two digits.
    const std::size_t n = scientific.size();
    if (n >= 4 && scientific[n - 4] == 'e' && scientific[n - 3] == '-' && scientific[n - 2] == '0')
      scientific.erase(n - 2, 1);
    out += scientific;
    return;
  }
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  std::erase(digits, '.');
  const int exponent = static_cast<int>(parseInt(text.substr(e + 1)));
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out += digits.substr(0, whole);
    out += '.';
    out += digits.substr(whole);
  }
}

void AppendJson(std::string& out, const nlohmann::json& value, int depth) {
  auto newline = [&out](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: AppendJsonNumber(out, value.get<double>()); return;
    case nlohmann::json::value_t::string: AppendJsonString(out, value.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::binary: out += "null"; return;
    case nlohmann::json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendJson(out, element, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // nlohmann::json keeps members in a std::map: sorted by name, byte by byte.
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendJsonString(out, key);
        out += ": ";
        AppendJson(out, member, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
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

std::string buildRequestText(std::string_view method, std::string_view path, const std::optional<std::string>& body,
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

Result<std::string> exchange(const std::vector<std::string>& socket_paths, std::string_view sealed_request,
                             std::chrono::milliseconds deadline_after) {
  const Clock::time_point deadline = Clock::now() + deadline_after;

  std::optional<Descriptor> connected;
  std::string socket_path;
  std::string failures;
  for (const std::string& path : socket_paths) {
    Dialed dialed = Dial(path);
    if (dialed.socket) {
      connected.emplace(std::move(*dialed.socket));
      socket_path = path;
      break;
    }
    if (!failures.empty()) failures += "; ";
    failures += Sprintf("dial unix %s: %s: %s", path, dialed.step, SystemError(dialed.error));
  }
  if (!connected) return Fail(Sprintf("connection error: %s", failures));
  const Descriptor& socket = *connected;

  // A socket planted by another user never gets the request (it may carry tokens).
  auto server = control::PeerUid(socket.get());
  if (!server) return Fail(Sprintf("connection error: %v", server.error()));
  if (!TrustedServer(*server, socket_path))
    return Fail(Sprintf(
        "connection error: the control socket %s is served by uid %d, which is not this user (uid %d), not root, and "
        "not the owner of a directory only it can write to; nothing was sent to it",
        socket_path, *server, ::geteuid()));

  std::string outgoing(sealed_request);
  outgoing += control::kEndMarker;
  // A service that refuses this user answers without reading the request and closes: sending
  // then breaks off, and the answer is already waiting to be read.
  int cut_short = 0;
  for (std::size_t sent = 0; sent < outgoing.size();) {
    const ssize_t n = ::send(socket.get(), outgoing.data() + sent, outgoing.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) {
      cut_short = errno;
      break;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Sprintf("write error: %s", SystemError(errno)));
    auto ready = WaitReady(socket.get(), POLLOUT, deadline);
    if (!ready) return Fail(Sprintf("write error: %v", ready.error()));
    if (!*ready)
      return Fail(Sprintf("write error: the client service took no request within %s", DeadlineText(deadline_after)));
  }

  // The answer ends when the service closes the connection; closing with some of the request
  // unread resets it, after the answer.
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
      if (cut_short) break;  // nothing came back: the broken send is the failure to tell
      return Fail(Sprintf("read error: %s", SystemError(errno)));
    }
    auto ready = WaitReady(socket.get(), POLLIN, deadline);
    if (!ready) return Fail(Sprintf("read error: %v", ready.error()));
    if (!*ready)
      return Fail(Sprintf("read error: no answer from the client service within %s", DeadlineText(deadline_after)));
  }
  if (received.empty() && cut_short) return Fail(Sprintf("write error: %s", SystemError(cut_short)));
  if (received.empty()) return Fail("empty response");
  return received;
}

Result<std::string> exchange(const std::string& socket_path, std::string_view sealed_request,
                             std::chrono::milliseconds deadline) {
  return exchange(std::vector<std::string>{socket_path}, sealed_request, deadline);
}

Result<ApiResponse> parseResponse(std::string_view opened) {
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
  if (fields.size() >= 2) {
    response.StatusCode = static_cast<int>(parseInt(fields[1]));
    response.Success = response.StatusCode == 200;
  }

  const std::string_view body = Trim(opened.substr(end_of_head + 4));
  if (!body.empty()) {
    // Nesting this deep is refused as JSON rather than risk the stack; it prints as text.
    nlohmann::json value(nlohmann::json::value_t::discarded);
    if (NestingDepth(body) <= 10'000) value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
      response.Data = std::string(body);
    else
      response.Data = std::move(value);
  }
  if (!response.Success) response.Error = std::string(body);
  return response;
}

Result<ApiResponse> makeRequest(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                                const Params& query, const Params& headers) {
  auto sealed = SealRequest(buildRequestText(method, path, body, query, headers));
  if (!sealed) return Fail(Sprintf("encryption error: %v", sealed.error()));
  auto received = exchange(control::SocketPaths(client::config::Get().IpcId), *sealed);
  if (!received) return std::unexpected(received.error());
  return openAnswer(*received);
}

Result<ApiResponse> openAnswer(std::string_view received) {
  // The service's refusal of this user is its one plain answer meant for the user to read.
  if (received == control::kPlainForbidden)
    return Fail(Sprintf(
        "the client service refused this user (uid %d): it serves only its own user, root and the users listed "
        "in its FARROWLINK_SERVICE_ALLOWED_UIDS",
        ::geteuid()));
  auto opened = control::Decrypt(received);
  if (!opened) return Fail(Sprintf("decryption error: %v", opened.error()));
  return parseResponse(*opened);
}

Printed describeResponse(const Result<ApiResponse>& response) {
  if (!response) return {Sprintf("Error: %v\n", response.error()), 1};
  if (!response->Success) {
    std::string line = Sprintf("Request failed: %d", response->StatusCode);
    if (!response->Error.empty()) line += " " + response->Error;
    return {line + "\n", 1};
  }
  return {indentJson(response->Data), 0};
}

std::string handleResponse(const Result<ApiResponse>& response) {
  Printed printed = describeResponse(response);
  if (printed.exit_code != 0) {
    std::string_view line = printed.text;
    if (line.ends_with('\n')) line.remove_suffix(1);
    log::PrintLine(line);
    std::exit(printed.exit_code);
  }
  return std::move(printed.text);
}

std::int64_t parseInt(std::string_view text) {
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

std::string indentJson(const nlohmann::json& value) {
  std::string out;
  AppendJson(out, value, 0);
  return out;
}

}  // namespace farrowlink::cli
