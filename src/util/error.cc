/*
 * Words failed system calls: both sysError forms end their text with errnoReason's and keep the
 * number in the Error.
 */
#include "util/error.h"

#include <string.h>

namespace cairn {

std::string errnoReason(int errnum) {
  const char* desc = strerrordesc_np(errnum);
  // Null for a number the C library does not know.
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string reason(desc);
  for (char& c : reason) {
    // ASCII letters only: "No such file or directory" becomes "no such file or directory".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return reason;
}

Error sysError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ");
  text += errnoReason(errnum);
  return Error(std::move(text), errnum);
}

Error sysError(std::string_view op, int errnum) {
  std::string text(op);
  text += ": ";
  text += errnoReason(errnum);
  return Error(std::move(text), errnum);
}

}  // namespace cairn
