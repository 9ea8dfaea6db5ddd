#include "common/mount_option.h"

#include <cstddef>

#include <glog/logging.h>

#include "common/string_util.h"

namespace mirafs {
namespace common {

namespace {

bool IsOptionKey(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Whether the item list[begin, end) (one option between commas) carries `key`:
// the key alone, or the key followed by "=" and any value.
bool OptionHasKey(const std::string& list, size_t begin, size_t end, const std::string& key) {
  const size_t len = end - begin;
  if (len < key.size() || list.compare(begin, key.size(), key) != 0) return false;
  return len == key.size() || list[begin + key.size()] == '=';
}

}  // namespace

void UpdateProtoMountOpts(mirafs::proto::MountInfo& mount_info, const std::string& opt_key,
                          const std::string& opt_value) {
  if (opt_key.empty()) return;
  if (!IsOptionKey(opt_key)) {
    LOG(ERROR) << "UpdateProtoMountOpts opt_key format is invalid: " << EscapeForLog(opt_key);
    return;
  }
  const std::string new_opt = opt_value.empty() ? opt_key : opt_key + "=" + opt_value;
  std::string opts = mount_info.opts();
  if (opts.empty()) {
    mount_info.set_opts(new_opt);
    return;
  }

  // Find the last option carrying the key. Values cannot hold a comma, so each
  // item between commas is one option.
  size_t found_begin = std::string::npos;
  size_t found_end = std::string::npos;
  size_t begin = 0;
  while (begin <= opts.size()) {
    size_t end = opts.find(',', begin);
    if (end == std::string::npos) end = opts.size();
    if (OptionHasKey(opts, begin, end, opt_key)) {
      found_begin = begin;
      found_end = end;
    }
    begin = end + 1;
  }

  if (found_begin == std::string::npos) {
    if (opts.back() != ',') opts.push_back(',');
    opts += new_opt;
  } else {
    opts.replace(found_begin, found_end - found_begin, new_opt);
  }
  mount_info.set_opts(opts);
}

}  // namespace common
}  // namespace mirafs
