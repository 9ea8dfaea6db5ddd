#include <string>
#include <vector>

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

// Checks that no cut of `text` shows a byte of its credential's value (its
// "Q"s), masked alone or as a bounded log text.
void ExpectNoCutShowsTheValue(const std::string& text) {
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string shown = MaskCredentials(text.substr(0, cut));
    EXPECT_EQ(shown.find('Q'), std::string::npos) << shown;
    const std::string bounded = BoundedForLog(text, cut);
    EXPECT_EQ(bounded.find('Q'), std::string::npos) << bounded;
  }
}

// Every form a credential takes in a line: quotes of any kind around the
// value, "=" and ":" however they are written, escapes in the key, the
// value or around them (one level or two), whitespace JSON allows. The
// value "QQQQ" is masked whole in the text, and in the text cut at every
// byte, so whatever is shown of a value, a part of it never shows.
TEST(MaskForLogTest, EveryFormIsMaskedWholeAtEveryCut) {
  const struct {
    const char* what;
    std::string text;
    std::string masked;
  } forms[] = {
      {"a mount option", "rw,secret_access_key=QQQQ,ro", "rw,secret_access_key=***,ro"},
      {"a mount option with an escaped comma", R"(rw,secret_access_key=QQ\,QQ,ro)", "rw,secret_access_key=***,ro"},
      {"an environment form in double quotes", R"(env SECURITY_TOKEN="QQ QQ" cmd)",
       R"(env SECURITY_TOKEN="***" cmd)"},
      {"a shell form in single quotes", "access_key_id='QQ QQ' next", "access_key_id='***' next"},
      {"double quotes escaped in a JSON string", R"({"cmd":"secret_access_key=\"QQ QQ\" next"})",
       R"({"cmd":"secret_access_key=*** next"})"},
      {"single quotes in a JSON string", R"({"cmd":"access_key_id='QQ,QQ',x"})", R"({"cmd":"access_key_id='***',x"})"},
      {"a JSON member", R"({"secret_access_key":"QQ\"QQ","n":1})", R"({"secret_access_key":"***","n":1})"},
      {"a JSON member with a tab after the colon", "{\"security_token\":\t\"QQQQ\"}",
       "{\"security_token\":\\t\"***\"}"},
      {"a JSON member with a newline after the colon", "{\"security_token\":\n  \"QQQQ\"}",
       "{\"security_token\":\\n  \"***\"}"},
      {"a JSON member with line breaks around the colon", "{\"security_token\"\r\n:\r\n\"QQQQ\"}",
       "{\"security_token\"\\r\\n:\\r\\n\"***\"}"},
      {"a JSON member with an escaped key", R"({"secret\u005faccess_key":"QQQQ"})",
       R"({"secret\u005faccess_key":"***"})"},
      {"a JSON member whose key starts with an escape", R"({"\u0073ecurity_token":"QQQQ"})",
       R"({"\u0073ecurity_token":"***"})"},
      {"a JSON member in a JSON string", R"({"m":"{\"access_key_id\":\"QQQQ\"}"})",
       R"({"m":"{\"access_key_id\":\"***\"}"})"},
      {"a JSON member in a JSON string, a newline escaped after the colon",
       R"({"m":"{\"access_key_id\":\n\t\"QQQQ\"}"})", R"({"m":"{\"access_key_id\":\n\t\"***\"}"})"},
      {"a JSON member in a JSON string with an escaped key", R"({"m":"{\"secret\\u005faccess_key\":\"QQQQ\"}"})",
       R"({"m":"{\"secret\\u005faccess_key\":\"***\"}"})"},
      {"a single-quoted member", "{'secret_access_key': 'QQ QQ'}", "{'secret_access_key': '***'}"},
      {"a key without quotes before a colon", "access_key_id: QQQQ next", "access_key_id: *** next"},
      {"an option after an escaped \"=\"", R"({"opts":"ro,secret_access_key\u003dQQQQ,rw"})",
       R"({"opts":"ro,secret_access_key\u003d***,rw"})"},
      {"an option after \"=\" escaped twice", R"({"m":"{\"opts\":\"ro,secret_access_key\\u003dQQQQ,rw\"}"})",
       R"({"m":"{\"opts\":\"ro,secret_access_key\\u003d***,rw\"}"})"},
      {"an option with an escaped key", R"({"opts":"ro,secret\u005Faccess_key=QQQQ"})",
       R"({"opts":"ro,secret\u005Faccess_key=***"})"},
      {"an escaped comma in a JSON string", R"({"opts":"secret_access_key=QQ\\,QQ,ro"})",
       R"({"opts":"secret_access_key=***,ro"})"},
      {"an escaped comma in a JSON string in a JSON string", R"({"m":"{\"opts\":\"security_token=QQ\\\\,QQ,ro\"}"})",
       R"({"m":"{\"opts\":\"security_token=***,ro\"}"})"},
      {"an escaped comma as unicode in a JSON string", R"({"opts":"secret_access_key=QQ\\\u002cQQ,ro"})",
       R"({"opts":"secret_access_key=***,ro"})"},
      {"an escaped line break after the value in a JSON string", R"({"opts":"secret_access_key=QQQQ\nnext"})",
       R"({"opts":"secret_access_key=***\nnext"})"},
      {"blanks around \"=\" and an escaped blank", R"({"opts":"access_key_id \u003d QQQQ\u0020x"})",
       R"({"opts":"access_key_id \u003d ***\u0020x"})"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.what);
    EXPECT_EQ(MaskForLog(form.text), form.masked);
    ExpectNoCutShowsTheValue(form.text);
  }
}

