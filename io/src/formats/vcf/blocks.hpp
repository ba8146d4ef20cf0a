// The blocks of the text VCF and BCF sessions: one class per read kind, shared by both
// readers, which differ only in how they decode a record.
//
// A VCF-family session is the walk's source of records (io/read/session.hpp): its
// variants are the views of its records. For its current record it decodes what a
// block asks for:
//   state()                            its SessionState
//   decode_calls(out, mode)            GT hard calls into `out` (one per selected sample),
//                                      with counts or statistics by the mode
//   calls_missing(), call_counts(), call_stats(), calls_scratch()
//   decode_dosages(out), dosages_missing()
//   decode_haplotypes(out), haplotypes_missing()   phased alleles, two rows per sample
//   push_sparse_haplotypes(columns)    the phased alleles as a sparse column oriented on
//                                      the minor allele (missing refused); whether flipped
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "core/sparse.hpp"
#include "io/formats/vcf/variants.hpp"
#include "io/hardcall/counts.hpp"
#include "io/read/accumulate.hpp"
#include "io/read/dosage_filter.hpp"
#include "io/read/session.hpp"

namespace tamsu::vcf {

// A genotype decision computes full statistics when they go to the metadata rows (and
// for sparse reads, which orient on them); otherwise counts suffice.
inline bool decides_with_stats(const SessionState& state) {
  return state.options().sparse() || state.return_variants();
}

inline TamsuError missing_filter_error() {
  return TamsuError::internal("genotype decision requires a variant filter");
}

// Decodes the record's hard calls into `out` with what the decision needs and lets the
// filter judge them.
template <class Session, class View>
Result<FilterOutcome> decide_on_calls(Session& session, const View& view, std::span<float> out) {
  const filter::VariantFilter* filter = session.state().filter();
  if (filter == nullptr) return missing_filter_error();
  const bool with_stats = decides_with_stats(session.state());
  TAMSU_TRY(session.decode_calls(out, with_stats ? GtDecodeMode::stats : GtDecodeMode::counts));
  if (with_stats) {
    const std::optional<filter::VariantStats>& stats = session.call_stats();
    if (!stats) return TamsuError::internal("vcf GT decision is missing its statistics");
    return FilterOutcome{filter->evaluate(view, &*stats), stats};
  }
  const std::optional<HardcallCounts>& counts = session.call_counts();
  if (!counts) return TamsuError::internal("vcf GT decision is missing its counts");
  return evaluate_hardcall_counts_filter(*counts, *filter, filter->genotype_filter_plan(), &view,
                                         false);
}

// Decodes the record's dosages into `out` and lets the filter judge them.
template <class Session, class View>
Result<FilterOutcome> decide_on_dosages(Session& session, const View& view, std::span<float> out) {
  TAMSU_TRY(session.decode_dosages(out));
  const filter::VariantFilter* filter = session.state().filter();
  if (filter == nullptr) return missing_filter_error();
  return evaluate_dosage_filter(out, session.dosages_missing(), *filter, view,
                                decides_with_stats(session.state()));
}

// The metadata rows of a block, when wanted, with the statistics of the last decision.
class VcfBlockRows {
 public:
  explicit VcfBlockRows(const SessionState& state, std::uint64_t block_size)
      : rows_(open_block_variants(state.return_variants(),
                                  bounded_variant_reservation(block_size, std::nullopt))) {}

  void set_stats(std::optional<filter::VariantStats> stats) { stats_ = std::move(stats); }
  // The row of a kept record; `decided`: its genotypes were judged (and their
  // statistics go with it).
  template <class View>
  Status push(const View& view, bool decided, bool flipped = false) {
    if (!rows_) return ok_status();
    return push_view_row(*rows_, view, decided ? stats_ : std::nullopt, flipped);
  }
  std::optional<VariantMetadataBuffers> take() && { return std::move(rows_); }

 private:
  std::optional<VariantMetadataBuffers> rows_;
  std::optional<filter::VariantStats> stats_;
};

// Dense hard calls (GT) or dosages (DS), variant-major: each record is decoded straight
// into the next row; a record the genotype filter drops leaves the row to the next one.
template <class Session>
class VcfDenseBlock {
 public:
  static Result<VcfDenseBlock> open(Session& session, std::uint64_t block_size) {
    const SessionState& state = session.state();
    const std::uint64_t rows = state.row_count();
    VariantMajorOutput values(rows, state.missing());
    TAMSU_TRY(values.reserve_variants(dense_block_reservation(block_size, rows)));
    return VcfDenseBlock(session, std::move(values), VcfBlockRows(state, block_size));
  }

  template <class View>
  Result<bool> decide(const View& view) {
    const std::span<float> row = values_.next_row();
    TAMSU_ASSIGN_OR_RETURN(FilterOutcome outcome, dosage() ? decide_on_dosages(session_, view, row)
                                                           : decide_on_calls(session_, view, row));
    rows_.set_stats(std::move(outcome.stats));
    return outcome.passed;
  }
  template <class View>
  Status keep(const View& view, bool decided) {
    if (!decided) {
      const std::span<float> row = values_.next_row();
      TAMSU_TRY(dosage() ? session_.decode_dosages(row)
                         : session_.decode_calls(row, GtDecodeMode::values));
    }
    TAMSU_TRY(rows_.push(view, decided));
    return values_.commit_row(dosage() ? session_.dosages_missing() : session_.calls_missing());
  }
  std::uint64_t width() const { return values_.width(); }
  Result<BlockOutput> finish() {
    return session_.state().finish_dense(values_.finish_variant_major(), values_.width(),
                                         DenseLayout::variant_major, std::move(rows_).take());
  }

