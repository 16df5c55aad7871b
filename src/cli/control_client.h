// The command line's side of the control channel: one sealed HTTP/1.1 exchange with the client
// service per call, on a fresh connection.
//
// The service is looked for in its runtime directory, then at the shared /tmp path (see
// client/control/channel.h). Before anything is sent, the socket's server must be root, this
// user, or the user that owns the socket's directory when no one else may write there: a socket
// planted by another user, in /tmp above all, never receives the request (it may carry
// tokens). The whole exchange has a deadline of 60 s; a service that stalls does not hold the
// command for ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace farrowlink::cli {

// The command line's view of one control-API answer.
struct ApiResponse {
  bool success = false;  // status_code is 200
  int status_code = 0;   // 0 when the status line has fewer than two fields
  std::map<std::string, std::string> headers;  // names in lower case
  nlohmann::json data;   // the body's JSON value, else the body as a JSON text; null when empty
  std::string error;     // the trimmed body of an answer that is not a success
};

using Params = std::map<std::string, std::string>;

inline constexpr std::chrono::milliseconds kExchangeDeadline = std::chrono::seconds(60);

// Sends one request to the client service of this process's FARROWLINK_IPC_ID and reads its
// answer. query and headers are inserted as given, without percent-encoding.
[[nodiscard]] Result<ApiResponse> MakeRequest(std::string_view method, std::string_view path,
                                              const std::optional<std::string>& body = std::nullopt,
                                              const Params& query = {}, const Params& headers = {});

// Where this process looks for its client service, in order.
std::vector<std::string> ServiceSocketPaths();
// Whether a request failed because no client service listens (no socket, or nobody behind it).
bool IsNoService(const Error& error);
// The version the service says it runs (its X-Farrowlink-Version header); empty when unsaid.
std::string ServiceVersion(const ApiResponse& response);

// The steps of MakeRequest, each usable on its own.
//
// The request's plaintext: request line, Host, Connection, the extra headers, and for a body
// its Content-Type, Content-Length and the body itself.
std::string BuildRequestText(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                             const Params& query, const Params& headers);
// Connects to the first of socket_paths that takes a connection, checks who serves it, writes
// sealed_request and the end marker, and returns every byte received until the service closed
// (a service that closed before reading all of the request is heard out too). Errors carry their
// step's prefix; when no path connects, each path's failure is named.
[[nodiscard]] Result<std::string> Exchange(const std::vector<std::string>& socket_paths,
                                           std::string_view sealed_request,
                                           std::chrono::milliseconds deadline = kExchangeDeadline);
[[nodiscard]] Result<std::string> Exchange(const std::string& socket_path, std::string_view sealed_request,
                                           std::chrono::milliseconds deadline = kExchangeDeadline);
// Opens what the service sent: its refusal of this user, or a sealed answer.
[[nodiscard]] Result<ApiResponse> OpenAnswer(std::string_view received);
// Reads an opened answer: status line and body.
[[nodiscard]] Result<ApiResponse> ParseResponse(std::string_view opened);

// What a command shows for an answer: the indented JSON with exit status 0, or the failure
// line (with its line end) and exit status 1.
struct Printed {
  std::string text;
  int exit_code = 0;
};
Printed DescribeResponse(const Result<ApiResponse>& response);

// The text a command prints for a successful answer; on failure prints the failure line and
// ends the process with status 1.
std::string HandleResponse(const Result<ApiResponse>& response);

// The decimal integer, with an optional sign, at the start of text; 0 when there is none (or
// it does not fit).
std::int64_t ParseInt(std::string_view text);

}  // namespace farrowlink::cli