// Replaces every "{K}" of `pattern` with `key`.
std::string WithKey(const std::string& pattern, const std::string& key) {
  std::string out = pattern;
  for (size_t at = out.find("{K}"); at != std::string::npos; at = out.find("{K}", at + key.size())) {
    out.replace(at, 3, key);
  }
  return out;
}

// Checks that `text` masks to `masked`, and that no cut of it shows a byte
// of its value.
void ExpectMaskedWholeAtEveryCut(const std::string& text, const std::string& masked) {
  EXPECT_EQ(MaskCredentials(text), masked);
  ExpectNoCutShowsTheValue(text);
}

// The forms a keeper's command line, configuration or error text carries a
// credential in, each with the keys spelled every way programs spell them:
// the value is masked whole, and no cut of the text shows a part of it.
TEST(MaskForLogTest, EveryFormOfEverySpellingOfAKeyIsMaskedWhole) {
  const struct {
    const char* what;
    std::string key;
  } spellings[] = {
      {"snake case", "secret_access_key"},   {"upper snake case", "SECRET_ACCESS_KEY"},
      {"header case", "Secret-Access-Key"},  {"kebab case", "security-token"},
      {"camel case", "secretAccessKey"},     {"Pascal case", "AccessKeyId"},
      {"upper case joined", "SECURITYTOKEN"}, {"mixed joints", "access-key_ID"},
      {"lower case joined", "accesskeyid"},
  };
  const struct {
    const char* what;
    std::string text;    // "{K}" stands for the key
    std::string masked;
  } forms[] = {
      {"a mount option", "rw,{K}=QQ/Q+QQ,ro", "rw,{K}=***,ro"},
      {"a JSON member", R"({"{K}":"QQ\"QQ","n":1})", R"({"{K}":"***","n":1})"},
      {"a flag and its value after a blank", "keeper --{K} QQ/Q+QQ --ro", "keeper --{K} *** --ro"},
      {"a one-dash flag and its value in quotes", "keeper -{K} \"QQ QQ\" -o ro", "keeper -{K} \"***\" -o ro"},
      {"a hash arrow", "{ :{K} => \"QQ QQ\", 'n' => 1 }", "{ :{K} => \"***\", 'n' => 1 }"},
      {"a URL-encoded \"=\"", "GET /a?x=1&{K}%3DQQ%2FQ%2BQQ%26y%3D2", "GET /a?x=1&{K}%3D***%26y%3D2"},
      {"a header line", "{K}: QQ/QQ\r\nHost: h", "{K}: ***\r\nHost: h"},
      {"an XML element", "<Error><{K}>QQ QQ</{K}><Code>x</Code></Error>", "<Error><{K}>***</{K}><Code>x</Code></Error>"},
  };
  for (const auto& spelling : spellings) {
    for (const auto& form : forms) {
      SCOPED_TRACE(std::string(form.what) + ", " + spelling.what);
      ExpectMaskedWholeAtEveryCut(WithKey(form.text, spelling.key), WithKey(form.masked, spelling.key));
    }
  }
}

