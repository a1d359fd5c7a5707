// The error of a failed system call: names the call, what it acted on and errno, as in
// "bind /run/user/1000/tavrin/x.sock: Address already in use".
#pragma once

#include <string>
#include <string_view>

#include "shared/foundation/error.h"

namespace corvel {

class SystemError : public CorvelError {
 public:
  SystemError(std::string_view call, std::string_view subject, int errorNumber);

  /// From the current errno; read it before anything else can change it.
  static SystemError fromErrno(std::string_view call, std::string_view subject);

  int errorNumber() const { return errorNumber_; }

 private:
  int errorNumber_;
};

/// "call subject: strerror" (or "call: strerror" without a subject), for logs and failure reasons.
std::string describeSystemCall(std::string_view call, std::string_view subject, int errorNumber);

}  // namespace corvel
