// Test support: the login front that a deployment puts before a receiver, which the receiver
// itself leaves to others. It knows the sessions it has logged in (a cookie value and the
// user's token) and, for every request that carries a live session cookie, adds the token as
// the "Jwt" header and passes the connection on to the receiver, websocket upgrades included.
// A request that brings its own "Jwt" (a bearer client) passes unchanged; any other is sent to
// log in: 302 to /login, which is how a client learns that its cookie is no longer taken.
#pragma once

#include <memory>
#include <string>

namespace farrowlink::testing {

class LoginFront {
 public:
  // Listens on a free port of 127.0.0.1 and passes requests to 127.0.0.1:upstream_port.
  LoginFront(unsigned short upstream_port, std::string cookie_name);
  ~LoginFront();
  LoginFront(const LoginFront&) = delete;
  LoginFront& operator=(const LoginFront&) = delete;

  unsigned short port() const;
  // "127.0.0.1:PORT": the host name a profile gives to reach the receiver through the front.
  std::string host() const;

  // The user has logged in: the cookie value session now stands for token.
  void Admit(const std::string& session, const std::string& token);
  // Every session ends (the user logged out elsewhere, the front restarted): from now on every
  // cookie is sent to log in again.
  void EndAllSessions();

 private:
  struct Serving;
  std::unique_ptr<Serving> serving_;
};

}  // namespace farrowlink::testing
