/*
 * Splits mount-table lines into string_view fields without copying them, then reads the device
 * name, subtype and option items out of those fields. Every returned view points into the caller's
 * line, so that line must outlive the views.
 */
#include "mountwarden/mount_table.h"

#include <cctype>

namespace mirafs {
namespace mountwarden {

namespace {

// The cast to unsigned char keeps isspace defined for bytes above 127.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The next white-space separated field from `*pos`; empty at the end.
std::string_view NextField(std::string_view line, size_t* pos) {
  while (*pos < line.size() && IsBlank(line[*pos])) ++*pos;
  const size_t start = *pos;
  while (*pos < line.size() && !IsBlank(line[*pos])) ++*pos;
  return line.substr(start, *pos - start);
}

}  // namespace

bool SplitMountLine(std::string_view line, MountFields* out) {
  size_t pos = 0;
  out->source = NextField(line, &pos);
  out->target = NextField(line, &pos);
  out->type = NextField(line, &pos);
  out->options = NextField(line, &pos);
  // Only the options field is checked: fields are taken in order, so a non-empty fourth field
  // means the three before it are non-empty too.
  return !out->options.empty();
}

std::string_view MountDeviceName(const MountFields& mount) {
  static constexpr std::string_view kKey = "devname=";
  const size_t at = mount.options.find(kKey);
  if (at == std::string_view::npos) return mount.source;
  const std::string_view rest = mount.options.substr(at + kKey.size());
  // For example, "rw,devname=vd0,ro" gives "vd0"; when no comma follows, find returns npos and
  // substr keeps the rest of the options.
  return rest.substr(0, rest.find(','));
}

std::string_view MountSubtype(const MountFields& mount) {
  const size_t dot = mount.type.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : mount.type.substr(dot + 1);
}

bool MountOptionsHoldItem(std::string_view options, std::string_view item) {
  size_t start = 0;
  // start may reach size, so an empty trailing item is compared: "a," holds "", but "a" does not.
  while (start <= options.size()) {
    size_t comma = options.find(',', start);
    if (comma == std::string_view::npos) comma = options.size();
    if (options.substr(start, comma - start) == item) return true;
    start = comma + 1;
  }
  return false;
}

}  // namespace mountwarden
}  // namespace mirafs
