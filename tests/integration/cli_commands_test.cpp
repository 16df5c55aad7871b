// The profile and tunnel commands as a user runs them, against a stand-in client service (and,
// for client credentials, a stand-in OpenID provider): what each command sends, and what it
// prints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "client/profiles/naming.h"
#include "lib/build/build.h"
#include "support/control_stub.h"
#include "support/farrowlink_binary.h"
#include "support/process.h"

namespace farrowlink::testing {
namespace {

// Each test starts the real command-line binary as a child process and judges it by its exit
// status, its printed text and the requests the stub servers recorded. A stub handler plays the
// client service, and in some tests a second one plays the provider; the environment given to the
// child points it at the service and, where a login may open one, at a recording browser. The
// stubs keep every request in order of arrival, so the tests check the sequence as well as the
// content. Tests that run the binary several times against one stub must count from where the
// previous run ended.
const std::string kHost = "receiver.example";
// Computed with the client's own hash function, so the stub's profile and the --hash argument
// cannot drift apart. The tests rely on the result being lower case.
const std::string kHash = client::profiles::GetHash(kHost);
// An array of one even where a single profile is meant: /profiles, /profile and /profile/isActive
// all answer with it, which is why a successful "profile get" prints text starting with "[".
const std::string kProfileAnswer =
    R"([{"hostname":"receiver.example","label":"Work","hash":")" + kHash + R"(","active":true,"tunnels":[]}])";

using Env = std::map<std::string, std::optional<std::string>>;

// Runs the binary to its end and returns its status and output. map::merge keeps keys that are
// already present, so an entry the caller passes wins over the service's entry of the same name. A
// value of nullopt stands for a variable that is not set, as opposed to one set to "".
RunResult RunCli(const ControlStub& service, const std::vector<std::string>& args, Env env = {}) {
  std::vector<std::string> command = {FARROWLINK_BINARY};
  command.insert(command.end(), args.begin(), args.end());
  env.merge(service.Env());
  return RunToEnd(command, env);
}

// A file that cannot be opened reads as an empty string, so Url() is "" when the browser never
// ran, and a comparison with the expected URL then fails instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A $BROWSER that records the one argument it was given and exits with status.
struct RecordingBrowser {
  // Writes a small shell script into the temporary directory. It records before it exits, so a
  // browser with a failing status still leaves its URL behind. printf '%s' adds no newline, which
  // lets Url() be compared exactly.
  explicit RecordingBrowser(int status = 0) {
    program = dir.Write("browser", "#!/bin/sh\nprintf '%s' \"$*\" > '" + dir.path() + "/opened'\nexit " +
                                       std::to_string(status) + "\n");
    ::chmod(program.c_str(), 0755);
  }
  // The script creates this file on its first run, so its existence alone tells whether the
  // command started a browser.
  bool Opened() const { return ::access((dir.path() + "/opened").c_str(), F_OK) == 0; }
  std::string Url() const { return ReadFile(dir.path() + "/opened"); }
  // The port variable is unset so that a value from the shell running the tests cannot reach the
  // command; the expected hand-off URL has catchport=9991.
  Env Environment() const { return {{"BROWSER", program}, {"FARROWLINK_SERVICE_LISTENER_PORT", std::nullopt}}; }

  TempDir dir;
  std::string program;
};

// A client service holding the one profile kHash. GET /profile answers 200 once the profile is
// logged in (from the start, or once /profile/isActive has said so) and 404 before;
// /profile/isActive answers 404 for the first inactive_polls questions and 200 afterwards
// (never, for -1).
// The login state the stand-in service hands out.
constexpr char kLoginState[] = "00112233445566778899aabbccddeeff";

// With inactive_polls = 1 the first /profile/isActive question gets 404 and the second gets 200,
// after which /profile answers 200 too. A path without a branch here, such as /profile/login, gets
// the closing 404.
StubHandler OneProfileService(bool logged_in, int inactive_polls) {
  // The counter and the flag live behind shared pointers because the lambda captures by value:
  // copies of the handler then share one login state. They are atomic so that requests served on
  // another thread stay well defined.
  auto polls = std::make_shared<std::atomic<int>>(0);
  auto active = std::make_shared<std::atomic<bool>>(logged_in);
  return [=](const StubRequest& request) -> StubAnswer {
    if (request.path == "/profiles") return {200, kProfileAnswer};
    // Only POST hands out a state; any other method, such as the DELETE that ends a wait, is
    // simply acknowledged.
    if (request.path == "/profile/loginState")
      return request.method == "POST" ? StubAnswer{200, R"({"state":")" + std::string(kLoginState) + R"("})"}
                                      : StubAnswer{200, "OK", "text/plain"};
    if (request.path == "/profile/isActive") {
      // The increment yields the count before this question, so the first question compares 0 with
      // inactive_polls, and a value of 0 makes the profile active at once.
      const int asked = (*polls)++;
      if (inactive_polls < 0 || asked < inactive_polls) return {404, "Profile is not active", "text/plain"};
      *active = true;
      return {200, kProfileAnswer};
    }
    if (request.path == "/profile") return *active ? StubAnswer{200, kProfileAnswer} : StubAnswer{404, "404", "text/plain"};
    return {404, "404 page not found", "text/plain"};
  };
}

std::string Upper(std::string text) {
  // toupper is undefined for negative values, which a plain char can hold, hence the detour
  // through unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Reduces each request to its method and target, query included, in order of arrival, so that a
// whole conversation can be compared in one assertion.
std::vector<std::string> Lines(const std::vector<StubRequest>& requests) {
  std::vector<std::string> lines;
  for (const auto& request : requests) lines.push_back(request.Line());
  return lines;
}

// One stub serves every case, so its request list grows across runs. The SHA-256 in the "add" case
// is that of "abc": the command derives the hash from the host name, as no flag supplies it.
TEST(CliCommands, EachCommandSendsItsRequestAndPrintsTheAnswer) {
  // Members sorted by name, "<" escaped, numbers as numbers: the answer is printed, not echoed.
  ControlStub service([](const StubRequest&) -> StubAnswer { return {200, R"({"b":1,"a":"<x>"})"}; });
  const std::string printed = "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": 1\n}\n";
  struct Case {
    std::vector<std::string> args;
    std::string line;  // method and target
    std::string body;  // empty: no body, so neither content type nor length
  } cases[] = {
      {{"profile", "list"}, "GET /profiles", ""},
      {{"profile", "add", "--hostname", "abc", "--label", "Lab el"},
       "POST /profile",
       R"({"hostname":"abc","label":"Lab el","hash":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})"},
      {{"profile", "remove", "--hash", "h1"}, "DELETE /profile?profileHash=h1", ""},
      {{"profile", "logout", "--hash", "h1"}, "DELETE /connect/profile?hash=h1", ""},
      {{"tunnel", "connect", "--profileHash", "p1", "--tunnelHash", "t1"},
       "POST /connect/tunnel?profileHash=p1&tunnelHash=t1",
       ""},
      {{"tunnel", "disconnect", "--profileHash", "p1", "--tunnelHash", "t1"},
       "DELETE /connect/tunnel?profileHash=p1&tunnelHash=t1",
       ""},
  };
  // Index of the next unread request. Each run must add exactly one, and the size is asserted
  // before indexing so that a run that sent nothing ends the test instead of reading past the end.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    const RunResult run = RunCli(service, c.args);
    EXPECT_EQ(run.status, 0) << c.line << run.out << run.err;
    EXPECT_EQ(run.out, printed) << c.line;
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), seen + 1) << c.line;
    const StubRequest& sent = requests[seen++];
    EXPECT_EQ(sent.Line(), c.line);
    EXPECT_EQ(sent.body, c.body) << c.line;
    // The two POSTs to /connect/tunnel carry no body, so they show that these headers follow the
    // body and not the method.
    EXPECT_EQ(sent.HasHeader("content-type"), !c.body.empty()) << c.line;
    EXPECT_EQ(sent.HasHeader("content-length"), !c.body.empty()) << c.line;
    if (!c.body.empty()) {
      EXPECT_EQ(sent.Header("content-type"), "application/json");
    }
  }
}

