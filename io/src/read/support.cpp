/*
 * Turns a format's refusal cell into a status: empty text means served, otherwise an
 * unsupported-representation error.
 */
#include "io/read/support.hpp"

#include <string>

namespace tamsu {

Status check_read_support(const ReadSupport& support, ReadKind kind) {
  const std::string_view refusal = support.refusal(kind);
  if (refusal.empty()) return ok_status();
  return TamsuError::unsupported_representation(std::string(refusal));
}

}  // namespace tamsu
