// A small JSON reader for the generator's test inputs (objects, arrays,
// numbers, strings, true, false, null).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  double number = 0;
  bool boolean = false;
  std::string string;
  std::vector<JsonValue> array;
  std::map<std::string, JsonValue> object;

  const JsonValue* get(const std::string& key) const;
  // Number of a member, or fallback when it is absent or not a number.
  long long int_of(const std::string& key, long long fallback = 0) const;
};

// Parses text; returns false and sets *error on malformed input.
bool json_parse(const std::string& text, JsonValue* out, std::string* error);
// Reads and parses a file.
bool json_parse_file(const std::string& path, JsonValue* out, std::string* error);
