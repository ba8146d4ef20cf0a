// The blocks of the text VCF and BCF sessions: one class per read kind, shared by both
// readers, which differ only in how they decode a record.
//
// A VCF-family session is the walk's source of records (io/read/session.hpp): its
// variants are the views of its records. For its current record it decodes what a
// block asks for:
//   state()                            its SessionState
//   reservation(N)                     the variants a block of N reserves up front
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

// The values of a dense block, reserving a streaming-size block in full.
template <class Session>
Result<VariantMajorOutput> open_vcf_block_values(Session& session, std::uint64_t block_size) {
  return open_variant_major(session.state(),
                            dense_block_reservation(block_size, session.state().row_count()));
}

// What a VCF block keeps of a genotype decision: its statistics go with the record's
// metadata row.
struct VcfDecision {
  std::optional<filter::VariantStats> stats;

  // Whether the record's hard calls (decoded into `out`) or dosages pass the filter.
  template <class Session, class View>
  Result<bool> judge_calls(Session& session, const View& view, std::span<float> out) {
    TAMSU_ASSIGN_OR_RETURN(FilterOutcome outcome, decide_on_calls(session, view, out));
    return take(std::move(outcome));
  }
  template <class Session, class View>
  Result<bool> judge_dosages(Session& session, const View& view, std::span<float> out) {
    TAMSU_ASSIGN_OR_RETURN(FilterOutcome outcome, decide_on_dosages(session, view, out));
    return take(std::move(outcome));
  }
  // The kept record's row; `decided`: its genotypes were judged.
  template <class View>
  Status push_row(std::optional<VariantMetadataBuffers>& rows, const View& view, bool decided,
                  bool flipped = false) const {
    if (!rows) return ok_status();
    return push_view_row(*rows, view, decided ? stats : std::nullopt, flipped);
  }

 private:
  bool take(FilterOutcome outcome) {
    stats = std::move(outcome.stats);
    return outcome.passed;
  }
};

// Dense hard calls (GT) or dosages (DS), variant-major: each record is decoded straight
// into the next row; a record the genotype filter drops leaves the row to the next one.
template <class Session>
struct VcfDenseBlock : BlockParts<Session, VariantMajorOutput> {
  VcfDecision decision;

  static Result<VcfDenseBlock> open(Session& session, std::uint64_t block_size) {
    TAMSU_ASSIGN_OR_RETURN(VariantMajorOutput values, open_vcf_block_values(session, block_size));
    return VcfDenseBlock{{session, std::move(values), open_block_rows(session, block_size)}, {}};
  }

  template <class View>
  Result<bool> decide(const View& view) {
    const std::span<float> row = this->values.next_row();
    return dosage() ? decision.judge_dosages(this->session, view, row)
                    : decision.judge_calls(this->session, view, row);
  }
  template <class View>
  Status keep(const View& view, bool decided) {
    if (!decided) {
      const std::span<float> row = this->values.next_row();
      TAMSU_TRY(dosage() ? this->session.decode_dosages(row)
                         : this->session.decode_calls(row, GtDecodeMode::values));
    }
    TAMSU_TRY(decision.push_row(this->variants, view, decided));
    return this->values.commit_row(dosage() ? this->session.dosages_missing()
                                            : this->session.calls_missing());
  }

 private:
  bool dosage() const { return this->session.state().options().dosage(); }
};

// Dense haplotypes, variant-major: genotype filters judge the hard calls; the phased
// alleles are decoded only for kept records.
template <class Session>
struct VcfHaplotypeBlock : BlockParts<Session, VariantMajorOutput> {
  VcfDecision decision;

  static Result<VcfHaplotypeBlock> open(Session& session, std::uint64_t block_size) {
    TAMSU_ASSIGN_OR_RETURN(VariantMajorOutput values, open_vcf_block_values(session, block_size));
    return VcfHaplotypeBlock{{session, std::move(values), open_block_rows(session, block_size)},
                             {}};
  }

  template <class View>
  Result<bool> decide(const View& view) {
    return decision.judge_calls(this->session, view, this->session.calls_scratch());
  }
  template <class View>
  Status keep(const View& view, bool decided) {
    TAMSU_TRY(this->session.decode_haplotypes(this->values.next_row()));
    TAMSU_TRY(decision.push_row(this->variants, view, decided));
    return this->values.commit_row(this->session.haplotypes_missing());
  }
};

// Sparse hard calls or haplotypes, each column oriented on its minor allele (the
// metadata row flipped with it); missing calls are refused.
template <class Session>
struct VcfSparseBlock : BlockParts<Session, SparseColumnsOutput> {
  VcfDecision decision;

  static Result<VcfSparseBlock> open(Session& session, std::uint64_t block_size) {
    TAMSU_ASSIGN_OR_RETURN(SparseColumnsOutput columns,
                           SparseColumnsOutput::open(block_size, session.reservation(block_size),
                                                     session.state().dtype()));
    return VcfSparseBlock{{session, std::move(columns), open_block_rows(session, block_size)}, {}};
  }

  template <class View>
  Result<bool> decide(const View& view) {
    return decision.judge_calls(this->session, view, this->session.calls_scratch());
  }
  template <class View>
  Status keep(const View& view, bool decided) {
    Session& session = this->session;
    bool flipped = false;
    if (session.state().options().haplotype()) {
      TAMSU_ASSIGN_OR_RETURN(flipped, session.push_sparse_haplotypes(this->values));
    } else {
      const std::span<float> calls = session.calls_scratch();
      if (!decided) TAMSU_TRY(session.decode_calls(calls, GtDecodeMode::values));
      TAMSU_TRY(reject_sparse_missing(!session.calls_missing().empty()));
      flipped = flip_column_to_minor_allele(calls);
      TAMSU_TRY(this->values.push(calls));
    }
    return decision.push_row(this->variants, view, decided, flipped);
  }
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
