/*
 * Performs one blocking HTTP exchange per call with libcurl. SendDetailed checks the headers, sets
 * up a fresh handle and runs it; meanwhile curl calls OnHeader and OnBody, which fill the response
 * through a shared Transfer. The outcome becomes either that response or a SendFailure, and Send
 * reduces the latter to its error. An HTTP error status such as 404 still counts as a response.
 * Nothing but curl's one-time global setup is kept between calls.
 */
#include "lib/http/client.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <mutex>

#include "lib/base/goformat.h"

namespace farrowlink::http {
namespace {

// Handed to both callbacks as their user pointer. It borrows the response, so both must outlive
// the transfer. too_large carries the reason for an abort, which curl itself would report as a
// plain write error.
struct Transfer {
  ClientResponse* response;
  long limit;
  bool too_large = false;
};

// Called once per piece of the body, so the limit is tested against the running total: with a
// limit of 100 and 90 bytes held, 10 more are kept and 11 abort. Returning a count other than the
// one given makes curl stop.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (static_cast<long>(transfer->response->body.size() + bytes) > transfer->limit) {
    transfer->too_large = true;
    return 0;  // abort: the answer is larger than anything we expect
  }
  transfer->response->body.append(data, bytes);
  return bytes;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) transfer->response->headers.clear();  // a redirect's next answer
  // Splits at the first colon, so a value such as "a:80" stays whole. The blank line that ends the
  // headers has no colon and is passed over.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    transfer->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// curl's global setup must come before any handle is made. Calls may arrive on several threads at
// once; the later ones wait here until the first has finished it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Status CheckOutgoingHeader(std::string_view name, std::string_view value) {
  // The characters of an HTTP token (tchar), spelled out: no locale decides what is a letter.
  static constexpr std::string_view kTokenChars =
      "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // The empty name needs its own test, since a search for a bad character finds none in it. "X-Id"
  // passes; "X Id" fails on the space.
  const bool is_token = !name.empty() && name.find_first_not_of(kTokenChars) == std::string_view::npos;
  if (!is_token) return Fail(Sprintf("header name %q is not an HTTP token", name));
  // The length 3 is given because a view built from the bare literal would stop at the NUL and
  // leave it out of the search.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return Fail(Sprintf("header %s: value holds CR, LF or NUL", name));
  return {};
}

// Equal sizes are required first, so a name that is merely a prefix does not match. An absent
// header and one with an empty value both give an empty string.
std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  return {};
}

std::expected<ClientResponse, SendFailure> SendDetailed(const ClientRequest& request) {
  const auto failed = [](Error error, SendFailure::Kind kind = SendFailure::Kind::kFailed) {
    return std::unexpected(SendFailure{.kind = kind, .error = std::move(error)});
  };
  for (const auto& [name, value] : request.headers)
    if (Status checked = CheckOutgoingHeader(name, value); !checked) return failed(Error::Wrap("http client", checked.error()));
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return failed(Error("http client: cannot start a transfer"));
  ClientResponse response;
  Transfer transfer{&response, request.max_body_bytes};

  struct curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  // curl keeps a pointer to this list and does not copy it, so the owner must live until the
  // transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(header_list, curl_slist_free_all);

  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // Limits the first URL and, on the next line, redirects to HTTP and HTTPS, so an answer cannot
  // redirect the request to another scheme curl supports, such as file.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for its time-outs, which would not suit a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // To curl, zero here means no limit at all, so a request is bounded in time just when its
  // timeout is above zero.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, request.allow_insecure ? 0L : 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, request.allow_insecure ? 0L : 2L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // An answer that declares a longer body is refused before any of it is read.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    // This replaces the method's name alone; the body is set separately below. A POST gets a body
    // even when empty, while other methods send one just when there is something in it. A GET's
    // body is not sent.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST") {
      // curl reads the body in place, so request must stay unchanged during the call. The explicit
      // size lets the body hold NUL bytes.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  const CURLcode code = curl_easy_perform(handle);
  // Tested before the general error, because an abort by OnBody also yields a failing code and
  // would otherwise be reported as kFailed.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return failed(Error("http client: answer larger than " + std::to_string(request.max_body_bytes) + " bytes"),
                  SendFailure::Kind::kTooLarge);
  if (code != CURLE_OK) return failed(Error(std::string("http client: ") + curl_easy_strerror(code)));
  // After redirects this is the status of the last answer, matching the headers kept by OnHeader.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Result<ClientResponse> Send(const ClientRequest& request) {
  auto sent = SendDetailed(request);
  if (!sent) return Fail(std::move(sent.error().error));
  return std::move(*sent);
}

}  // namespace farrowlink::http
