/*
 * Turns an exception caught at the top of a thread into a text by rethrowing it inside the
 * handler, and prints it on stderr.
 */
#include "util/task_failure.hpp"

#include <cstdio>
#include <exception>
#include <new>

namespace util {

std::string current_exception_text() noexcept {
  // Building the returned string can itself throw; uncaught, that would end the process through
  // noexcept.
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      return "m\u00e9moire insuffisante";
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "exception inconnue";
    }
  } catch (...) {
    return std::string();
  }
}

void run_logging_failure(const char* what, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (...) {
    const std::string text = current_exception_text();
    std::fprintf(stderr, "pellmora-mail: %s : %s\n", what, text.c_str());
  }
}

}  // namespace util