// The service's own text must reach the user, behind a fixed prefix and on standard output, not
// standard error.
TEST(CliCommands, AFailedAnswerEndsTheCommandWithStatusOne) {
  ControlStub service([](const StubRequest&) -> StubAnswer {
    return {500, "profile not found with the given hash", "text/plain"};
  });
  const RunResult run = RunCli(service, {"profile", "remove", "--hash", "nope"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("Request failed: ")) << run.out;
  EXPECT_NE(run.out.find("profile not found with the given hash"), std::string::npos) << run.out;
}

// The command picks the profile out of the full list itself, comparing hashes exactly: "P1" does
// not match "p1". A profile whose tunnels are null is still found, so it prints "null" with status
// 0, unlike an absent one.
TEST(CliCommands, TunnelListPrintsTheTunnelsOfTheOneProfile) {
  ControlStub service([](const StubRequest&) -> StubAnswer {
    // A different profile comes first, so a command that just took the first entry would print the
    // tunnel named "wrong".
    return {200, R"([{"hash":"other","tunnels":[{"hostname":"wrong"}]},
                     {"hash":"p1","tunnels":[{"hostname":"db.internal","listenPort":5432,"isConnected":true}]},
                     {"hash":"p2","tunnels":null}])"};
  });
  struct Case {
    std::string profile_hash;
    int status;
    std::string out;
  } cases[] = {
      {"p1", 0, "[\n  {\n    \"hostname\": \"db.internal\",\n    \"isConnected\": true,\n    \"listenPort\": 5432\n  }\n]\n"},
      {"p2", 0, "null\n"},
      {"P1", 1, "Profile not found\n"},
      {"absent", 1, "Profile not found\n"},
  };
  for (const auto& c : cases) {
    const RunResult run = RunCli(service, {"tunnel", "list", "--profileHash", c.profile_hash});
    EXPECT_EQ(run.status, c.status) << c.profile_hash << run.err;
    EXPECT_EQ(run.out, c.out) << c.profile_hash;
  }
  for (const auto& request : service.Requests()) EXPECT_EQ(request.Line(), "GET /profiles");
}

