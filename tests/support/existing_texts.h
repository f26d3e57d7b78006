// What a text output may meet at its path, for the tests of its writer: its
// own earlier output (whole, or cut short as a crash or a full disk leaves
// it) and an empty file, which it replaces; the user's text, alone or after
// lines of its own, and the files of `others` (text of another kind), which
// it leaves as they are.
#pragma once

#include <string>
#include <vector>

struct ExistingText {
  std::string bytes;
  bool replaced;
};

inline std::vector<ExistingText> existing_texts(const std::string& own, size_t cut,
                                                const std::vector<std::string>& others) {
  const std::string plumber = "I will call the plumber on Monday.\n";
  std::vector<ExistingText> cases = {
      {own, true}, {own.substr(0, own.size() - cut), true}, {"", true}, {plumber, false}, {own + plumber, false}};
  for (const std::string& other : others) cases.push_back({other, false});
  return cases;
}
