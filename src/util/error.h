// The one error type of cairn: success, or one line of text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace cairn {

// [[nodiscard]]: a failure dropped on the floor is a failure reported as
// success, so the compiler flags every call whose result goes unread.
class [[nodiscard]] Error {
 public:
  // Success. Cheap: no allocation.
  Error() = default;

  static Error fail(std::string text) { return Error(std::move(text), 0); }

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  // The text shown to the user; empty on success.
  const std::string& text() const { return text_; }
  // The errno of the system call that failed, for callers that decide by
  // it (ENOENT: make the parents first; EEXIST: the name is taken); 0 on
  // success and for failures of other kinds.
  int errnum() const { return errnum_; }

 private:
  friend Error sysError(std::string_view op, std::string_view path, int errnum);
  friend Error sysError(std::string_view op, int errnum);

  Error(std::string text, int errnum) : failed_(true), errnum_(errnum), text_(std::move(text)) {}

  bool failed_ = false;
  int errnum_ = 0;
  std::string text_;
};

// A value or the error that prevented it. A class rather than an alias of
// std::expected only so that it can be [[nodiscard]] too.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

inline std::unexpected<Error> failWith(Error e) { return std::unexpected<Error>(std::move(e)); }

// The errno `r` failed with (Error::errnum); 0 when it holds a value.
template <typename T>
int errnoOf(const Result<T>& r) {
  return r ? 0 : r.error().errnum();
}

// The operating system's description of errnum in lower case, or "errno N"
// when it has none.
std::string errnoReason(int errnum);

// "OP PATH: REASON", the text of every failed system call on a path; the
// error keeps errnum.
Error sysError(std::string_view op, std::string_view path, int errnum);

// "OP: REASON", for calls without a path (readdirent, getwd).
Error sysError(std::string_view op, int errnum);

}  // namespace cairn
