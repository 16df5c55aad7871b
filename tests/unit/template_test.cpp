/*
 * Checks that Render fills each {{escaper Name}} place from a Values map using the escaping that
 * the place itself names, and that a malformed place makes it return an error rather than partial
 * text. The last test renders the embedded download page.
 */
#include "lib/template/template.h"

#include <gtest/gtest.h>

#include "lib/embed/embedded.h"

namespace farrowlink::templating {
namespace {

TEST(Template, EachPlaceGetsItsOwnEscaping) {
  // One value holds a closing script tag, both quotes and an ampersand, so the cases show
  // different escapings of the same characters.
  const Values values = {{"V", "</script><b x=\"1\">&'"}};
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"<p>{{html V}}</p>", "<p>&lt;/script&gt;&lt;b x=&#34;1&#34;&gt;&amp;&#39;</p>"},
      {"var v = \"{{js V}}\";", "var v = \"\\u003C\\u002Fscript\\u003E\\u003Cb x\\u003D\\u00221\\u0022\\u003E\\u0026\\u0027\";"},
      {"/x/{{url V}}/y", "/x/%3C%2Fscript%3E%3Cb%20x%3D%221%22%3E%26%27/y"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    auto rendered = Render(c.text, values);
    ASSERT_TRUE(rendered) << c.text;
    EXPECT_EQ(*rendered, c.want);
  }
}

TEST(Template, MistakesAreErrorsNotSilentGaps) {
  const Values values = {{"V", "v"}};
  // In order: a name the map lacks, no escaper, an unknown escaper, an unclosed place.
  for (const char* text : {"{{html Missing}}", "{{V}}", "{{raw V}}", "{{html V"}) EXPECT_FALSE(Render(text, values)) << text;
}

TEST(Template, DownloadPageRendersWithEveryValue) {
  auto page = embedded::Find("receiver/download.html");
  ASSERT_TRUE(page);
  // An empty DownloadBase must still render.
  auto rendered = Render(*page, {{"Platform", "darwin"}, {"Arch", "amd64"}, {"ClientVersion", "v0.4.2"},
                                 {"ReceiverVersion", "v0.5.9"}, {"DownloadBase", ""}});
  ASSERT_TRUE(rendered) << rendered.error().text();
  EXPECT_NE(rendered->find("<title>FarrowLink Client Download</title>"), std::string::npos);
  EXPECT_NE(rendered->find("from version v0.4.2 to v0.5.9"), std::string::npos);
  EXPECT_NE(rendered->find("darwin - amd64"), std::string::npos);
}

}  // namespace
}  // namespace farrowlink::templating
