// libFuzzer target for the command line: the input is split at NUL bytes
// into arguments and parsed; pad entries and numbers must never read or
// write outside their texts and tables.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"SarvoRecomp"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(current);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  RunOptions options{};
  std::FILE* saved = stderr;
  std::FILE* saved_out = stdout;  // --help prints there
  stderr = std::fopen("/dev/null", "w");
  stdout = std::fopen("/dev/null", "w");
  parse_command_line(static_cast<int>(args.size()), argv.data(), &options);
  std::fclose(stderr);
  std::fclose(stdout);
  stderr = saved;
  stdout = saved_out;
  for (uint64_t frame : {0ull, 1ull, 100ull, ~0ull}) (void)pad_script_mask(frame);
  return 0;
}
