/*
 * Builds the message of a failed system call and wraps it, with the error number, in an exception
 * object.
 */
#include "shared/foundation/system_error.h"

#include <string.h>

#include <cerrno>

namespace corvel {

std::string describeSystemCall(std::string_view call, std::string_view subject, int errorNumber) {
  std::string text(call);
  if (!subject.empty()) {
    text += ' ';
    text += subject;
  }
  text += ": ";
  char buffer[256];
  text += ::strerror_r(errorNumber, buffer, sizeof buffer);  // the GNU form: thread-safe
  return text;
}

SystemError::SystemError(std::string_view call, std::string_view subject, int errorNumber)
    : CorvelError(describeSystemCall(call, subject, errorNumber)), errorNumber_(errorNumber) {}

SystemError SystemError::fromErrno(std::string_view call, std::string_view subject) {
  // errno is copied before the message is built, because allocating the text and calling
  // strerror_r may both change it.
  const int saved = errno;
  return SystemError(call, subject, saved);
}

}  // namespace corvel
