// The commands that name a profile's domains, against a stand-in client service: what each sends,
// what is refused before anything is sent, and how the shells complete them.
#include <gtest/gtest.h>

#include "client/profiles/naming.h"
#include "support/control_stub.h"
#include "support/farrowlink_binary.h"
#include "support/process.h"

namespace farrowlink::testing {
namespace {

// Puts the binary's path before the arguments and starts it with the stub's environment, which is
// how the command finds this service instead of a real one. The result holds the exit status and
// both output streams.
RunResult RunCli(const ControlStub& service, const std::vector<std::string>& args) {
  std::vector<std::string> command = {FARROWLINK_BINARY};
  command.insert(command.end(), args.begin(), args.end());
  return RunToEnd(command, service.Env());
}

TEST(CliDomains, EachFormSendsItsRequest) {
  ControlStub service([](const StubRequest&) -> StubAnswer { return {200, R"(["corp.example"])"}; });
  // The expected hash comes from the client's own naming code, so the first case checks that the
  // command hashes the hostname "abc" without fixing the digest here.
  const std::string hash = client::profiles::GetHash("abc");
  // The inputs show how a list is read: " corp.example, Internal,," becomes two names, with blanks
  // trimmed, empty items dropped and capitals left for the service to deal with. Repeated --add
  // flags join one list in the order given, so "x.example" and "y.example, z.example" send three
  // names.
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::string body;
  } cases[] = {
      {{"profile", "add", "--hostname", "abc", "--label", "L", "--domains", " corp.example, Internal,,"},
       "POST /profile",
       R"({"hostname":"abc","label":"L","hash":")" + hash + R"(","domains":["corp.example","Internal"]})"},
      {{"profile", "domains", "--hash", "h1"}, "GET /profile/domains?hash=h1", ""},
      {{"profile", "domains", "--hash", "h1", "--set", "a.example,b.example"},
       "PUT /profile/domains?hash=h1",
       R"({"set":["a.example","b.example"]})"},
      {{"profile", "domains", "--hash", "h1", "--add", "x.example", "--add", "y.example, z.example", "--remove",
        "old.example"},
       "PUT /profile/domains?hash=h1",
       R"({"add":["x.example","y.example","z.example"],"remove":["old.example"]})"},
      {{"profile", "domains", "--hash", "h1", "--add", "com", "--force"},
       "PUT /profile/domains?hash=h1",
       R"({"add":["com"],"force":true})"},
  };
  // One stub serves the whole loop and its request list keeps growing, so this count is also the
  // index of the current case's request.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    const RunResult run = RunCli(service, c.args);
    EXPECT_EQ(run.status, 0) << c.line << run.out << run.err;
    // The stub answers in compact JSON; the command prints it indented by two spaces.
    EXPECT_EQ(run.out, "[\n  \"corp.example\"\n]\n") << c.line;
    const auto requests = service.Requests();
    // Exactly one request per command. This has to be an ASSERT, since the next lines index the
    // list.
    ASSERT_EQ(requests.size(), seen + 1) << c.line;
    EXPECT_EQ(requests[seen].Line(), c.line);
    // Compared as text, so key order counts, and a flag that was not given must leave its key out
    // instead of sending an empty list or false.
    EXPECT_EQ(requests[seen].body, c.body) << c.line;
    ++seen;
  }
}

TEST(CliDomains, AnEmptyListIsRefusedBeforeAnythingIsSent) {
  ControlStub service([](const StubRequest&) -> StubAnswer { return {200, "[]"}; });
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"profile", "add", "--hostname", "abc", "--label", "L", "--domains", ""},
       "Error: --domains needs at least one domain, such as --domains corp.example,internal\n"},
      {{"profile", "add", "--hostname", "abc", "--label", "L", "--domains", " , "},
       "Error: --domains needs at least one domain, such as --domains corp.example,internal\n"},
      {{"profile", "domains", "--hash", "h1", "--set", ""},
       "Error: --set needs at least one domain; use --remove to take domains away\n"},
  };
  // These refusals go to standard output and are compared whole, so any extra text fails the case.
  for (const Case& c : cases) {
    const RunResult run = RunCli(service, c.args);
    EXPECT_EQ(run.status, 1) << c.line;
    EXPECT_EQ(run.out, c.line);
  }
  // Checked once after the loop: the stub keeps requests from earlier commands, so a single one
  // sent by any case would show here.
  EXPECT_TRUE(service.Requests().empty());
}

// The service refuses a public suffix unless told --force; the command says so and ends with 1.
TEST(CliDomains, APublicSuffixWithoutForceEndsTheCommandWithTheReason) {
  const std::string refusal =
      "com is a public suffix: every name under it would be mapped by this profile; add --force to allow it";
  // The lambda holds the refusal by reference, so the string has to be declared before the stub
  // and outlive it.
  ControlStub service([&](const StubRequest& request) -> StubAnswer {
    // A plain text search, which relies on the command writing its JSON without a space after the
    // colon.
    if (request.body.find(R"("force":true)") == std::string::npos) return {400, refusal, "text/plain"};
    return {200, R"(["corp.example","com"])"};
  });
  const RunResult refused = RunCli(service, {"profile", "domains", "--hash", "h1", "--add", "com"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "Request failed: 400 " + refusal + "\n");
  const RunResult forced = RunCli(service, {"profile", "domains", "--hash", "h1", "--add", "com", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_EQ(forced.out, "[\n  \"corp.example\",\n  \"com\"\n]\n");
}

TEST(CliDomains, ShellsCompleteTheDomainsCommandAndItsFlags) {
  TempDir dir;
  const std::string script = dir.Write("farrowlink.bash", RunToEnd({FARROWLINK_BINARY, "completion", "bash"}).out);
  // Does by hand what bash does on Tab: fills COMP_WORDS and COMP_CWORD, calls the script's
  // function and prints COMPREPLY joined by spaces. The index counts from zero with the program
  // name as 0, so in "farrowlink profile d" word 2 is the "d" being completed.
  auto complete = [&](const std::string& words, int word) {
    return RunToEnd({"/bin/bash", "-c",
                     "source " + script + " && COMP_WORDS=(" + words + ") && COMP_CWORD=" + std::to_string(word) +
                         " && _farrowlink_complete && echo ${COMPREPLY[@]}"})
        .out;
  };
  EXPECT_NE(complete("farrowlink profile d", 2).find("domains"), std::string::npos);
  // An exact match, unlike its neighbours: it fixes the order of the flags and fails when one is
  // added or lost.
  EXPECT_EQ(complete("farrowlink profile domains --", 3), "--help --hash --profile --set --add --remove --force\n");
  EXPECT_NE(complete("farrowlink profile add --", 3).find("--domains"), std::string::npos);
  // Fish takes the help texts in single quotes: an apostrophe in them is escaped.
  const std::string fish = RunToEnd({FARROWLINK_BINARY, "completion", "fish"}).out;
  // In the C++ literal \\' stands for a backslash and a quote, the form fish needs inside single
  // quotes.
  EXPECT_NE(fish.find("-a 'domains' -d 'Show or change the DNS domains a profile\\'s tunnels may map'"),
            std::string::npos)
      << fish;
}

}  // namespace
}  // namespace farrowlink::testing
