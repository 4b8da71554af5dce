// Running dz-search as a user does, for the tool's tests.
#pragma once

#include <string>
#include <vector>

#include "test_process.h"

namespace dz::test {

inline const std::string kSearchTool = DZ_SEARCH_TOOL;

// Standard output and standard error together.
inline CommandResult search_tool(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{kSearchTool};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions opts;
  opts.env = env;
  return run_command(argv, 60000ms, opts);
}

// Standard output only.
inline CommandResult search_tool_stdout(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", kSearchTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, 60000ms);
}

}  // namespace dz::test
