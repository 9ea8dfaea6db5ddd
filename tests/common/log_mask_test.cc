#include <string>

#include <gtest/gtest.h>

#include "common/log_mask.h"
#include "common/string_util.h"

namespace mirafs {
namespace common {
namespace {

TEST(MaskForLogTest, CredentialsAndControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"rw,access_key_id=AK1,secret_access_key=SK/2+x,security_token=T",
       "rw,access_key_id=***,secret_access_key=***,security_token=***"},
      {R"({"opts":"ro,secret_access_key=abc","vip":"v"})", R"({"opts":"ro,secret_access_key=***","vip":"v"})"},
      // A quote escaped inside the value belongs to it.
      {R"({"opts":"security_token=a\"b"})", R"({"opts":"security_token=***"})"},
      {"access_key_id=", "access_key_id=***"},
      {"access_key_idx=1,my_access_key_id", "access_key_idx=1,my_access_key_id"},
      {"line1\nline2\x01", "line1\\nline2\\x01"},
      // "=" written as its JSON escape in raw request text.
      {R"({"opts":"ro,access_key_id\u003dAK,secret_access_key\u003DSK"})",
       R"({"opts":"ro,access_key_id\u003d***,secret_access_key\u003D***"})"},
      // JSON members, plain and inside a JSON string.
      {R"({"access_key_id":"AK","secret_access_key" : "S K,x","n":1})",
       R"({"access_key_id":"***","secret_access_key" : "***","n":1})"},
      {R"({"error_msg":"bad {\"security_token\":\"T0k\"}"})", R"({"error_msg":"bad {\"security_token\":\"***\"}"})"},
      // A name that only starts like a member is left alone.
      {R"({"access_key_id":1,"access_key_id"})", R"({"access_key_id":1,"access_key_id"})"},
      // Keys in any case, blanks around "=", values after blanks.
      {"access_key_id = AK1 , secret_access_key=SK2&security_token=ST3",
       "access_key_id = *** , secret_access_key=***&security_token=***"},
      {"rw,ACCESS_KEY_ID=AK1,Secret_Access_Key\t=\tSK2,security_token= ST3",
       "rw,ACCESS_KEY_ID=***,Secret_Access_Key\\t=\\t***,security_token= ***"},
      {"access_key_id= ", "access_key_id= ***"},
      {R"({"opts":"ro,Access_Key_Id \u003d AK"})", R"({"opts":"ro,Access_Key_Id \u003d ***"})"},
      {R"({"Security_Token":"T"})", R"({"Security_Token":"***"})"},
      // Blanks only: another word between key and "=" is not a separator.
      {"access_key_id x=1", "access_key_id x=1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskForLog(c.in), c.out) << c.in;
}

// A value holding an escape is masked whole, in every form, at either
// depth of JSON strings: nothing of it shows, neither before nor after the
// escape, and what follows the value stays.
TEST(MaskForLogTest, AValueHoldingAnEscapeIsMaskedWhole) {
  struct Escape {
    const char* what;
    std::string once;   // in a JSON string
    std::string twice;  // in a JSON string that stands in a JSON string
  };
  const Escape escapes[] = {
      {"an escaped slash", R"(\/)", R"(\\/)"},
      {"an escaped quote", R"(\")", R"(\\\")"},
      {"an escaped backslash", R"(\\)", R"(\\\\)"},
      {"a unicode escape", R"(\u002f)", R"(\\u002f)"},
      {"an escaped quote as unicode", R"(\u0022)", R"(\\u0022)"},
  };
  struct Form {
    const char* what;
    bool twice;
    std::string before;  // the text before the value
    std::string after;   // the text after it
    std::string masked_after;  // what follows "***"
  };
  const Form forms[] = {
      {"a JSON member", false, R"({"secret_access_key":")", R"(","n":1})", R"(","n":1})"},
      {"a JSON member in a JSON string", true, R"({"m":"{\"security_token\":\")", R"(\"}"})", R"(\"}"})"},
      {"an option in a JSON string", false, R"({"opts":"ro,access_key_id=)", R"(,rw"})", R"(,rw"})"},
      {"the last option of a JSON string", false, R"({"opts":"ro,access_key_id=)", R"("})", R"("})"},
      {"an option after an escaped \"=\"", false, R"({"opts":"secret_access_key\u003d)", R"(&x=1"})",
       R"(&x=1"})"},
      {"an option in a JSON string in a JSON string", true, R"({"m":"{\"opts\":\"security_token=)", R"(,rw\"}"})",
       R"(,rw\"}"})"},
      // Two strings deep, the escaped quote that closes the inner string
      // cannot be told from one in the value: the value is masked on to the
      // next separator, which shows less, never more.
      {"the last option of a JSON string in a JSON string", true, R"({"m":"{\"opts\":\"security_token=)",
       R"(\"}"})", R"("})"},
      {"raw mount options", false, "rw,secret_access_key=", ",ro", ",ro"},
  };
  for (const Form& form : forms) {
    for (const Escape& escape : escapes) {
      SCOPED_TRACE(std::string(form.what) + ", " + escape.what);
      const std::string value = "SECRET" + (form.twice ? escape.twice : escape.once) + "TAIL";
      const std::string text = form.before + value + form.after;
      EXPECT_EQ(MaskCredentials(text), form.before + "***" + form.masked_after);
      // Cut short anywhere in the value: all of what is shown of it is masked.
      for (size_t cut = form.before.size() + 1; cut < form.before.size() + value.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::string shown = BoundedForLog(text, cut);
        EXPECT_EQ(shown.find("SECRET"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("TAIL"), std::string::npos) << shown;
        EXPECT_EQ(shown.rfind(EscapeForLog(form.before) + "***... (", 0), 0u) << shown;
      }
    }
  }
}

