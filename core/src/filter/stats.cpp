/*
 * Computes one variant's genotype statistics from hard-call counts or from dosage values,
 * reporting range problems as filter errors. The count path sums in 64-bit integers with overflow
 * checks before converting to double. The dosage paths walk called values through
 * visit_called_dosages, which validates missing positions and each value. With no called genotypes
 * only the missing rate is set, leaving af, maf and mac absent and polymorphic false.
 */
#include "core/filter/stats.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/filter/ir.hpp"

namespace tamsu::filter {

namespace {

// 2^32: the called count and the minor allele count must stay below it, and called is then stored
// as std::uint32_t.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

// part / total in 64-bit floats; 0 when there is nothing to divide by.
double rate_or_zero(std::uint64_t part, std::uint64_t total) {
  return total == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(total);
}

// Shortest digits that read back as the same 32-bit float, written out without an
// exponent (1e20 prints as 100000000000000000000).
std::string observed_value_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  const bool negative = text.front() == '-';
  std::string digits;
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // The exponent follows 'e', and a leading '+' is stepped over before from_chars, which does not
  // accept one. For 1.5e-3, digits is "15" and exponent is -3.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  // The decimal point goes after digit number exponent + 1.
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  // Examples with digits "15": exponent -3 gives point -2 and "0.0015", exponent 0 gives point 1
  // and "1.5", and exponent 2 gives point 3 and "150".
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

VariantStats uncalled_stats(double missing_rate) {
  VariantStats stats;
  stats.missing_rate = missing_rate;
  return stats;
}

}  // namespace

TamsuError called_count_range_error() {
  return filter_error("called genotype count exceeds supported metadata range");
}
TamsuError genotype_count_range_error() {
  return filter_error("genotype count exceeds supported metadata range");
}
TamsuError allele_count_range_error() {
  return filter_error("allele count exceeds supported metadata range");
}
TamsuError minor_allele_count_range_error() {
  return filter_error("minor allele count exceeds supported metadata range");
}

Result<VariantStats> variant_stats_from_counts(std::uint64_t c0, std::uint64_t c1,
                                               std::uint64_t c2, std::uint64_t missing) {
  std::uint64_t called = 0;
  if (__builtin_add_overflow(c0, c1, &called) || __builtin_add_overflow(called, c2, &called)) {
    return called_count_range_error();
  }
  std::uint64_t total = 0;
  if (__builtin_add_overflow(called, missing, &total)) return genotype_count_range_error();
  if (called >= kU32Limit) return called_count_range_error();
  const double missing_rate = rate_or_zero(missing, total);
  if (called == 0) return uncalled_stats(missing_rate);

  std::uint64_t a1 = 0;
  // The counted alleles are c1 + 2*c2. A c2 at or above 2^63 would overflow the doubling, so it is
  // rejected before the checked add.
  if (c2 >= (std::uint64_t{1} << 63) || __builtin_add_overflow(c1, 2 * c2, &a1)) {
    return allele_count_range_error();
  }
  // This cannot underflow, since a1 = c1 + 2*c2 <= 2*(c0+c1+c2). Example: c0=3, c1=4, c2=1 gives
  // called 8, a1 6, other 10 and minor 6. That makes af 6/16 = 0.375, with maf 0.375.
  const std::uint64_t other = 2 * called - a1;
  const std::uint64_t minor = std::min(a1, other);
  if (minor >= kU32Limit) return minor_allele_count_range_error();

  VariantStats stats;
  const double af = static_cast<double>(a1) / static_cast<double>(2 * called);
  stats.af = af;
  stats.maf = std::min(af, 1.0 - af);
  stats.mac = static_cast<double>(minor);
  stats.missing_rate = missing_rate;
  stats.called = static_cast<std::uint32_t>(called);
  stats.polymorphic = minor != 0;
  return stats;
}

Status validate_missing_genotype_positions(std::size_t value_count,
                                           std::span<const std::uint64_t> missing) {
  // Indices must be strictly increasing and below value_count. visit_called_dosages relies on this
  // to skip every missing slot with one forward cursor.
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (missing[i] >= value_count) {
      return filter_error("missing genotype index is outside variant values");
    }
    if (i > 0 && missing[i] <= missing[i - 1]) {
      return filter_error("missing genotype indices must be sorted and unique");
    }
  }
  return ok_status();
}

Status check_dosage_value(float value) {
  // NaN fails both comparisons, so it is rejected along with infinities and out-of-range values.
  if (value >= 0.0f && value <= 2.0f) return ok_status();
  return filter_error("dosage statistics require values in [0, 2]; observed " +
                      observed_value_text(value));
}

Result<VariantStats> compute_dosage_variant_stats(std::span<const float> values,
                                                  std::span<const std::uint64_t> missing) {
  double sum = 0.0;
  std::uint64_t called = 0;
  TAMSU_TRY(visit_called_dosages(values, missing, [&](float value) {
    sum += static_cast<double>(value);
    ++called;
    return true;
  }));
  if (sum < 0.0 || !std::isfinite(sum)) {
    return filter_error("allele dosage count is outside the supported range");
  }
  std::uint64_t total = 0;
  if (__builtin_add_overflow(called, static_cast<std::uint64_t>(missing.size()), &total)) {
    return genotype_count_range_error();
  }
  if (called >= kU32Limit) return called_count_range_error();
  const double missing_rate = rate_or_zero(missing.size(), total);
  if (called == 0) return uncalled_stats(missing_rate);

  const double allele_total = 2.0 * static_cast<double>(called);
  if (sum > allele_total) return filter_error("allele dosage count exceeds called allele count");
  VariantStats stats;
  const double af = sum / allele_total;
  stats.af = af;
  stats.maf = std::min(af, 1.0 - af);
  // Unlike the count path, mac here is a fractional dosage total. For example, dosages 0.5 and 2.0
  // give sum 2.5 and allele_total 4, so af is 0.625, maf 0.375 and mac 1.5.
  stats.mac = std::min(sum, allele_total - sum);
  stats.missing_rate = missing_rate;
  stats.called = static_cast<std::uint32_t>(called);
  stats.polymorphic = *stats.mac > 0.0;
  return stats;
}

Result<bool> is_dosage_polymorphic(std::span<const float> values,
                                   std::span<const std::uint64_t> missing) {
  double total = 0.0;
  std::uint64_t k = 0;
  bool polymorphic = false;
  TAMSU_TRY(visit_called_dosages(values, missing, [&](float value) {
    total += static_cast<double>(value);
    ++k;
    // The flag is recomputed after each value, and returning false stops the visit once it is set.
    // Dosages 0, 0, 1 give a total of 1 at k=3, which lies strictly between 0 and 6. A prefix of
    // all 0s or all 2s keeps it false.
    polymorphic = total > 0.0 && total < 2.0 * static_cast<double>(k);
    return !polymorphic;
  }));
  return polymorphic;
}

}  // namespace tamsu::filter
