#pragma once
#include <cstdio>
#include <string>

namespace velna::cli {

// Runs one command and prints its reply; the exit status of the process.
int run_once(const std::string& root, const std::string& name, const std::string& args_json);
// Opens the project at `root` when it is not empty (its error on standard
// error and exit status 1 when it cannot), then runs requests line by line
// until the end of input; the exit status.
int run_script(const std::string& root, std::FILE* in, std::FILE* out);

}  // namespace velna::cli