// Variants of the forms above: flags inside longer names, lists and JSON
// strings, arrows and encodings of every kind, headers in JSON, XML with
// attributes, prefixes and escapes.
TEST(MaskForLogTest, VariantsOfTheFormsAreMaskedWhole) {
  const struct {
    const char* what;
    std::string text;
    std::string masked;
  } variants[] = {
      {"a flag whose name holds more before the key", "keeper --aws-secret-access-key QQQQ --ro",
       "keeper --aws-secret-access-key *** --ro"},
      {"a flag at the start, a tab after it", "-security_token\tQQQQ", "-security_token\t***"},
      {"a flag and blanks before \"=\"", "--access_key_id = QQQQ x", "--access_key_id = *** x"},
      {"a flag and its value as items of a JSON list", R"(["keeper","--secret_access_key", "QQ QQ","--ro"])",
       R"(["keeper","--secret_access_key", "***","--ro"])"},
      {"a flag and its value as items of a list in a JSON string",
       R"({"argv":"[\"--securityToken\",\"QQQQ\"]"})", R"({"argv":"[\"--securityToken\",\"***\"]"})"},
      {"a flag and its value in single-quoted items", "['-accessKeyId', 'QQQQ']", "['-accessKeyId', '***']"},
      {"a flag in a JSON string", R"({"cmd":"keeper --secret_access_key QQQQ --ro"})",
       R"({"cmd":"keeper --secret_access_key *** --ro"})"},
      {"a flag after an escaped line break", R"({"log":"start\n--secret_access_key QQQQ\nnext"})",
       R"({"log":"start\n--secret_access_key ***\nnext"})"},
      {"a flag after a line break escaped as unicode", R"({"log":"start\u000a-secret_access_key QQ\u0020x"})",
       R"({"log":"start\u000a-secret_access_key ***\u0020x"})"},
      {"an arrow without blanks", "security_token=>QQQQ,n=>1", "security_token=>***,n=>1"},
      {"an arrow after a single-quoted key", "'security_token' => 'QQ QQ'", "'security_token' => '***'"},
      {"an arrow after a double-quoted key", R"("accessKeyId" => "QQQQ";)", R"("accessKeyId" => "***";)"},
      // As after "=": quotes escaped in a JSON string are masked with the value.
      {"an arrow in a JSON string", R"({"conf":"{:secret_access_key => \"QQ QQ\"}"})",
       R"({"conf":"{:secret_access_key => ***"})"},
      {"a URL-encoded \"=\" in lower case", "x%26secret_access_key%3dQQ%2bQQ%2cy", "x%26secret_access_key%3d***%2cy"},
      {"a URL encoded twice", "a%3Fsecret_access_key%253DQQ%252FQQ%2526b%253D1", "a%3Fsecret_access_key%253D***%2526b%253D1"},
      {"URL-encoded quotes around the value", "u?q=x%26SecurityToken%3D%22QQ%20QQ%22%26z",
       "u?q=x%26SecurityToken%3D%22***%22%26z"},
      {"a URL-encoded value ending the text", "accessKeyId%3DQQQQ", "accessKeyId%3D***"},
      {"a header with more before the key", "X-Amz-Security-Token: QQQQ\nHost: h", "X-Amz-Security-Token: ***\nHost: h"},
      {"a header in a JSON map", R"({"headers":{"Secret-Access-Key":"QQQQ","Host":"h"}})",
       R"({"headers":{"Secret-Access-Key":"***","Host":"h"}})"},
      {"an XML element with attributes", R"(<SecretAccessKey xmlns="urn:x" a='1'>QQ QQ</SecretAccessKey>)",
       R"(<SecretAccessKey xmlns="urn:x" a='1'>***</SecretAccessKey>)"},
      {"an XML element with a namespace prefix", "<s3:SessionToken/><s3:SecurityToken>QQQQ</s3:SecurityToken>",
       "<s3:SessionToken/><s3:SecurityToken>***</s3:SecurityToken>"},
      {"an XML element over lines", "<AccessKeyId>\n  QQ QQ\n</AccessKeyId>", "<AccessKeyId>***</AccessKeyId>"},
      {"an XML element in a JSON string", R"({"err":"<SecretAccessKey>QQ\"QQ</SecretAccessKey>"})",
       R"({"err":"<SecretAccessKey>***</SecretAccessKey>"})"},
      {"an XML element with JSON escapes for its angle brackets",
       R"({"err":"\u003cSecretAccessKey\u003eQQQQ\u003c/SecretAccessKey\u003e"})",
       R"({"err":"\u003cSecretAccessKey\u003e***\u003c/SecretAccessKey\u003e"})"},
      {"an XML element escaped in XML", "<Message>&lt;SecurityToken&gt;QQ&amp;QQ&lt;/SecurityToken&gt;</Message>",
       "<Message>&lt;SecurityToken&gt;***&lt;/SecurityToken&gt;</Message>"},
      {"an XML element with attributes in a JSON string",
       R"({"err":"<AccessKeyId a=\"1\">QQQQ</AccessKeyId>"})", R"({"err":"<AccessKeyId a=\"1\">***</AccessKeyId>"})"},
  };
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.what);
    ExpectMaskedWholeAtEveryCut(variant.text, variant.masked);
  }
}