// The profile is already active, so the expected conversation is only lookup, profile, isActive
// and profile again, with no login state requested.
TEST(CliProfileGet, ALoggedInProfileIsPrintedWithoutBrowserOrProvider) {
  ControlStub service(OneProfileService(true, 0));
  HttpStub provider([](const StubRequest&) -> StubAnswer { return {200, "{}"}; });
  RecordingBrowser browser;
  // A client id without a secret is no client-credentials login: the provider is not asked.
  const RunResult run = RunCli(service,
                               {"profile", "get", "--hash", kHash, "--client-id", "cli",
                                "--openid-configuration-url", provider.Url("/.well-known/openid-configuration")},
                               browser.Environment());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(run.out.starts_with("[\n  {\n    \"active\": true,")) << run.out;
  EXPECT_EQ(Lines(service.Requests()),
            (std::vector<std::string>{"GET /profiles", "GET /profile?hash=" + kHash, "GET /profile/isActive?hash=" + kHash,
                                      "GET /profile?hash=" + kHash}));
  EXPECT_FALSE(browser.Opened());
  EXPECT_TRUE(provider.Requests().empty());
  // Index 1 is the first GET /profile, the request that carries the bearer token when client
  // credentials are used.
  EXPECT_FALSE(service.Requests()[1].HasHeader("authorization"));
}

// An unknown hash costs one request, the lookup. A missing secret is found before the service is
// contacted at all, and a variable set to "" counts as missing.
TEST(CliProfileGet, RefusesEarlyWithoutContactingMore) {
  ControlStub service(OneProfileService(true, 0));
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string out;
    std::size_t requests;
  } cases[] = {
      // Hashes are lower case; an upper-case one names no profile.
      {{"--hash", Upper(kHash)}, {}, "Profile not found\n", 1},
      {{"--hash", "absent"}, {}, "Profile not found\n", 1},
      {{"--hash", kHash, "--client-id", "cli", "--client-secret-env", "CLI_TEST_SECRET"},
       {{"CLI_TEST_SECRET", std::nullopt}},
       "Error: environment variable CLI_TEST_SECRET (--client-secret-env) is not set or empty\n",
       0},
      {{"--hash", kHash, "--client-id", "cli", "--client-secret-env", "CLI_TEST_SECRET"},
       {{"CLI_TEST_SECRET", ""}},
       "Error: environment variable CLI_TEST_SECRET (--client-secret-env) is not set or empty\n",
       0},
  };
  // Running total over the shared stub: after the four cases it stands at 1, 2, 2 and 2.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = {"profile", "get"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = RunCli(service, args, c.env);
    EXPECT_EQ(run.status, 1) << c.out;
    EXPECT_EQ(run.out, c.out);
    seen += c.requests;
    EXPECT_EQ(service.Requests().size(), seen) << c.out;
  }
}

