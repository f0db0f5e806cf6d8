#include "tar/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "tar/create.h"
#include "tar/extract.h"
#include "util/diag.h"

namespace cairn {

namespace {

// An operand past the ones the operation takes: a second directory or a
// member to pick would otherwise be dropped without a word.
Error unexpectedArgument(std::string_view arg, std::string_view takes) {
  std::string s = "unexpected argument ";
  s.append(arg.empty() ? std::string_view("\"\"") : arg).append(": ").append(takes);
  return Error::fail(std::move(s));
}

}  // namespace

Result<Command> parseCommand(std::span<const std::string_view> args) {
  if (args.size() < 2) return failWith(Error::fail("Missing arguments"));
  std::string_view flag = args[0];
  if (flag.empty()) {
    return failWith(
        Error::fail("tar flag cannot be empty. Please use -cf for creation or -xf for extraction"));
  }
  if (flag != "-cf" && flag != "-xf") {
    return failWith(Error::fail(std::string(flag) + " is not a valid tar flag\n"));
  }
  if (args[1].empty()) return failWith(Error::fail("Destination filename cannot be empty"));

  Command cmd;
  cmd.archive = std::string(args[1]);
  if (flag == "-xf") {
    if (args.size() > 2) return failWith(unexpectedArgument(args[2], "-xf takes only an archive"));
    cmd.op = Command::Op::kExtract;
    return cmd;
  }
  if (args.size() < 3 || args[2].empty()) {
    return failWith(Error::fail("Source directory cannot be empty"));
  }
  if (args.size() > 3) {
    return failWith(unexpectedArgument(args[3], "-cf takes an archive and a directory"));
  }
  cmd.op = Command::Op::kCreate;
  cmd.source = std::string(args[2]);
  return cmd;
}

namespace {

// A descriptor 0, 1 or 2 left closed by whoever started the process (cron,
// a daemon, `>&-`) would go to the first file it opens, and a diagnostic
// into that file. Each is opened on /dev/null, or, failing that, on a path
// descriptor that takes no bytes.
void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: fd itself, as those below it are open.
    int got = ::open("/dev/null", O_RDWR);
    if (got < 0) got = ::open("/", O_PATH);
    if (got >= 0 && got != fd) ::close(got);
  }
}

}  // namespace

int runMain(int argc, char** argv) {
  openStandardDescriptors();
  // A write past a file-size limit, or into a closed pipe, should fail with
  // its error and a diagnostic, not kill the process silently.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Result<Command> cmd = parseCommand(args);
  if (!cmd) fatal(cmd.error().text());
  // Only here is a failure printed and the process ended: everything below
  // returns it, whichever thread met it, once the work in flight is over.
  Error e =
      cmd->op == Command::Op::kCreate ? tarDir(cmd->archive, cmd->source) : untarDir(cmd->archive);
  if (e.failed()) fatal(e.text());
  return 0;
}

}  // namespace cairn
