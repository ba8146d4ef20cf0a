/*
 * Emits one sparse haplotype column per variant, storing whichever allele is carried by fewer rows
 * and reporting whether the column was flipped to REF.
 */
#include "io/formats/vcf/text/sparse.hpp"

namespace tamsu::vcf {

Result<bool> push_minor_haplotype_column(SparseColumnsOutput& columns, std::uint64_t rows,
                                         std::span<const std::uint64_t> alt_rows) {
  const std::uint64_t alt = alt_rows.size();
  // Example: with 10 rows and 6 ALT rows, 4 < 6, so the column flips; with 5 ALT rows, 5 < 5 is
  // false, so a tie keeps ALT.
  const bool flipped = rows - alt < alt;
  if (!flipped) {
    for (const std::uint64_t row : alt_rows) TAMSU_TRY(columns.push_value(row, 1.0f));
  } else {
    // The REF haplotypes: every row that the ascending ALT list skips.
    std::size_t next_alt = 0;
    // This walk depends on `alt_rows` being ascending; the cursor skips each ALT row as the loop
    // passes it.
    for (std::uint64_t row = 0; row < rows; ++row) {
      if (next_alt < alt_rows.size() && alt_rows[next_alt] == row) {
        ++next_alt;
        continue;
      }
      TAMSU_TRY(columns.push_value(row, 1.0f));
    }
  }
  // The column is closed even when it holds no values.
  TAMSU_TRY(columns.close_column());
  return flipped;
}

}  // namespace tamsu::vcf
