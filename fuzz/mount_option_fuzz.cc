// Mount-option editing and the log masking of credentials: setting an option
// leaves every other option as it was and the new one in place, and once a
// credential is set, the masked option list never shows it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_mask.h"
#include "common/mount_option.h"
#include "fuzz_support.h"
#include "proto/base.h"

using mirafs::fuzzing::Require;

namespace {

constexpr std::string_view kCredentialKeys[] = {"access_key_id", "secret_access_key", "security_token"};
// A credential value no input is allowed to hold (so it can be searched for).
constexpr std::string_view kSecret = "Zq7SECRETvalue0x5EED";

std::vector<std::string> Items(const std::string& opts) {
  std::vector<std::string> items;
  size_t begin = 0;
  for (;;) {
    const size_t end = opts.find(',', begin);
    items.push_back(opts.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) return items;
    begin = end + 1;
  }
}

bool HasKey(const std::string& item, const std::string& key) {
  return item.compare(0, key.size(), key) == 0 && (item.size() == key.size() || item[key.size()] == '=');
}

bool IsKey(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    if (!(std::isalnum(c) || c == '_')) return false;
  }
  return true;
}

// Skips blanks: spaces and tabs, and with `escaped` also a tab as the log
// escapes it ("\\t") and a blank escaped in a JSON string ("\\ ", which the
// log shows as it stands); only where a literal backslash cannot stand,
// right after the "=" of a masked value, since a backslash ends a value.
size_t SkipBlanks(const std::string& text, size_t at, bool escaped) {
  for (;;) {
    if (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
      ++at;
    } else if (escaped && (text.compare(at, 2, "\\t") == 0 || text.compare(at, 2, "\\ ") == 0)) {
      at += 2;
    } else {
      return at;
    }
  }
}

// Every credential key (in any case) followed by "=" or "=>" (blanks around
// it allowed) in masked text is followed by "***" (after the value's opening
// quote, if it had one) and then the end of the text or a character that
// ends a value.
void CheckMasked(const std::string& masked, const std::string& input) {
  std::string folded = masked;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view key : kCredentialKeys) {
    for (size_t at = folded.find(key); at != std::string::npos; at = folded.find(key, at + 1)) {
      // An "A" that is the last hex digit of an escape ("\\x1A") starts no key.
      if (at >= 3 && folded.compare(at - 3, 2, "\\x") == 0) continue;
      size_t value = SkipBlanks(folded, at + key.size(), false);
      if (value == folded.size() || folded[value] != '=') continue;
      ++value;
      if (value < folded.size() && folded[value] == '>') ++value;  // "key => value"
      value = SkipBlanks(folded, value, true);
      // A value's opening quote stays (plain, or escaped once or twice).
      size_t quote = value;
      while (quote < masked.size() && masked[quote] == '\\') ++quote;
      if (quote < masked.size() && (masked[quote] == '"' || masked[quote] == '\'')) value = quote + 1;
      Require(masked.compare(value, 3, "***") == 0, "a credential value is masked", input + "\n" + masked);
      const size_t after = value + 3;
      Require(after == masked.size() || std::string_view(",\"'\\& ").find(masked[after]) != std::string_view::npos,
              "nothing of a credential value follows its mask", input + "\n" + masked);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t choice = in.ConsumeIntegral<uint8_t>();
  const std::string opts = in.ConsumeRandomLengthString(1024);
  std::string key;
  std::string value;
  const bool credential = choice % 4 != 3;
  if (credential) {
    key = std::string(kCredentialKeys[choice % 4]);
    value = std::string(kSecret);
  } else {
    key = in.ConsumeRandomLengthString(64);
    value = in.ConsumeRandomLengthString(64);
  }
  const std::string rest = in.ConsumeRemainingBytesAsString();
  if (opts.find(kSecret) != std::string::npos || rest.find(kSecret) != std::string::npos) return 0;

  // Masking alone, over any text.
  CheckMasked(mirafs::common::MaskForLog(rest), rest);

  mirafs::proto::MountInfo info;
  info.set_opts(opts);
  mirafs::common::UpdateProtoMountOpts(info, key, value);
  const std::string& edited = info.opts();
  if (!IsKey(key)) {
    Require(edited == opts, "an invalid key changes nothing", key);
    return 0;
  }
  const std::string wanted = value.empty() ? key : key + "=" + value;
  if (opts.empty()) {
    Require(edited == wanted, "an empty list gets the option alone", edited);
  } else if (value.find(',') == std::string::npos) {
    // With a value free of commas, items map one to one.
    const std::vector<std::string> before = Items(opts);
    const std::vector<std::string> after = Items(edited);
    size_t last = before.size();
    for (size_t i = 0; i < before.size(); ++i) {
      if (HasKey(before[i], key)) last = i;
    }
    if (last == before.size()) {
      // Appended after one "," (none added when the list ends with one).
      const size_t kept = before.back().empty() ? before.size() - 1 : before.size();
      Require(after.size() == kept + 1 && after.back() == wanted, "a new option is appended", edited);
      for (size_t i = 0; i < kept; ++i) Require(after[i] == before[i], "other options are kept", edited);
    } else {
      Require(after.size() == before.size(), "a replacement keeps the item count", edited);
      for (size_t i = 0; i < before.size(); ++i) {
        Require(after[i] == (i == last ? wanted : before[i]), "only the last option with the key changes", edited);
      }
    }
  }
  if (credential) {
    const std::string masked = mirafs::common::MaskForLog(edited);
    Require(masked.find(kSecret) == std::string::npos, "a credential set in the options never shows masked",
            masked);
    CheckMasked(masked, edited);
  }
  return 0;
}
