#include "tar/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace cairn {
namespace {

std::string shown(const std::vector<std::string_view>& args) {
  std::string s;
  for (std::string_view a : args) s += "\"" + std::string(a) + "\" ";
  return s;
}

TEST(ParseCommand, RejectedInCheckOrder) {
  const std::string missing = "Missing arguments";
  const std::string emptyFlag =
      "tar flag cannot be empty. Please use -cf for creation or -xf for extraction";
  const std::string emptyArchive = "Destination filename cannot be empty";
  const std::string emptySource = "Source directory cannot be empty";
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  const Case cases[] = {
      // Fewer than two arguments, whatever they are.
      {{}, missing},
      {{"-cf"}, missing},
      {{"-xf"}, missing},
      {{"-bogus"}, missing},
      {{""}, missing},
      // An empty flag still counts as an argument.
      {{"", "a.tar"}, emptyFlag},
      {{"", ""}, emptyFlag},
      {{"", "a.tar", "dir"}, emptyFlag},
      // Anything but the two exact flags, written back verbatim; the format
      // ends the line itself.
      {{"-x", "a.tar"}, "-x is not a valid tar flag\n"},
      {{"-c", "a.tar", "dir"}, "-c is not a valid tar flag\n"},
      {{"-f", "a.tar"}, "-f is not a valid tar flag\n"},
      {{"cf", "a.tar", "dir"}, "cf is not a valid tar flag\n"},
      {{"-fc", "a.tar", "dir"}, "-fc is not a valid tar flag\n"},
      {{"-CF", "a.tar", "dir"}, "-CF is not a valid tar flag\n"},
      {{"-XF", "a.tar"}, "-XF is not a valid tar flag\n"},
      {{"--cf", "a.tar", "dir"}, "--cf is not a valid tar flag\n"},
      {{"-cvf", "a.tar", "dir"}, "-cvf is not a valid tar flag\n"},
      {{"-cf ", "a.tar", "dir"}, "-cf  is not a valid tar flag\n"},
      {{"-x", ""}, "-x is not a valid tar flag\n"},  // before the name check
      // Empty archive name, for both operations, before the source check.
      {{"-cf", "", "dir"}, emptyArchive},
      {{"-cf", ""}, emptyArchive},
      {{"-cf", "", ""}, emptyArchive},
      {{"-xf", ""}, emptyArchive},
      {{"-xf", "", "extra"}, emptyArchive},
      // Missing or empty source for creation.
      {{"-cf", "a.tar"}, emptySource},
      {{"-cf", "a.tar", ""}, emptySource},
      {{"-cf", "a.tar", "", "dir"}, emptySource},
      // An argument past the ones the operation takes, after every other
      // check; the first one is named, an empty one as "".
      {{"-cf", "a.tar", "d1", "d2"},
       "unexpected argument d2: -cf takes an archive and a directory"},
      {{"-cf", "a.tar", "dir", "extra", ""},
       "unexpected argument extra: -cf takes an archive and a directory"},
      {{"-cf", "a.tar", "dir", ""},
       "unexpected argument \"\": -cf takes an archive and a directory"},
      {{"-xf", "a.tar", "etc/passwd"}, "unexpected argument etc/passwd: -xf takes only an archive"},
      {{"-xf", "a.tar", "x", "y"}, "unexpected argument x: -xf takes only an archive"},
      {{"-xf", "-", "a.tar"}, "unexpected argument a.tar: -xf takes only an archive"},
      {{"-xf", "a.tar", ""}, "unexpected argument \"\": -xf takes only an archive"},
  };
  for (const Case& c : cases) {
    Result<Command> cmd = parseCommand(c.args);
    ASSERT_FALSE(cmd.has_value()) << shown(c.args);
    EXPECT_EQ(cmd.error().text(), c.message) << shown(c.args);
  }
}

TEST(ParseCommand, Accepted) {
  using Op = Command::Op;
  struct Case {
    std::vector<std::string_view> args;
    Op op;
    std::string archive;
    std::string source;
  };
  const Case cases[] = {
      {{"-cf", "a.tar", "dir"}, Op::kCreate, "a.tar", "dir"},
      {{"-cf", "/tmp/a.tar", "/srv/data"}, Op::kCreate, "/tmp/a.tar", "/srv/data"},
      // Arguments are passed on unchanged.
      {{"-cf", " a.tar ", "./d//"}, Op::kCreate, " a.tar ", "./d//"},
      // The name is the operation's to check, not the front end's.
      {{"-cf", "a.zip", "dir"}, Op::kCreate, "a.zip", "dir"},
      {{"-xf", "a.tar"}, Op::kExtract, "a.tar", ""},
      {{"-xf", "-"}, Op::kExtract, "-", ""},
  };
  for (const Case& c : cases) {
    Result<Command> cmd = parseCommand(c.args);
    ASSERT_TRUE(cmd.has_value()) << shown(c.args) << cmd.error().text();
    EXPECT_EQ(cmd->op, c.op) << shown(c.args);
    EXPECT_EQ(cmd->archive, c.archive) << shown(c.args);
    EXPECT_EQ(cmd->source, c.source) << shown(c.args);
  }
}

}  // namespace
}  // namespace cairn
