/*
 * Runs the client service and single commands of the command line as child processes, and turns
 * what they print into values a test can check. The service goes through sh, whose first output
 * line gives the process id that signals are sent to. Commands run to their end, except a browser
 * login, which is left waiting while its hand-off URL is picked up from a file. The remaining
 * helpers look at the machine as a program on it would: the addresses on lo, and a TCP exchange by
 * host name.
 */
#include "support/workstation.h"

#include <poll.h>
#include <sys/stat.h>
#include <signal.h>

#include <iostream>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "lib/process/child.h"
#include "support/farrowlink_binary.h"
#include "support/http_client.h"
#include "support/netns.h"

namespace farrowlink::testing {

namespace {
// try_emplace leaves an entry the caller has made, even a nullopt one, so only an env without this
// name gets 0.
Env WithoutSparesUnlessAsked(Env env) {
  env.try_emplace("FARROWLINK_SERVICE_SPARE_WEBSOCKETS", "0");
  return env;
}

// The soft limit first: a hard one below the current soft limit would be refused.
std::string LimitCommand(const std::optional<OpenFilesLimit>& open_files) {
  // Limits of 64 and 128 give "ulimit -S -n 64 && ulimit -H -n 128 && ", so a refused limit keeps
  // the exec after it from running.
  if (!open_files) return {};
  return "ulimit -S -n " + std::to_string(open_files->soft) + " && ulimit -H -n " + std::to_string(open_files->hard) +
         " && ";
}
}  // namespace

// exec keeps the process id, so the number that echo printed stays the service's own. The binary's
// path arrives as $0 and needs no quoting inside the script.
ClientService::ClientService(const Env& env, unsigned short listen_port, std::optional<OpenFilesLimit> open_files)
    : process_({"/bin/sh", "-c", "echo $$; " + LimitCommand(open_files) + "exec \"$0\" listener client",
                FARROWLINK_BINARY},
               WithoutSparesUnlessAsked(env)) {
  const auto pid = process_.ReadLine();
  if (!pid) throw std::runtime_error("client service did not start: " + process_.Stderr());
  pid_ = std::stoi(*pid);
  if (!WaitForPort(listen_port, std::chrono::seconds(15)))
    throw std::runtime_error("client service does not listen: " + process_.Stdout() + process_.Stderr());
}

ClientService::~ClientService() {
  if (::testing::Test::HasFailure()) std::cerr << "client service output:\n" << Output();
}

void ClientService::Signal(int signal) { ::kill(pid_, signal); }

CliRun RunCli(const Env& env, std::vector<std::string> args) {
  args.insert(args.begin(), FARROWLINK_BINARY);
  ChildProcess cli(args, env);
  const auto status = cli.WaitForExit(std::chrono::seconds(30));
  return {status, cli.Stdout(), cli.Stderr()};
}

nlohmann::json CliJson(const Env& env, std::vector<std::string> args) {
  // Must be taken before args is moved into RunCli. A lone argument names itself; an empty list
  // throws from at(0).
  const std::string command = args.size() >= 2 ? args[0] + " " + args[1] : args.at(0);
  const CliRun run = RunCli(env, std::move(args));
  // An empty status differs from 0 too, so a command without an exit status fails here and is
  // reported as -1.
  if (run.status != 0) {
    ADD_FAILURE() << command << " ended with " << run.status.value_or(-1) << ":\n" << run.out << run.err;
    return nullptr;
  }
  nlohmann::json printed = nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
  if (printed.is_discarded()) {
    ADD_FAILURE() << command << " printed no JSON:\n" << run.out;
    return nullptr;
  }
  return printed;
}

bool Readable(int fd, std::chrono::steady_clock::time_point deadline) {
  // Cut to whole milliseconds, so 0.9 ms left already counts as passed. A negative rest must not
  // reach poll, which would wait without limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd entry{fd, POLLIN, 0};
  // A hang-up or an error also gives 1: true means that a read will not block, not that bytes are
  // there.
  return ::poll(&entry, 1, static_cast<int>(left.count())) == 1;
}

std::string HostsLine(const std::string& address, const std::string& names) {
  std::string line = address;
  if (line.size() < 16) line.resize(16, ' ');
  return line + " " + names + "\n";
}

std::string LoopbackAddresses() {
  const auto listed = process::Run("ip", {"-brief", "addr", "show", "lo"});
  EXPECT_TRUE(listed.status) << listed.err;
  return listed.out;
}

bool HasAlias(const std::string& alias) { return LoopbackAddresses().find(" " + alias + "/32") != std::string::npos; }

std::string TcpExchangeByName(const std::string& host, unsigned short port, const std::string& payload) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return "resolve: " + ec.message();
  asio::ip::tcp::socket socket(io);
  // Loopback: a connection is taken or refused at once.
  asio::connect(socket, endpoints, ec);
  if (ec) return "connect: " + ec.message();
  asio::write(socket, asio::buffer(payload), ec);
  if (ec) return "write: " + ec.message();
  std::string answer;
  // One deadline covers the whole answer, however many reads it takes. When it passes, or the
  // stream ends or fails, the part received so far is returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (answer.size() < payload.size() && Readable(socket.native_handle(), deadline)) {
    char buffer[4096];
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    answer.append(buffer, n);
  }
  return answer;
}

namespace {

std::string WriteUrlRecorder(const TempDir& dir) {
  // The URL lands in a file named after the script plus ".url", without a newline, so it can be
  // used as read.
  const std::string path = dir.Write("record-url.sh", "#!/bin/sh\nprintf '%s' \"$1\" >\"$0.url\"\n");
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("chmod " + path + " failed");
  return path;
}

Env WithBrowser(Env env, const std::string& browser) {
  env["BROWSER"] = browser;
  return env;
}

}  // namespace

// Members are built in the order of their declaration, which matters here: the script has to exist
// before command_ starts and calls it.
PendingBrowserLogin::PendingBrowserLogin(const Env& env, const std::string& profile_hash, int timeout_seconds)
    : recorder_(WriteUrlRecorder(dir_)),
      command_({FARROWLINK_BINARY, "profile", "get", "--hash", profile_hash, "--timeout",
                std::to_string(timeout_seconds)},
               WithBrowser(env, recorder_)) {
  Eventually([this] { return !ReadFile(recorder_ + ".url").empty(); });
  url_ = ReadFile(recorder_ + ".url");
}

}  // namespace farrowlink::testing
