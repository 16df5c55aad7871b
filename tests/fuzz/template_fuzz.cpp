// The template renderer: the input is the template, rendered against values that hold every
// character the escapings must neutralise; the escapers also run on the input as a value.
#include "fuzz/fuzz_input.h"
#include "lib/template/template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace farrowlink::templating;
  const std::string_view input = farrowlink::fuzz::Text(data, size);
  static const Values values = {
      {"Name", "<script>alert('x')</script> & \"quoted\""},
      {"Url", "a b/c?d=e&f=%zz#frag"},
      {"Script", "</script>\\'\"\n\u2028"},
      {"Empty", ""},
  };
  (void)Render(input, values);
  const std::string html = EscapeHtml(input);
  if (html.find_first_of("<>\"'") != std::string::npos) farrowlink::fuzz::Broken("HTML escaping leaves no markup");
  (void)EscapeJsString(input);
  const std::string url = EscapeUrlComponent(input);
  if (url.find_first_of(" /?#&<>\"") != std::string::npos) farrowlink::fuzz::Broken("URL escaping leaves no delimiter");
  return 0;
}