// Covers the full browser login: one unanswered poll, then success. The same requests are expected
// whether or not the browser could be started.
TEST(CliProfileGet, WithoutALoginTheBrowserGetsTheHandOffPageAndTheCommandWaits) {
  // A browser that cannot be opened is reported and the command still waits for the login.
  for (const int browser_status : {0, 3}) {
    // Built anew for each browser status, because the poll counter and the active flag would
    // otherwise carry over and the second run would find the profile logged in.
    ControlStub service(OneProfileService(false, 1));
    RecordingBrowser browser(browser_status);
    const RunResult run = RunCli(service, {"profile", "get", "--hash", kHash}, browser.Environment());
    EXPECT_EQ(run.status, 0) << run.out << run.err;

    // The receiver is to send the browser back to the path of this login's state.
    const std::string url = "https://receiver.example/_farrowlink/gettokenv2?catchport=9991&catchpath=/connect/profile/" +
                            std::string(kLoginState) + "&catchid=" + kHash + "&matrix=" + build::GetMatrixString();
    EXPECT_EQ(browser.Url(), url);
    EXPECT_EQ(run.out.find(url), std::string::npos) << "the URL is offered on standard error only";
    EXPECT_NE(run.err.find(url), std::string::npos) << "a user without a browser can open it by hand: " << run.err;
    // Comparing two booleans checks both directions: the line appears with status 3 and is absent
    // with status 0.
    EXPECT_EQ(run.out.find("Error opening browser: exit status 3\n") != std::string::npos, browser_status == 3)
        << run.out;
    EXPECT_NE(run.out.find("\"active\": true"), std::string::npos) << run.out;
    // seconds=0 is what the command sends when no --timeout is given. The two isActive lines are
    // the refused poll and the successful one, and the last request fetches what is printed.
    EXPECT_EQ(Lines(service.Requests()),
              (std::vector<std::string>{"GET /profiles", "GET /profile/login?hash=" + kHash, "GET /profile?hash=" + kHash,
                                        "POST /profile/loginState?hash=" + kHash + "&seconds=0",
                                        "GET /profile/isActive?hash=" + kHash, "GET /profile/isActive?hash=" + kHash,
                                        "GET /profile?hash=" + kHash}));
  }
}

// With -1 the profile never becomes active, so only the timeout can end the command. The number of
// polls within that second is not fixed, so the test looks at single positions instead of the
// whole conversation.
TEST(CliProfileGet, GivesUpAfterItsTimeout) {
  ControlStub service(OneProfileService(false, -1));
  RecordingBrowser browser;
  const RunResult run = RunCli(service, {"profile", "get", "--hash", kHash, "--timeout", "1"}, browser.Environment());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Timed out after 1 seconds waiting for profile " + kHash + " to log in"), std::string::npos)
      << run.out;
  EXPECT_TRUE(browser.Opened());
  // The state lives as long as the wait, and the service is told when the wait ends.
  EXPECT_EQ(Lines(service.Requests())[3], "POST /profile/loginState?hash=" + kHash + "&seconds=1");
  EXPECT_EQ(Lines(service.Requests()).back(), "DELETE /profile/loginState?hash=" + kHash);
}

// The command has to be left running while the service goes away, so this test uses ChildProcess
// where others use RunCli, and merges the environments itself in the same order.
TEST(CliProfileGet, AServiceThatStopsDuringTheWaitEndsTheCommand) {
  ControlStub service(OneProfileService(false, -1));
  RecordingBrowser browser;
  ChildProcess cli({FARROWLINK_BINARY, "profile", "get", "--hash", kHash}, [&] {
    Env env = browser.Environment();
    env.merge(service.Env());
    return env;
  }());
  // Stopping only once four requests have arrived puts the loss in the middle of a login; a
  // service gone earlier would test a plain failure to start.
  ASSERT_TRUE(service.WaitForRequests(4)) << "lookup, profile, login state, first isActive";
  service.Stop();
  // No --timeout is given and the profile never becomes active, so a command that missed the loss
  // would wait on. The bound turns that into a failed assertion instead of a hung test.
  const auto status = cli.WaitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << cli.Stdout() << cli.Stderr();
  EXPECT_EQ(*status, 1);
  // The service's socket went with it: the command says so, and how to start one.
  EXPECT_TRUE(cli.Stdout().starts_with("Error: The FarrowLink client service is not running")) << cli.Stdout();
}

