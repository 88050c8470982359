// What background tasks do with an exception that reaches their top: they turn
// it into a text, record it where their failures go, and carry on. An
// exception must never leave a thread (that would end the whole process).
#pragma once

#include <functional>
#include <string>

namespace util {

// The French description of the exception being handled; call it only inside a
// catch block. The exception's own message for a std::exception, "mémoire
// insuffisante" for a failed allocation, "exception inconnue" for anything else.
// Never throws: when even that text cannot be built, it is empty.
std::string current_exception_text() noexcept;

// Runs `body` and keeps whatever it throws from going further: the text is
// written on stderr behind `what`. For the top of a thread whose failures have
// no other place to be recorded.
void run_logging_failure(const char* what, const std::function<void()>& body) noexcept;

}  // namespace util
