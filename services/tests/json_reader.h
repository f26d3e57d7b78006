// A small strict JSON reader for tests (RFC 8259): objects keep their member
// order, numbers keep their text, and anything malformed (a trailing comma,
// a leading zero, an unescaped control character, text after the value)
// makes parsing fail.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

// Turns JSON text into a tree of values that tests can query in one chained expression. The parser
// walks the text with a single cursor, and each parsing step leaves that cursor just past what it
// consumed, so the caller checks the next delimiter itself. A failure at any depth returns false
// all the way up and may leave the output partly filled. Lookups that find nothing yield a shared
// Null value, so a chain over absent members ends in empty text and zero instead of a crash.
struct JsonValue {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool boolean = false;
  std::string text;  // a number's text or a string's value
  std::vector<JsonValue> items;
  // Parallel to values: keys[i] names values[i], so both must grow together.
  std::vector<std::string> keys;  // an object's member names, in order
  std::vector<JsonValue> values;  // and their values

  // Member by key (nullptr when absent or not an object).
  const JsonValue* find(const std::string& key) const {
    // A linear scan from the front, so with duplicate names the first one wins.
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return &values[i];
    return nullptr;
  }
  const JsonValue& operator[](const std::string& key) const {
    // One static Null serves every miss, so the returned reference stays valid and can be indexed
    // again.
    static const JsonValue missing;
    const JsonValue* v = find(key);
    return v ? *v : missing;
  }
  const JsonValue& operator[](size_t i) const {
    static const JsonValue missing;
    return i < items.size() ? items[i] : missing;
  }
  // Conversion stops at the first character that is not a digit, so "1.5" gives 1; empty text
  // gives 0, and a value too large saturates at the type's maximum.
  uint64_t u64() const { return std::strtoull(text.c_str(), nullptr, 10); }
  int64_t i64() const { return std::strtoll(text.c_str(), nullptr, 10); }
  uint64_t hex() const { return std::strtoull(text.c_str(), nullptr, 16); }
};

class JsonReader {
 public:
  // Parses exactly one value (blanks around it allowed); false on any error.
  static bool parse(const std::string& text, JsonValue* out) {
    JsonReader r(text);
    r.blanks();
    // Parsing appends to the output's vectors, so the caller should pass a fresh JsonValue.
    if (!r.value(out, 0)) return false;
    r.blanks();
    return r.pos_ == text.size();
  }

 private:
  explicit JsonReader(const std::string& text) : s_(text) {}

  bool value(JsonValue* v, int depth) {
    // The outermost value has depth 0, so 65 nested arrays parse and a value inside the innermost
    // one fails. The bound keeps the recursion from exhausting the stack.
    if (depth > 64 || pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v->kind = JsonValue::String;
      return string(&v->text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    for (const auto& [word, kind, flag] : {std::tuple<const char*, JsonValue::Kind, bool>{"true", JsonValue::Bool, true},
                                           {"false", JsonValue::Bool, false},
                                           {"null", JsonValue::Null, false}}) {
      const std::string w = word;
      // Only the prefix is compared: "truex" matches here, and the leftover "x" then fails in the
      // caller.
      if (s_.compare(pos_, w.size(), w) == 0) {
        pos_ += w.size();
        v->kind = kind;
        v->boolean = flag;
        return true;
      }
    }
    return false;
  }

  bool object(JsonValue* v, int depth) {
    v->kind = JsonValue::Object;
    ++pos_;
    blanks();
    // The empty object is accepted only here, before the loop; after a comma the loop insists on a
    // key, which is what rejects {"a":1,}.
    if (peek('}')) return ++pos_, true;
    for (;;) {
      blanks();
      std::string key;
      if (!peek('"') || !string(&key)) return false;
      blanks();
      if (!peek(':')) return false;
      ++pos_;
      blanks();
      // Parsed into a local and stored only on success, so keys and values keep equal lengths even
      // on failure.
      JsonValue member;
      if (!value(&member, depth + 1)) return false;
      v->keys.push_back(std::move(key));
      v->values.push_back(std::move(member));
      blanks();
      if (peek('}')) return ++pos_, true;
      if (!peek(',')) return false;
      ++pos_;
    }
  }

  bool array(JsonValue* v, int depth) {
    v->kind = JsonValue::Array;
    ++pos_;
    blanks();
    if (peek(']')) return ++pos_, true;
    for (;;) {
      blanks();
      JsonValue item;
      if (!value(&item, depth + 1)) return false;
      v->items.push_back(std::move(item));
      blanks();
      if (peek(']')) return ++pos_, true;
      if (!peek(',')) return false;
      ++pos_;
    }
  }

  bool string(std::string* out) {
    ++pos_;
    while (pos_ < s_.size()) {
      // Unsigned, because a signed char would make UTF-8 bytes negative and the control character
      // test below would refuse them.
      const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      // The two strings are matched by position: 'n' is at index 5 of the first, and index 5 of
      // the second is a line feed.
      const std::string simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
      const size_t k = simple.find(e);
      if (k != std::string::npos) {
        out->push_back(meaning[k]);
      } else if (e == 'u') {
        if (pos_ + 4 > s_.size()) return false;
        // Checked by hand because strtoul would also accept blanks, a sign or fewer digits.
        for (int i = 0; i < 4; ++i)
          if (!std::isxdigit(static_cast<unsigned char>(s_[pos_ + i]))) return false;
        const unsigned code = static_cast<unsigned>(std::strtoul(s_.substr(pos_, 4).c_str(), nullptr, 16));
        pos_ += 4;
        out->push_back(code < 0x80 ? static_cast<char>(code) : '?');
      } else {
        return false;
      }
    }
    return false;
  }

  bool number(JsonValue* v) {
    const size_t start = pos_;
    if (peek('-')) ++pos_;
    // A leading zero stands alone: for "01" the number ends after the 0, and the caller fails on
    // the 1.
    if (peek('0')) {
      ++pos_;
    } else {
      if (!digits()) return false;
    }
    if (peek('.')) {
      ++pos_;
      if (!digits()) return false;
    }
    if (peek('e') || peek('E')) {
      ++pos_;
      if (peek('+') || peek('-')) ++pos_;
      if (!digits()) return false;
    }
    v->kind = JsonValue::Number;
    v->text = s_.substr(start, pos_ - start);
    return true;
  }

  bool digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  void blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // A reference, not a copy: the text must outlive the reader, which holds because the reader
  // lives only within parse.
  const std::string& s_;
  size_t pos_ = 0;
};