// An OpenID provider whose token endpoint answers token_answer with token_status. The discovery
// document names the token endpoint on the host the request was sent to.
StubHandler Provider(unsigned token_status, std::string token_answer) {
  // Status and answer are captured by value because the handler outlives this call.
  return [=](const StubRequest& request) -> StubAnswer {
    // The stub's port is not known when the handler is built, so the token endpoint's address is
    // taken from the request's own Host header.
    if (request.path == "/.well-known/openid-configuration")
      return {200, R"({"issuer":"x","token_endpoint":"http://)" + request.Header("host") + R"(/token"})"};
    if (request.path == "/token") return {token_status, token_answer};
    return {404, "{}"};
  };
}

// Follows a token from the provider to the service: discovery, token request, then a GET /profile
// that carries the token along with the client's details.
TEST(CliProfileGet, ClientCredentialsBecomeABearerLogin) {
  ControlStub service(OneProfileService(true, 0));
  HttpStub provider(Provider(200, R"({"access_token":"tok-123","token_type":"Bearer"})"));
  RecordingBrowser browser;
  Env env = browser.Environment();
  // The secret holds characters that form encoding must change: "&" becomes %26, "=" %3D, a space
  // "+", "+" itself %2B, "/" %2F, and "é" its two UTF-8 bytes %C3%A9. An encoder that skipped one
  // would alter the body expected below.
  env["CLI_TEST_SECRET"] = "s&e=c ret+/é";
  const RunResult run = RunCli(service,
                               {"profile", "get", "--hash", kHash, "--client-id", "my cli", "--client-secret-env",
                                "CLI_TEST_SECRET", "--openid-configuration-url",
                                provider.Url("/.well-known/openid-configuration")},
                               env);
  EXPECT_EQ(run.status, 0) << run.out << run.err;

  const auto asked = provider.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].Line(), "GET /.well-known/openid-configuration");
  EXPECT_EQ(asked[1].Line(), "POST /token");
  EXPECT_EQ(asked[1].Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(asked[1].body,
            "client_id=my+cli&client_secret=s%26e%3Dc+ret%2B%2F%C3%A9&grant_type=client_credentials"
            "&scope=openid+profile+email");

  // The second request, after the lookup. at() throws when it is missing, which fails the test
  // cleanly.
  const StubRequest login = service.Requests().at(1);
  EXPECT_EQ(login.Line(), "GET /profile?hash=" + kHash);
  EXPECT_EQ(login.Header("authorization"), "Bearer tok-123");
  EXPECT_EQ(login.Header("jwt"), "tok-123");
  // What the service renews the token with, and the variable's name for a login with no flags.
  EXPECT_EQ(login.Header("x-farrowlink-client-id"), "my cli");
  EXPECT_EQ(login.Header("x-farrowlink-openid-configuration-url"), provider.Url("/.well-known/openid-configuration"));
  // Headers carry the secret as it is, not in the encoded form sent to the provider.
  EXPECT_EQ(login.Header("x-farrowlink-client-secret"), "s&e=c ret+/é");
  EXPECT_EQ(login.Header("x-farrowlink-client-secret-env"), "CLI_TEST_SECRET");
  EXPECT_FALSE(browser.Opened());
}

// For 400, 401 and 403 the service's text is printed as the reason, while a 404 gets a message of
// the command's own that points to the service's log. In each case nothing follows the refused
// request.
TEST(CliProfileGet, ATokenTheReceiverRefusesEndsTheCommandAtOnce) {
  struct Case {
    StubAnswer answer;
    std::string out;
  } cases[] = {
      {{401, "the receiver refused the token: 401 Unauthorized", "text/plain"},
       "Error: the receiver refused the token: 401 Unauthorized\n"},
      {{400, "the receiver refused the token: 400 Bad Request", "text/plain"},
       "Error: the receiver refused the token: 400 Bad Request\n"},
      {{403, "the receiver refused the token: 403 Forbidden", "text/plain"},
       "Error: the receiver refused the token: 403 Forbidden\n"},
      {{404, "404", "text/plain"},
       "Error: the login could not be checked with the receiver (the client service answered 404; its log says why)\n"},
  };
  for (const Case& c : cases) {
    // Never becomes active, so a command that went on to wait for a login would not finish.
    // Declared before the stub, whose handler refers to it, and so destroyed after it.
    const StubHandler profile = OneProfileService(false, -1);
    ControlStub service([&](const StubRequest& request) {
      // Only the request that carries the token gets the refusal; the lookup before it must still
      // succeed, or the command would stop at "Profile not found".
      return request.path == "/profile" && request.HasHeader("authorization") ? c.answer : profile(request);
    });
    HttpStub provider(Provider(200, R"({"access_token":"tok-123","token_type":"Bearer"})"));
    RecordingBrowser browser;
    const RunResult run = RunCli(service,
                                 {"profile", "get", "--hash", kHash, "--client-id", "cli", "--client-secret", "s",
                                  "--openid-configuration-url", provider.Url("/.well-known/openid-configuration")},
                                 browser.Environment());
    EXPECT_EQ(run.status, 1) << c.out;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(Lines(service.Requests()), (std::vector<std::string>{"GET /profiles", "GET /profile?hash=" + kHash}));
    EXPECT_FALSE(browser.Opened());
  }
}