// Text that reads differently once a value in it is masked: what shows
// masks to itself, whatever the number of turns the text takes, and a key
// that two readings start at different bytes shows neither value.
TEST(MaskForLogTest, MaskedTextMasksToItself) {
  // Each masked value lets an element's attributes read on to the next
  // "<SecurityToken", one more a pass.
  std::string turns = "<SecretAccessKey :x";
  std::vector<std::string> cases;
  for (int n = 1; n <= 20; ++n) {
    turns += R"(\ror>{"e":;Id>"}<SecurityToken a=)";
    cases.push_back(turns + R"("1">ab)");
  }
  // From the backslash "\a" reads as "a" and "\>" as ">" (an arrow); from
  // the letter the value is "\>".
  cases.push_back(R"(D:\access_key_id=\> QQQQ --next)");
  // Hiding the text from where the passes still changed it lets the
  // element's attributes close over that mask: all from its first mask on
  // is hidden.
  cases.push_back(R"(<SecretAccessKey :<\r>e">"<"> <\r>{">Q<\r>e">"< :x">Z Q\access_key_id=&< :x">Z Q\access_key_id=)");
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const std::string masked = MaskCredentials(text);
    EXPECT_EQ(MaskCredentials(masked), masked);
    EXPECT_EQ(MaskCredentialsReadingEveryByte(text), masked);
    EXPECT_EQ(masked.find('Q'), std::string::npos) << masked;
  }
  EXPECT_EQ(MaskCredentials(cases[15]), "<SecretAccessKey :***");
  EXPECT_EQ(MaskCredentials(cases[20]), R"(D:\access_key_id=*** --next)");
  EXPECT_EQ(MaskCredentials(cases[21]), "<SecretAccessKey :***");
}

// Text that only mentions a key, or names something longer than one, is
// left as it is.
TEST(MaskForLogTest, TextThatOnlyMentionsAKeyStays) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a key in a sentence", "the secret_access_key is missing; set the Security-Token first"},
      {"words spelled apart", "Secret access key: rotate it, access key id = x"},
      {"other keys", "keyboard monkey=1 key: value a_key => 'v' token=t api-key v"},
      {"longer names", "access_key_idx=1 secretAccessKeyFile: v accesskeyidentifier=x security_tokens: y"},
      {"a flag naming a file", "--secret_access_key_file /etc/keeper/cred --secret-access-key-file=/x"},
      {"a name that is no flag", "x-secret-access-key value my_secret_access_key value"},
      {"a dash apart from the key", "-- secret_access_key value - security_token value"},
      {"a flag with nothing after it", "keeper --access_key_id"},
      {"a flag and a list item after it", R"(["--access_key_id"] "v")"},
      {"a flag and a line break", "--access_key_id\nvalue"},
      {"a key in quotes before a name", R"({"access_key_id":null,"security_token":1})"},
      {"an encoded \"=\" without a key", "a%3Db&secret%3D1&access%5Fkey%5Fid%3Dx"},
      {"an XML element closed, or empty", "</SecretAccessKey> <SecretAccessKey/> <SecretAccessKeys>x</SecretAccessKeys>"},
      {"an XML element whose opening is cut short", "<SecretAccessKey a=\"1\" <b>x</b>"},
      {"the text of a log about keys", "mount: 3 keys checked (access, secret, token), none missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MaskCredentials(c.text), c.text);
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
      {"Secret-Access-Key", true},   {"secretAccessKey", true},   {"SECURITYTOKEN", true},
      {"access-key_id", true},       {"access__key_id", false},   {"secret_access_keys", false},
      {"-secret_access_key", false}, {"access_key-", false},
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
