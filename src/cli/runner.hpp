#pragma once
#include <cstdio>
#include <string>

namespace velna::cli {

// Runs one command and prints its reply; the exit status of the process.
int run_once(const std::string& root, const std::string& name, const std::string& args_json);
// Runs requests line by line until the end of input; the exit status.
int run_script(std::FILE* in, std::FILE* out);

}  // namespace velna::cli