 private:
  VcfDenseBlock(Session& session, VariantMajorOutput values, VcfBlockRows rows)
      : session_(session), values_(std::move(values)), rows_(std::move(rows)) {}
  bool dosage() const { return session_.state().options().dosage(); }

  Session& session_;
  VariantMajorOutput values_;
  VcfBlockRows rows_;
};

// Dense haplotypes, variant-major: genotype filters judge the hard calls; the phased
// alleles are decoded only for kept records.
template <class Session>
class VcfHaplotypeBlock {
 public:
  static Result<VcfHaplotypeBlock> open(Session& session, std::uint64_t block_size) {
    const SessionState& state = session.state();
    const std::uint64_t rows = state.row_count();
    VariantMajorOutput values(rows, state.missing());
    TAMSU_TRY(values.reserve_variants(dense_block_reservation(block_size, rows)));
    return VcfHaplotypeBlock(session, std::move(values), VcfBlockRows(state, block_size));
  }

  template <class View>
  Result<bool> decide(const View& view) {
    TAMSU_ASSIGN_OR_RETURN(FilterOutcome outcome,
                           decide_on_calls(session_, view, session_.calls_scratch()));
    rows_.set_stats(std::move(outcome.stats));
    return outcome.passed;
  }
  template <class View>
  Status keep(const View& view, bool decided) {
    TAMSU_TRY(session_.decode_haplotypes(values_.next_row()));
    TAMSU_TRY(rows_.push(view, decided));
    return values_.commit_row(session_.haplotypes_missing());
  }
  std::uint64_t width() const { return values_.width(); }
  Result<BlockOutput> finish() {
    return session_.state().finish_dense(values_.finish_variant_major(), values_.width(),
                                         DenseLayout::variant_major, std::move(rows_).take());
  }

 private:
  VcfHaplotypeBlock(Session& session, VariantMajorOutput values, VcfBlockRows rows)
      : session_(session), values_(std::move(values)), rows_(std::move(rows)) {}
  Session& session_;
  VariantMajorOutput values_;
  VcfBlockRows rows_;
};

// Sparse hard calls or haplotypes, each column oriented on its minor allele (the
// metadata row flipped with it); missing calls are refused.
template <class Session>
class VcfSparseBlock {
 public:
  static Result<VcfSparseBlock> open(Session& session, std::uint64_t block_size) {
    TAMSU_ASSIGN_OR_RETURN(
        SparseColumnsOutput columns,
        SparseColumnsOutput::open(block_size, bounded_variant_reservation(block_size, std::nullopt)));
    return VcfSparseBlock(session, std::move(columns), VcfBlockRows(session.state(), block_size));
  }

  template <class View>
  Result<bool> decide(const View& view) {
    TAMSU_ASSIGN_OR_RETURN(FilterOutcome outcome,
                           decide_on_calls(session_, view, session_.calls_scratch()));
    rows_.set_stats(std::move(outcome.stats));
    return outcome.passed;
  }
  template <class View>
  Status keep(const View& view, bool decided) {
    bool flipped = false;
    if (session_.state().options().haplotype()) {
      TAMSU_ASSIGN_OR_RETURN(flipped, session_.push_sparse_haplotypes(columns_));
    } else {
      const std::span<float> values = session_.calls_scratch();
      if (!decided) TAMSU_TRY(session_.decode_calls(values, GtDecodeMode::values));
      TAMSU_TRY(reject_sparse_missing(!session_.calls_missing().empty()));
      flipped = flip_column_to_minor_allele(values);
      TAMSU_TRY(columns_.push(values));
    }
    return rows_.push(view, decided, flipped);
  }
  std::uint64_t width() const { return columns_.width(); }
  Result<BlockOutput> finish() {
    return session_.state().finish_sparse(std::move(columns_), std::move(rows_).take());
  }

 private:
  VcfSparseBlock(Session& session, SparseColumnsOutput columns, VcfBlockRows rows)
      : session_(session), columns_(std::move(columns)), rows_(std::move(rows)) {}
  Session& session_;
  SparseColumnsOutput columns_;
  VcfBlockRows rows_;
};

// The block of the session's read kind.
template <class Session>
Result<std::optional<BlockOutput>> read_vcf_block(Session& session, std::uint64_t block_size,
                                                  std::string_view format) {
  SessionState& state = session.state();
  switch (state.kind()) {
    case ReadKind::dense_hardcall:
    case ReadKind::dense_dosage:
      return read_block<VcfDenseBlock<Session>>(session, state, block_size);
    case ReadKind::dense_haplotype:
      return read_block<VcfHaplotypeBlock<Session>>(session, state, block_size);
    case ReadKind::sparse_hardcall:
    case ReadKind::sparse_haplotype:
      return read_block<VcfSparseBlock<Session>>(session, state, block_size);
    default: break;
  }
  return session_kind_error(format, state.kind());
}

}  // namespace tamsu::vcf
