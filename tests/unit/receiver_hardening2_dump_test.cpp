// The request dump the receiver prints for refused requests: bounded, whatever the caller sends,
// and never carrying the caller's credentials.
#include "receiver/responses/responses.h"

#include <gtest/gtest.h>

#include <string>

namespace farrowlink::receiver::responses {
namespace {

// Each credential's value contains the word "secret", so one search of the dump covers all three
// headers.
http::Request Post(std::string body) {
  http::Request request{http::Verb::post, "/profile", 11};
  request.set("Host", "receiver.example");
  request.set("Cookie", "session=secret-cookie");
  request.set("Authorization", "Bearer secret-token");
  request.set("Jwt", "secret-jwt");
  request.body() = std::move(body);
  return request;
}

TEST(ReceiverHardening2Dump, ShowsAtMostTheFirstKibibyteOfTheBody) {
  struct Case {
    std::size_t size;
    bool cut;
  };
  // The sizes sit on both sides of the limit: a body of exactly the limit is shown whole, and one
  // byte more is cut.
  for (const Case& c : {Case{0, false}, Case{kDumpBodyLimit, false}, Case{kDumpBodyLimit + 1, true},
                        Case{4 * 1024 * 1024, true}}) {
    SCOPED_TRACE(c.size);
    // Each position's byte is distinct enough that a cut in the wrong place shows.
    std::string body(c.size, 'a');
    // The Z stands at the first position past the limit, so a cut that comes one byte late prints
    // it.
    if (c.size > kDumpBodyLimit) body[kDumpBodyLimit] = 'Z';
    const std::string dump = RequestDump(Post(body));

    // The first blank line ends the headers, and skipping its four characters leaves the body as
    // printed.
    const std::size_t start = dump.find("\r\n\r\n");
    ASSERT_NE(start, std::string::npos);
    const std::string shown = dump.substr(start + 4);
    if (!c.cut) {
      EXPECT_EQ(shown, body);
      continue;
    }
    EXPECT_EQ(shown.substr(0, kDumpBodyLimit), body.substr(0, kDumpBodyLimit));
    EXPECT_EQ(shown.find('Z'), std::string::npos) << "a byte past the limit was printed";
    // The note after the cut gives the full size of the body, not the size shown.
    EXPECT_NE(shown.find("of " + std::to_string(c.size) + " bytes"), std::string::npos) << shown.substr(kDumpBodyLimit);
    // The bound covers headers and note too, so even the 4 MiB body leaves a short dump.
    EXPECT_LT(dump.size(), 2 * kDumpBodyLimit);
  }
}

TEST(ReceiverHardening2Dump, KeepsCredentialHeaderNamesButNotTheirValues) {
  const std::string dump = RequestDump(Post("x"));
  // Searching backwards from position 0 can match only at the very start, so the request line must
  // come first.
  EXPECT_EQ(dump.rfind("POST /profile HTTP/1.1\r\n", 0), 0u) << dump;
  for (const char* name : {"Cookie:", "Authorization:", "Jwt:", "Host: receiver.example"})
    EXPECT_NE(dump.find(name), std::string::npos) << name;
  EXPECT_EQ(dump.find("secret"), std::string::npos) << dump;
}

}  // namespace
}  // namespace farrowlink::receiver::responses
