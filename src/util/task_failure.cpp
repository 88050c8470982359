#include "util/task_failure.hpp"

#include <exception>
#include <new>

namespace util {

std::string current_exception_text() noexcept {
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

}  // namespace util
