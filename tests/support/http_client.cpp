/*
 * Sends HTTP requests over a fresh loopback connection each time and parses the raw bytes of the
 * answer. Request builds the text and hands it to SendRaw, which connects, sends, and collects
 * bytes until Complete recognises a whole answer, the peer closes, or the deadline passes. Only
 * then is the text split into status line, headers and body. WaitForPort uses the same Connect
 * step as a probe, so a test can hold back until a server is listening.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <sstream>

#include "support/eventually.h"

namespace farrowlink::testing {
namespace {

int Connect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// True once raw holds a whole answer with a known length (or a switch of protocols).
bool Complete(const std::string& raw) {
  const auto header_end = raw.find("\r\n\r\n");
  // Without the blank line that ends the head, nothing can be judged yet, so the caller keeps
  // reading.
  if (header_end == std::string::npos) return false;
  const std::string head = Lower(raw.substr(0, header_end));
  if (head.starts_with("http/1.1 101")) return true;
  const auto at = head.find("\r\ncontent-length:");
  // With no declared length, only 204 and 304 are known to have no body; other answers end when
  // the peer closes or time runs out.
  if (at == std::string::npos) return head.starts_with("http/1.1 204") || head.starts_with("http/1.1 304");
  // The searched text is 17 characters long, so the number starts right after the colon, and stoul
  // skips the space. With header_end at 60 and a length of 5, the answer is whole at 60 + 4 + 5 =
  // 69 bytes.
  const std::size_t length = std::stoul(head.substr(at + 17));
  return raw.size() >= header_end + 4 + length;
}

}  // namespace

std::string RawResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

RawResponse SendRaw(unsigned short port, const std::string& request, std::chrono::milliseconds timeout) {
  RawResponse response;
  const int fd = Connect(port);
  if (fd < 0) return response;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd poll_fd{fd, POLLIN, 0};
    // Waits in slices of 50 ms so that the deadline is checked again even when the peer stays
    // silent.
    if (::poll(&poll_fd, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
    if (Complete(raw)) break;  // a kept-alive connection would never end on its own
  }
  ::close(fd);

  const auto header_end = raw.find("\r\n\r\n");
  if (header_end == std::string::npos) return response;
  std::istringstream head(raw.substr(0, header_end));
  std::string line;
  std::getline(head, line);
  if (line.size() >= 12) {
    // In "HTTP/1.1 404 Not Found", characters 9 to 11 hold 404 and the reason starts at 13.
    response.status = std::stoi(line.substr(9, 3));
    response.reason = line.substr(13);
    if (!response.reason.empty() && response.reason.back() == '\r') response.reason.pop_back();
  }
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace(Lower(line.substr(0, colon)), value);
  }
  response.body = raw.substr(header_end + 4);
  return response;
}

RawResponse Request(unsigned short port, const std::string& method, const std::string& target,
                    const std::string& extra_headers) {
  // The last "\r\n" is the blank line that ends the head, so extra_headers must be empty or end
  // each of its lines with "\r\n".
  return SendRaw(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nConnection: close\r\n" + extra_headers + "\r\n");
}

bool WaitForPort(unsigned short port, std::chrono::milliseconds timeout) {
  return static_cast<bool>(Eventually(
      [port] {
        const int fd = Connect(port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      },
      timeout));
}

}  // namespace farrowlink::testing
