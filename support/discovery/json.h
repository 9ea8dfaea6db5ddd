// RapidJSON as the discovery library uses it. The library checks every
// member's type before use. RapidJSON's configuration (its assertion, the
// std::string members) is the one of the whole tree: its templates are shared
// with the rest of the executable, and a definition of our own here would give
// two versions of the same inline functions.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace kitbase {
namespace consul {

// Answers of the agent are parsed iteratively, so deep nesting cannot
// exhaust the stack.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

inline void ParseAnswer(rapidjson::Document& doc, const std::string& text) {
  doc.Parse<kParseFlags>(text.c_str(), text.size());
}

inline std::string WriteCompact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace consul
}  // namespace kitbase