TEST(MaskForLogTest, CredentialOptionKeys) {
  const struct {
    const char* key;
    bool credential;
  } cases[] = {
      {"access_key_id", true},       {"secret_access_key", true}, {"security_token", true},
      {"Access_Key_ID", true},       {" access_key_id ", true},   {"\tSECURITY_TOKEN", true},
      {"access_key_idx", false},     {"my_access_key_id", false}, {"access key id", false},
      {"access_key_id\n", false},    {"", false},                 {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCredentialOptionKey(c.key), c.credential) << c.key;
}

// Outside text in a line: its first kLoggedTextBytes bytes at most, masked
// and escaped, then its whole length.
TEST(BoundedForLogTest, KeepsTheBeginningMaskedAndEscapedThenTheLength) {
  const std::string full(kLoggedTextBytes, 'x');
  const std::string euro = "\xe2\x82\xac";  // three bytes of one character
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"a short text is masked and escaped as a whole", "a\nb access_key_id=AK1", "a\\nb access_key_id=***"},
      {"the empty text", "", ""},
      {"a text of the bound is whole", full, full},
      {"one byte more is cut", full + "y", full + "... (1025 bytes)"},
      {"a megabyte keeps its beginning", full + std::string(1 << 20, 'z'),
       full + "... (" + std::to_string(kLoggedTextBytes + (1 << 20)) + " bytes)"},
      {"a character across the cut goes whole",
       std::string(kLoggedTextBytes - 1, 'x') + euro + "tail", std::string(kLoggedTextBytes - 1, 'x') + "... (" +
       std::to_string(kLoggedTextBytes + 6) + " bytes)"},
      {"a value cut short is still masked",
       std::string(kLoggedTextBytes - 16, 'x') + "access_key_id=AKSECRETSECRET",
       std::string(kLoggedTextBytes - 16, 'x') + "access_key_id=***... (" + std::to_string(kLoggedTextBytes + 12) +
           " bytes)"},
      {"control characters in the part kept are escaped", std::string(kLoggedTextBytes, '\n') + "x",
       [] {
         std::string out;
         for (size_t i = 0; i < kLoggedTextBytes; ++i) out += "\\n";
         return out;
       }() + "... (1025 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BoundedForLog(c.in), c.out);
  }
}

}  // namespace
}  // namespace common
}  // namespace mirafs
