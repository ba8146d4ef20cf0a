/*
 * Builds the dense read result after checking its values against the declared shape and the
 * metadata row counts, and resolves a keep list of sample iids into source-ordered indices and
 * record copies. The two select_samples_source_order overloads hand off to each other: with a keep
 * list the vector overload calls the span overload, which does the matching; without one the span
 * overload copies its rows into a vector and the vector overload takes them all.
 * expand_selected_samples_to_haplotypes then works on a finished selection and doubles each row.
 */
#include "core/dense.hpp"

#include <numeric>
#include <unordered_map>

namespace tamsu {

namespace {

// Stands in for a path in every error from new_with_layout, which has no file to name.
constexpr std::string_view kDenseLabel = "<dense>";

// True when a * b does not fit in 64 bits; `product` then holds the wrapped result and must not be
// used.
bool multiply_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& product) {
  return __builtin_mul_overflow(a, b, &product);
}

}  // namespace

std::string_view dense_layout_name(DenseLayout layout) noexcept {
  return layout == DenseLayout::sample_major ? "sample_major" : "variant_major";
}

Result<DenseGenotypeMatrix> DenseGenotypeMatrix::new_with_layout(
    std::uint64_t n_samples, std::uint64_t n_variants, TypedValues values, DenseLayout layout,
    std::optional<SampleMetadataBuffers> samples, std::optional<VariantMetadataBuffers> variants,
    ReadDiagnostics diagnostics) {
  std::uint64_t expected = 0;
  // The shape is checked before the length, so 2^32 x 2^32, whose product wraps to 0, fails here
  // rather than matching an empty buffer.
  if (multiply_overflows(n_samples, n_variants, expected)) {
    return TamsuError::invalid_source(kDenseLabel, "dense matrix shape is out of range");
  }
  const std::size_t length = typed_values_size(values);
  // The length must equal n_samples * n_variants whatever the layout, e.g. 3 samples x 4 variants
  // need exactly 12 values in either order.
  if (length != expected) {
    return TamsuError::invalid_source(
        kDenseLabel, "dense values length " + std::to_string(length) +
                         " does not match shape " + std::to_string(n_samples) + " x " +
                         std::to_string(n_variants));
  }
  // Metadata is optional; an absent buffer skips its row-count check.
  if (samples && samples->row_count() != n_samples) {
    return TamsuError::invalid_source(
        kDenseLabel, "sample metadata length " + std::to_string(samples->row_count()) +
                         " does not match n_samples " + std::to_string(n_samples));
  }
  if (variants && variants->row_count() != n_variants) {
    return TamsuError::invalid_source(
        kDenseLabel, "variant metadata length " + std::to_string(variants->row_count()) +
                         " does not match n_variants " + std::to_string(n_variants));
  }
  // A reader may have reserved more than it kept; NumPy gets the buffer exactly sized.
  std::visit([](auto& buffer) { buffer.shrink_to_fit(); }, values);
  DenseGenotypeMatrix matrix;
  matrix.values = std::move(values);
  matrix.samples = std::move(samples);
  matrix.variants = std::move(variants);
  matrix.n_samples = n_samples;
  matrix.n_variants = n_variants;
  matrix.diagnostics = diagnostics;
  matrix.layout = layout;
  return matrix;
}

Result<DenseSampleSelection> select_samples_source_order(
    std::span<const SampleRecord> source_records,
    const std::optional<std::vector<std::string>>& keep, std::string_view source_label) {
  DenseSampleSelection selection;
  // Without a keep list every row is taken: the span's records are copied once into a vector and
  // handed to the rvalue overload, which moves them into the selection.
  if (!keep) {
    return select_samples_source_order(
        std::vector<SampleRecord>(source_records.begin(), source_records.end()), keep,
        source_label);
  }

  const std::uint64_t requested = keep->size();
  // Keep-list identifier -> whether a source row has matched it already.
  std::unordered_map<std::string_view, bool> wanted;
  // Map keys are views into the strings of *keep, which outlives the map; each starts unmatched.
  wanted.reserve(keep->size());
  for (const std::string& id : *keep) wanted.emplace(id, false);
  // emplace leaves a repeated key out, so a smaller map means a duplicate: ["a", "b", "a"] gives 2
  // keys for 3 entries.
  if (wanted.size() < keep->size()) {
    return TamsuError::invalid_source(source_label,
                                      "sample keep list must not contain duplicate sample IDs");
  }

  // With no source rows or an empty keep list nothing is matched; an empty keep list then succeeds
  // with zero samples, while a nonempty one against no rows fails below as missing samples.
  if (!source_records.empty() && !wanted.empty()) {
    // Walking the source in order is what keeps `indices` strictly increasing whatever the order
    // of the keep list.
    for (std::uint64_t i = 0; i < source_records.size(); ++i) {
      const auto found = wanted.find(source_records[i].iid);
      if (found == wanted.end()) continue;
      // A second source row with an iid already matched.
      if (found->second) {
        return TamsuError::invalid_source(
            source_label, "sample keep list identifier " + source_records[i].iid +
                              " matches more than one source sample");
      }
      found->second = true;
      selection.indices.push_back(i);
      selection.records.push_back(source_records[i]);
    }
  }

  const std::uint64_t retained = selection.indices.size();
  // Each keep entry matches at most once, so retained never exceeds requested and the subtraction
  // cannot wrap: 5 requested with 3 found reports missing=2.
  if (retained != requested) {
    return TamsuError::missing_samples(requested, retained, requested - retained);
  }
  selection.diagnostics.requested_samples = requested;
  selection.diagnostics.retained_samples = retained;
  return selection;
}

Result<DenseSampleSelection> select_samples_source_order(
    std::vector<SampleRecord>&& source_records,
    const std::optional<std::vector<std::string>>& keep, std::string_view source_label) {
  // With a keep list the matched records are copied by the span overload; `source_records` itself
  // is left as it was.
  if (keep) {
    return select_samples_source_order(std::span<const SampleRecord>(source_records), keep,
                                       source_label);
  }
  DenseSampleSelection selection;
  const std::uint64_t n = source_records.size();
  // Without a keep list the indices are the identity 0..n-1 and the records are moved, not copied.
  selection.indices.resize(n);
  std::iota(selection.indices.begin(), selection.indices.end(), std::uint64_t{0});
  selection.records = std::move(source_records);
  selection.diagnostics.requested_samples = n;
  selection.diagnostics.retained_samples = n;
  return selection;
}

std::vector<SampleRecord> expand_selected_samples_to_haplotypes(
    const DenseSampleSelection& selection) {
  std::vector<SampleRecord> rows;
  // Two rows per selected sample.
  rows.reserve(2 * selection.records.size());
  for (std::size_t i = 0; i < selection.records.size(); ++i) {
    for (std::uint64_t haplotype = 0; haplotype < 2; ++haplotype) {
      // Sample i yields rows 2i and 2i+1, haplotype 0 first; `indices` and `records` are read in
      // parallel, so they must have equal length.
      SampleRecord& row = rows.emplace_back(selection.records[i]);
      row.source_sample_index = selection.indices[i];
      row.haplotype_index = haplotype;
    }
  }
  return rows;
}

}  // namespace tamsu
