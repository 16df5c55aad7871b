#include "lib/base/text_escape.h"

#include <gtest/gtest.h>

#include "lib/base/goformat.h"
#include "lib/log/log.h"

namespace farrowlink {
namespace {

// Every writer of outside text escapes the same characters the same way: the log's arguments,
// %q (which also escapes its quotes) and the JSON the command line prints.
TEST(TextEscape, WhatCouldSteerATerminalOrReorderALineIsEscaped) {
  struct Case {
    std::string in;
    std::string escaped;  // EscapeText, and so every log argument
    std::string quoted;   // %q
  } cases[] = {
      {"db.internal", "db.internal", "\"db.internal\""},
      {"Café ☕ 数据库 שלום", "Café ☕ 数据库 שלום", "\"Café ☕ 数据库 שלום\""},  // printable, right-to-left script too
      {"a\nb\r\tc", "a\\nb\\r\\tc", "\"a\\nb\\r\\tc\""},
      {"\x1b[2J\x07", "\\x1b[2J\\x07", "\"\\x1b[2J\\x07\""},
      {std::string("nul\0", 4), "nul\\x00", "\"nul\\x00\""},
      {"csi\xc2\x9b" "31m", "csi\\u009b31m", "\"csi\\u009b31m\""},  // C1 control, as UTF-8
      {"raw\x9b\xff", "raw\\x9b\\xff", "\"raw\\x9b\\xff\""},        // not UTF-8 at all
      {"cut\xe2\x80", "cut\\xe2\\x80", "\"cut\\xe2\\x80\""},        // a bidi control cut short
      {"\xf5\x80\x80", "\\xf5\\x80\\x80", "\"\\xf5\\x80\\x80\""},   // no UTF-8 sequence starts with F5
      // A right-to-left override shows what follows it backwards: "exe.txt" would read "txt.exe".
      {"invoice\xe2\x80\xaetxt.exe", "invoice\\u202etxt.exe", "\"invoice\\u202etxt.exe\""},
      // Each embedding, override and isolate, and the characters on either side of both runs.
      {"\xe2\x80\xa9|\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae|\xe2\x80\xaf",
       "\xe2\x80\xa9|\\u202a\\u202b\\u202c\\u202d\\u202e|\xe2\x80\xaf",
       "\"\xe2\x80\xa9|\\u202a\\u202b\\u202c\\u202d\\u202e|\xe2\x80\xaf\""},
      {"\xe2\x81\xa5|\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9|\xe2\x81\xaa",
       "\xe2\x81\xa5|\\u2066\\u2067\\u2068\\u2069|\xe2\x81\xaa",
       "\"\xe2\x81\xa5|\\u2066\\u2067\\u2068\\u2069|\xe2\x81\xaa\""},
      {"say \"hi\" \\ bye", "say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeText(c.in), c.escaped) << c.escaped;
    EXPECT_EQ(log::EscapeControl(c.in), c.escaped) << c.escaped;
    EXPECT_EQ(Sprintf("%q", c.in), c.quoted) << c.escaped;
  }
}

// A JSON log line keeps the text readable as JSON and inert on a terminal.
TEST(TextEscape, JsonLogLinesEscapeBidiControls) {
  const std::string line = log::JsonLine("t", "INFO", "tunnel added", {{"name", "DB\xe2\x80\xae" "dorp"}});
  EXPECT_NE(line.find(R"("name":"DB\u202edorp")"), std::string::npos) << line;
}

}  // namespace
}  // namespace farrowlink
