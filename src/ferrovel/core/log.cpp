/*
 * Reads an exception's text by rethrowing it inside a try block, since an exception_ptr gives no
 * direct access, and logs one line.
 */
#include "ferrovel/core/log.hpp"

#include <string>

#include "support/log.hpp"

namespace ferrovel {

void logException(std::string_view where, std::exception_ptr e) {
  if (!e) return;
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "not a std::exception";
  }
  support::log_line(std::string(where) + ": unexpected exception: " + what);
}

}  // namespace ferrovel
