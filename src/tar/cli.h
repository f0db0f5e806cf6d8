// Command line: `-cf ARCHIVE DIR` or `-xf ARCHIVE`.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace cairn {

struct Command {
  enum class Op { kCreate, kExtract };
  Op op = Op::kCreate;
  std::string archive;
  std::string source;  // kCreate only
};

// Checks the arguments after the program path, in the fixed order, and
// returns the command or the message of the first check that fails. An
// argument past the ones the operation takes fails last, named.
Result<Command> parseCommand(std::span<const std::string_view> args);

// The whole run: parse, dispatch, exit status 0; on a failure, its one
// diagnostic line and exit status 1.
int runMain(int argc, char** argv);

}  // namespace cairn
