/*
 * Checks which handlers a router runs for a request and what the caller gets back. Handlers built
 * by Answer append their name to the response body, so after Dispatch the body is a trace of the
 * handlers that ran, in order, and the routing tests compare that trace or the status. Every
 * Dispatch call builds its own request, context and event loop, so cases share nothing but the
 * router. The last two tests leave routing out and check how repeated headers are read and how a
 * response is finished.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/http/router.h"

namespace farrowlink::http {
namespace {

Handler Answer(std::string name, Flow flow = Flow::kDone) {
  return [name, flow](Context& context) -> asio::awaitable<Outcome> {
    // Appending rather than assigning keeps the trace of earlier handlers: a gate that returns
    // kNext followed by the tunnel route gives "gate:tunnel(AbC)".
    context.response().body() += name + (context.Param("id").empty() ? "" : "(" + std::string(context.Param("id")) + ")");
    context.response().result(200);
    co_return flow;
  };
}

struct Answered {
  unsigned status;
  std::string body;
};

Answered Dispatch(const Router& router, Verb method, std::string target) {
  asio::io_context io;
  Request request(method, target, 11);
  Context context(std::move(request), {});
  // co_spawn only queues the coroutine; io.run() executes it on this thread and returns once no
  // work is left. Calling done.get() before run() would block forever. After it, get() rethrows
  // whatever the coroutine threw.
  auto done = asio::co_spawn(io, router.Dispatch(context), asio::use_future);
  io.run();
  done.get();
  return {context.response().result_int(), context.response().body()};
}

TEST(Router, MatchesInRegistrationOrderWithoutCaseAndTrailingSlash) {
  Router router;
  router.Use("/ws", Answer("gate:", Flow::kNext));
  router.Get("/ping", Answer("ping"));
  router.Get("/_farrowlink/gettokenv2*", Answer("token"));
  router.Get("/ws/:id", Answer("tunnel"));
  // Both catch-alls match any path, so order decides: registered after "missing", which takes
  // every method, this one would never be reached.
  router.Add(Verb::options, "*", Answer("options"));
  router.Add(std::nullopt, "*", Answer("missing"));

  struct Case {
    Verb method;
    const char* target;
    const char* body;
  } cases[] = {
      {Verb::get, "/ping", "ping"},
      {Verb::get, "/PING", "ping"},
      {Verb::get, "/ping/", "ping"},
      {Verb::get, "/ping?x=1", "ping"},
      {Verb::head, "/ping", "ping"},
      {Verb::post, "/ping", "missing"},
      {Verb::get, "/ping/more", "missing"},
      {Verb::get, "/_farrowlink/gettokenv2", "token"},
      {Verb::get, "/_farrowlink/gettokenv2/x", "token"},
      {Verb::get, "/_farrowlink/gettokenv2abc", "token"},
      {Verb::get, "/ws/AbC", "gate:tunnel(AbC)"},
      {Verb::get, "/ws/", "gate:missing"},
      {Verb::get, "/ws/abc/ws/def", "gate:missing"},
      {Verb::options, "/ws/x", "gate:options"},
      {Verb::options, "/anything/at/all", "options"},
      {Verb::delete_, "/", "missing"},
  };
  // "/ws/" and "/ws/abc/ws/def" end in "missing" because :id stands for exactly one non-empty
  // segment, yet the gate still runs for both.
  for (const auto& c : cases) EXPECT_EQ(Dispatch(router, c.method, c.target).body, c.body) << c.target;
}

TEST(Router, APathKnownUnderOtherMethodsIs405OnlyWhenAsked) {
  for (bool api : {false, true}) {
    Router router;
    if (api) router.AnswerMethodNotAllowed();
    router.Use("/", Answer("", Flow::kNext));  // middleware never makes a path "known"
    router.Get("/profile", Answer("get"));
    router.Add(Verb::delete_, "/profile", Answer("delete"));
    // The path is compared as in routing, without case or trailing slash, so "/PROFILE/" counts as
    // the known "/profile".
    EXPECT_EQ(Dispatch(router, Verb::put, "/PROFILE/").status, api ? 405u : 404u);
    EXPECT_EQ(Dispatch(router, Verb::put, "/elsewhere").status, 404u);
    EXPECT_EQ(Dispatch(router, Verb::delete_, "/profile").body, "delete");
  }
}

TEST(Router, ReturnedErrorsAreAnsweredAsPlainText) {
  Router router;
  router.Get("/x", [](Context&) -> asio::awaitable<Outcome> { co_return std::unexpected(HttpError{426, "Upgrade Required"}); });
  const Answered answered = Dispatch(router, Verb::get, "/x");
  EXPECT_EQ(answered.status, 426u);
  EXPECT_EQ(answered.body, "Upgrade Required");
}

// A list header sent as several lines (a proxy that adds its own X-Forwarded-For line) is one
// list: the lines in order, whatever the names' case, joined with ", ".
TEST(RouterContext, JoinedHeaderReadsEveryLineInOrder) {
  Request request(Verb::get, "/ws/x", 11);
  request.insert("X-Forwarded-For", "6.6.6.6, 203.0.113.5");
  request.insert("Host", "tunnels.example.com");
  request.insert("x-forwarded-for", "198.51.100.23");
  request.insert("Via", "1.1 haproxy");
  // An empty line still counts as a list entry, which is why the joined value below ends in ", ".
  request.insert("X-Forwarded-For", "");
  const Context context(std::move(request), {});
  EXPECT_EQ(context.JoinedHeader("X-Forwarded-For"), "6.6.6.6, 203.0.113.5, 198.51.100.23, ");
  EXPECT_EQ(context.Header("X-Forwarded-For"), "6.6.6.6, 203.0.113.5");  // the first line only
  EXPECT_EQ(context.JoinedHeader("Via"), "1.1 haproxy");
  EXPECT_EQ(context.JoinedHeader("Forwarded"), "");
}

TEST(Router, HeadKeepsTheLengthButNotTheBody) {
  Request request(Verb::head, "/x", 11);
  Response response;
  response.body() = "pong";
  FinishResponse(request, response);
  // The length is that of the body before it was dropped: "pong" gives 4.
  EXPECT_EQ(response[boost::beast::http::field::content_length], "4");
  EXPECT_TRUE(response.body().empty());
}

}  // namespace
}  // namespace farrowlink::http
