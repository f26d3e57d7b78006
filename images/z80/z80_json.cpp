// A small JSON reader for the generator's test inputs.
#include "images/z80/z80_json.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

// Parses JSON text into a tree of JsonValue nodes and looks up object members in it.
// json_parse_file reads a file into memory and hands it to json_parse, which runs a
// recursive-descent Parser over the text. The parser's methods share one position, p_, and report
// failure by returning false after storing a reason, which parse turns into a message with an
// offset. Lookups return null or a fallback instead of failing.
const JsonValue* JsonValue::get(const std::string& key) const {
  if (kind != kObject) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

long long JsonValue::int_of(const std::string& key, long long fallback) const {
  const JsonValue* v = get(key);
  // A missing member and one of another kind both give the fallback, so the string "5" does too.
  // Fractions are cut toward zero: 3.9 gives 3.
  return v && v->kind == kNumber ? (long long)v->number : fallback;
}

namespace {

class Parser {
 public:
  explicit Parser(const std::string& t) : t_(t) {}
  bool parse(JsonValue* out, std::string* error) {
    bool ok = value(out, 0);
    skip_ws();
    // One value must fill the whole text; only whitespace may follow it.
    if (ok && p_ != t_.size()) ok = fail("trailing characters");
    // error may be null. The offset is where reading stopped, which for a bad literal is its first
    // character.
    if (!ok && error) *error = error_ + " at offset " + std::to_string(p_);
    return ok;
  }

 private:
  // Held by reference, so the text must outlive the parser.
  const std::string& t_;
  size_t p_ = 0;
  std::string error_;

  bool fail(const char* why) {
    error_ = why;
    return false;
  }
  void skip_ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '\t')) ++p_;
  }
  bool literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    // compare clips the range at the end of the text, so a cut-off word such as "tru" mismatches
    // without reading past it.
    if (t_.compare(p_, n, word) != 0) return fail("unknown literal");
    p_ += n;
    return true;
  }
  bool string(std::string* out) {
    // The caller has already seen the quote at p_.
    ++p_;  // opening quote
    while (p_ < t_.size() && t_[p_] != '"') {
      char c = t_[p_++];
      if (c == '\\') {
        if (p_ >= t_.size()) return fail("unterminated escape");
        char e = t_[p_++];
        switch (e) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case 'r': c = '\r'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'u':
            if (p_ + 4 > t_.size()) return fail("short unicode escape");
            c = (char)std::strtol(t_.substr(p_, 4).c_str(), nullptr, 16);
            p_ += 4;
            break;
          // Covers the quote, backslash and slash escapes, which stand for themselves; unknown
          // escapes also drop the backslash.
          default: c = e; break;
        }
      }
      out->push_back(c);
    }
    if (p_ >= t_.size()) return fail("unterminated string");
    ++p_;
    return true;
  }
  bool value(JsonValue* out, int depth) {
    // Bounds the recursion so deep nesting cannot exhaust the stack. The root is depth 0, so a
    // value inside 64 containers still parses and one level more fails.
    if (depth > 64) return fail("nested too deeply");
    skip_ws();
    if (p_ >= t_.size()) return fail("unexpected end");
    char c = t_[p_];
    if (c == '{') {
      out->kind = JsonValue::kObject;
      ++p_;
      skip_ws();
      // The empty object is handled here because the loop demands a key each time round; that is
      // also why a trailing comma is rejected.
      if (p_ < t_.size() && t_[p_] == '}') {
        ++p_;
        return true;
      }
      for (;;) {
        skip_ws();
        if (p_ >= t_.size() || t_[p_] != '"') return fail("expected a key");
        std::string key;
        if (!string(&key)) return false;
        skip_ws();
        if (p_ >= t_.size() || t_[p_] != ':') return fail("expected ':'");
        ++p_;
        JsonValue v;
        if (!value(&v, depth + 1)) return false;
        // A repeated key replaces the earlier value.
        out->object[key] = std::move(v);
        skip_ws();
        if (p_ < t_.size() && t_[p_] == ',') {
          ++p_;
          continue;
        }
        if (p_ < t_.size() && t_[p_] == '}') {
          ++p_;
          return true;
        }
        return fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      out->kind = JsonValue::kArray;
      ++p_;
      skip_ws();
      if (p_ < t_.size() && t_[p_] == ']') {
        ++p_;
        return true;
      }
      for (;;) {
        JsonValue v;
        // After a trailing comma, value meets the bracket and fails with "unexpected character".
        if (!value(&v, depth + 1)) return false;
        out->array.push_back(std::move(v));
        skip_ws();
        if (p_ < t_.size() && t_[p_] == ',') {
          ++p_;
          continue;
        }
        if (p_ < t_.size() && t_[p_] == ']') {
          ++p_;
          return true;
        }
        return fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      out->kind = JsonValue::kString;
      return string(&out->string);
    }
    if (c == 't') {
      out->kind = JsonValue::kBool;
      out->boolean = true;
      return literal("true");
    }
    if (c == 'f') {
      out->kind = JsonValue::kBool;
      // boolean keeps its default of false, since out is a fresh value at every call.
      return literal("false");
    }
    if (c == 'n') {
      out->kind = JsonValue::kNull;
      return literal("null");
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const char* start = t_.c_str() + p_;
      char* end = nullptr;
      out->kind = JsonValue::kNumber;
      // strtod finds the end of the number itself, and p_ then advances by the length it consumed.
      out->number = std::strtod(start, &end);
      if (end == start) return fail("bad number");
      p_ += (size_t)(end - start);
      return true;
    }
    return fail("unexpected character");
  }
};

}  // namespace

bool json_parse(const std::string& text, JsonValue* out, std::string* error) {
  *out = JsonValue{};
  // out was reset above, so nothing from an earlier parse remains; after a failure it may hold a
  // partly built tree.
  Parser p(text);
  return p.parse(out, error);
}

bool json_parse_file(const std::string& path, JsonValue* out, std::string* error) {
  // Binary mode keeps the bytes unchanged, so error offsets match positions in the file.
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  // An empty file reaches the parser as empty text and fails with "unexpected end at offset 0".
  return json_parse(ss.str(), out, error);
}
