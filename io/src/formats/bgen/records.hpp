// Every variant block of a BGEN file, found without decoding its probabilities: each
// block's identifying data is read and its probability block skipped by its stored
// length. What a .bgi index lists, and where a read can start at any variant.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/metadata.hpp"

namespace tamsu::bgen {

// One row per variant block, in file order, under the names of the .bgi Variant table.
struct BgenRecordTable {
  StringColumnBuffers chromosome;
  std::vector<std::int64_t> position;
  StringColumnBuffers rsid;
  std::vector<std::int64_t> number_of_alleles;
  StringColumnBuffers allele1;
  StringColumnBuffers allele2;
  std::vector<std::int64_t> file_start_position;
  std::vector<std::int64_t> size_in_bytes;  // identifying data and probability block

  std::size_t row_count() const { return file_start_position.size(); }
};

// The records of the layout 2 file at `path`, as many as its header declares: a file
// that ends sooner, or a length that points past its end, is the premature-end read
// error on `path`. Texts are checked as UTF-8; a variant with fewer than two alleles is
// refused (an index row holds two). Variants of more alleles list their first two.
// Memory holds the table only, reserved for no more rows than the file can hold.
Result<BgenRecordTable> scan_bgen_records(std::string_view path);

}  // namespace tamsu::bgen
