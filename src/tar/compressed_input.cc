/*
 * Builds a one-line hint whose shell command can be pasted as it stands, whatever bytes the
 * archive's name holds.
 */
#include "tar/compressed_input.h"

namespace cairn {

namespace {

// `path` as one word of a POSIX shell command line, and not an option.
std::string shellWord(std::string_view path) {
  // `-a.gz` becomes `./-a.gz`, the same file.
  std::string word = path.starts_with('-') ? "./" : "";
  word += path;
  // An empty word is not plain, so it comes out as `''` rather than vanishing.
  bool plain = !word.empty() && word.find_first_not_of(
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                    "0123456789_./+,:=@%-") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: `a'b` gives `'a'\''b'`.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace

std::string compressedInputText(const Compression& c, std::string_view archive) {
  bool stdinInput = archive == "-";
  std::string s(stdinInput ? std::string_view("standard input") : archive);
  s.append(": ").append(c.name).append("-compressed; decompress first: ").append(c.decompressor);
  if (!stdinInput) s.append(" ").append(shellWord(archive));
  s.append(" | cairn -xf -");
  return s;
}

}  // namespace cairn
