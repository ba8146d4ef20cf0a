// Genotype statistics of one variant, from hard-call counts or from dosages.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "core/filter/model.hpp"

namespace tamsu::filter {

// From the counts of codes 0, 1, 2 (copies of the counted allele) and missing calls.
Result<VariantStats> variant_stats_from_counts(std::uint64_t c0, std::uint64_t c1,
                                               std::uint64_t c2, std::uint64_t missing);

// From dosages in [0, 2] with the sorted positions of the missing values.
Result<VariantStats> compute_dosage_variant_stats(std::span<const float> values,
                                                  std::span<const std::uint64_t> missing);

// True as soon as the running dosage total of the first k called values lies strictly
// between 0 and 2k; later values are not examined.
Result<bool> is_dosage_polymorphic(std::span<const float> values,
                                   std::span<const std::uint64_t> missing);

// Shared steps of the dosage routines.
Status validate_missing_genotype_positions(std::size_t value_count,
                                           std::span<const std::uint64_t> missing);
Status check_dosage_value(float value);

// Validates the missing positions, then visits the called values in order, each checked
// to lie in [0, 2]. `visit(value)` returns false to stop early.
template <class Visit>
Status visit_called_dosages(std::span<const float> values, std::span<const std::uint64_t> missing,
                            Visit visit) {
  TAMSU_TRY(validate_missing_genotype_positions(values.size(), missing));
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (cursor < missing.size() && missing[cursor] == i) {
      ++cursor;
      continue;
    }
    TAMSU_TRY(check_dosage_value(values[i]));
    if (!visit(values[i])) break;
  }
  return ok_status();
}

// Errors of the counting ranges.
TamsuError called_count_range_error();
TamsuError genotype_count_range_error();
TamsuError allele_count_range_error();
TamsuError minor_allele_count_range_error();

}  // namespace tamsu::filter
