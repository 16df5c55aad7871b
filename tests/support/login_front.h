// Test support: the login front that a deployment puts before a receiver, which the receiver
// itself leaves to others. It knows the sessions it has logged in (a cookie value and the
// user's token) and passes on to the receiver every connection whose request carries a live
// session cookie: plain requests with the token added as the "Jwt" header, websocket upgrades
// with the cookie alone (the receiver then finds the token in its token store). A request that
// brings its own "Jwt" (a bearer client) passes unchanged; any other is sent to log in: 302 to
// /login, which is how a client learns that its cookie is no longer taken.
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