// The service stub would report the profile active at the first poll, so a command that fell back
// to the browser login would succeed. Status 1 and a lone lookup show that it does not.
TEST(CliProfileGet, AnOAuthErrorEndsTheCommandWithTheProvidersWords) {
  ControlStub service(OneProfileService(false, 0));
  HttpStub provider(
      Provider(401, R"({"error":"invalid_client","error_description":"Client authentication failed"})"));
  RecordingBrowser browser;
  const RunResult run = RunCli(service,
                               {"profile", "get", "--hash", kHash, "--client-id", "cli", "--client-secret", "wrong",
                                "--openid-configuration-url", provider.Url("/.well-known/openid-configuration")},
                               browser.Environment());
  // With credentials given there is nobody in front of a browser: the refusal is the answer.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("invalid_client"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Client authentication failed"), std::string::npos) << run.out;
  EXPECT_EQ(Lines(service.Requests()), (std::vector<std::string>{"GET /profiles"}));
  EXPECT_FALSE(browser.Opened());
}

// Walks through the stages in turn: fetching the discovery document, parsing it, calling the token
// endpoint and parsing its answer. Each has its own prefix, and only the prefix is compared
// because the rest depends on the underlying error.
TEST(CliProfileGet, ProviderFailuresEndTheCommandWithTheirOwnLine) {
  ControlStub service(OneProfileService(true, 0));
  // A port with no server behind it, used both as the discovery address and as the token endpoint
  // that a valid discovery document names.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(FreePort());
  // /not-json is used twice: asked directly it is a broken discovery document, and reached through
  // /to-not-json it is a broken token answer. The /to- paths return documents that parse, so the
  // failure moves on to the token request.
  HttpStub provider([nowhere](const StubRequest& request) -> StubAnswer {
    if (request.path == "/not-json") return {200, "<html>", "text/html"};
    if (request.path == "/to-nowhere") return {200, R"({"token_endpoint":")" + nowhere + R"(/token"})"};
    if (request.path == "/to-not-json")
      return {200, R"({"token_endpoint":"http://)" + request.Header("host") + R"(/not-json"})"};
    if (request.path == "/to-relative") return {200, R"({"token_endpoint":"/token"})"};
    return {404, "{}"};
  });
  struct Case {
    std::string discovery_url;
    std::string out_starts;
  } cases[] = {
      {nowhere + "/.well-known/openid-configuration", "Error getting OIDC configuration: "},
      {"", "Error getting OIDC configuration: "},
      {provider.Url("/not-json"), "Error parsing OIDC configuration: "},
      {provider.Url("/to-nowhere"), "OIDC login error: "},
      {provider.Url("/to-relative"), "OIDC login error: "},
      {provider.Url("/to-not-json"), "Error parsing OIDC response: "},
  };
  for (const auto& c : cases) {
    const RunResult run = RunCli(service, {"profile", "get", "--hash", kHash, "--client-id", "cli", "--client-secret",
                                           "s", "--openid-configuration-url", c.discovery_url});
    EXPECT_EQ(run.status, 1) << c.discovery_url;
    EXPECT_TRUE(run.out.starts_with(c.out_starts)) << c.discovery_url << ": " << run.out;
  }
  // One lookup for each of the six runs. The profile is logged in, so a command that ignored the
  // provider's failure would have sent more.
  EXPECT_EQ(service.Requests().size(), std::size(cases)) << "only the lookup, before the provider";
}

}  // namespace
}  // namespace farrowlink::testing
