// RapidJSON as the discovery library uses it. Every translation unit of the
// library includes RapidJSON through this header, so that a broken invariant
// inside RapidJSON throws instead of aborting the process: the library checks
// every member's type before use, and the throw is a second line of defence
// against answers of the agent that were not foreseen.
#pragma once

#include <stdexcept>

#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x)                                                   \
  do {                                                                        \
    if (!(x)) throw std::logic_error("unexpected JSON shape: " #x);           \
  } while (0)
#endif
#define RAPIDJSON_HAS_STDSTRING 1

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
