/*
 * Looks up the support cell of the format's table entry for a read kind. The boolean overload
 * first folds its three flags into a ReadKind.
 */
#include "io/dispatch/support.hpp"

namespace tamsu {

Status validate_block_support(SourceFormat format, ReadKind kind) {
  return visit_format(format, [&]<class Format>(std::type_identity<Format>) {
    return check_read_support(Format::support, kind);
  });
}

Status validate_block_support(SourceFormat format, bool haplotype, bool dosage, bool sparse) {
  return validate_block_support(format, read_kind(haplotype, dosage, sparse));
}

}  // namespace tamsu
