// The compiled variant filter: compilation from the raw tree, simplification, and the
// metadata and genotype-statistics decisions.
//
// Decisions are templates over the view type (VariantRecordView here; the VCF and BCF
// readers bring their own views) so each reader gets its own compiled copy, with no
// virtual calls, allocation or string copies per variant.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/filter/model.hpp"
#include "core/filter/plan.hpp"

namespace tamsu::filter {

// The JSON form's reader (core/filter/ir.hpp) stays out of this header, which every
// reader includes: parsing nlohmann/json there took a fifth of the build.
using Json = nlohmann::json;
struct RawPredicate;
struct RawExpr;

enum class PartialDecision : std::uint8_t { drop = 0, keep = 1, needs_genotype = 2 };

Result<Predicate> predicate_from_raw(const RawPredicate& raw);
Result<Expr> expr_from_raw(const RawExpr& raw);

// Canonical form: constants folded, chains flattened, equal and combinable predicates
// merged, conjunctions ordered cheapest test first.
Expr simplify(const Expr& expr);
std::uint8_t and_term_cost(const Expr& term);

bool requires_genotype_stats(const Expr& expr);
bool is_genotype_stats_only(const Expr& expr);
std::optional<Region> concrete_region_pushdown(const Expr& expr);
GenotypeFilterPlan derive_genotype_filter_plan(const Expr& expr);

Tristate evaluate_from_stats(const Predicate& predicate, const VariantStats& stats);

template <class View>
bool metadata_predicate_holds(const Predicate& predicate, const View& view);

template <class View>
Tristate predicate_metadata_decision(const Predicate& predicate, const View& view) {
  if (is_genotype_stats_predicate(predicate)) return std::nullopt;
  return metadata_predicate_holds(predicate, view);
}

// Three-valued decision on metadata alone, short-circuiting left to right.
template <class View>
Tristate metadata_decision(const Expr& expr, const View& view);

// Two-valued decision with optional statistics; a statistics predicate without
// statistics is false.
template <class View>
bool evaluate(const Expr& expr, const View& view, const VariantStats* stats);

class VariantFilter {
 public:
  // Reads, compiles and simplifies a filter; every failure is an invalid-source error
  // labelled "<filter>".
  static Result<VariantFilter> from_json_value(const Json& value);
  // Takes an already simplified tree.
  explicit VariantFilter(Expr root);

  const Expr& root() const { return root_; }

  template <class View>
  Tristate metadata_decision(const View& view) const {
    return filter::metadata_decision(root_, view);
  }
  PartialDecision partial_decision(const VariantRecord& record) const;
  template <class View>
  bool evaluate(const View& view, const VariantStats* stats) const {
    return filter::evaluate(root_, view, stats);
  }
  // Unknown unless the filter depends on genotype statistics only.
  Tristate evaluate_genotype_stats(const VariantStats& stats) const;

  bool requires_genotype_stats() const { return requires_genotype_stats_; }
  bool is_genotype_stats_only() const { return is_genotype_stats_only_; }
  std::optional<Region> concrete_region_pushdown() const {
    return filter::concrete_region_pushdown(root_);
  }
  const GenotypeFilterPlan& genotype_filter_plan() const { return plan_; }

 private:
  // The tree never changes, so the per-variant questions about it are answered once.
  Expr root_;
  GenotypeFilterPlan plan_;
  bool requires_genotype_stats_ = false;
  bool is_genotype_stats_only_ = false;
};

// ---- template definitions ----

namespace detail {

inline bool has_multiple_alts(std::optional<std::string_view> alt_alleles) {
  return alt_alleles && alt_alleles->find(',') != std::string_view::npos;
}

template <class T>
bool in_range(T value, const Range<T>& range) {
  return (!range.min || value >= *range.min) && (!range.max || value <= *range.max);
}

// Folds a chain as the left-nested binary form would: and(and(a, b), c).
template <bool IsAnd, class Decide>
Tristate fold_kleene(const std::vector<Expr>& terms, Decide&& decide) {
  constexpr bool absorbing = !IsAnd;  // false absorbs "and", true absorbs "or"
  Tristate acc = decide(terms.front());
  for (std::size_t i = 1; i < terms.size(); ++i) {
    if (acc == absorbing) return acc;
    const Tristate next = decide(terms[i]);
    if (acc.has_value()) {
      acc = next;
    } else if (next == absorbing) {
      acc = absorbing;
    }
  }
  return acc;
}

}  // namespace detail

template <class View>
bool metadata_predicate_holds(const Predicate& predicate, const View& view) {
  switch (predicate.index()) {
    case 0: return view.chrom() == std::get<ChromPredicate>(predicate).value;
    case 1: {
      const Region& region = std::get<RegionPredicate>(predicate).region;
      const std::uint32_t pos = view.pos();
      return view.chrom() == region.chrom && region.start <= pos && pos <= region.end;
    }
    case 2: {
      const auto& ids = std::get<IdInPredicate>(predicate).ids;
      const std::string_view id = view.id();
      const auto found = std::lower_bound(ids.begin(), ids.end(), id,
                                          [](const std::string& a, std::string_view b) {
                                            return std::string_view(a) < b;
                                          });
      return found != ids.end() && std::string_view(*found) == id;
    }
    case 3:
      return !detail::has_multiple_alts(view.alt_alleles()) && view.a0().size() == 1 &&
             view.a1().size() == 1;
    case 4: return !detail::has_multiple_alts(view.alt_alleles());
    case 5: {
      const std::optional<float> qual = view.qual();
      return qual && detail::in_range(*qual, std::get<QualPredicate>(predicate).bounds);
    }
    default: return false;
  }
}

template <class View>
Tristate metadata_decision(const Expr& expr, const View& view) {
  switch (expr.node.index()) {
    case 0: return true;
    case 1: return false;
    case 2: return predicate_metadata_decision(std::get<Predicate>(expr.node), view);
    case 3:
      return detail::fold_kleene<true>(std::get<AndExpr>(expr.node).terms,
                                       [&](const Expr& e) { return metadata_decision(e, view); });
    case 4:
      return detail::fold_kleene<false>(std::get<OrExpr>(expr.node).terms,
                                        [&](const Expr& e) { return metadata_decision(e, view); });
    default: {
      const Tristate inner = metadata_decision(*std::get<NotExpr>(expr.node).inner, view);
      return inner ? Tristate(!*inner) : std::nullopt;
    }
  }
}

template <class View>
bool evaluate(const Expr& expr, const View& view, const VariantStats* stats) {
  switch (expr.node.index()) {
    case 0: return true;
    case 1: return false;
    case 2: {
      const Predicate& predicate = std::get<Predicate>(expr.node);
      if (!is_genotype_stats_predicate(predicate)) return metadata_predicate_holds(predicate, view);
      return stats != nullptr && evaluate_from_stats(predicate, *stats).value_or(false);
    }
    case 3:
      for (const Expr& term : std::get<AndExpr>(expr.node).terms) {
        if (!evaluate(term, view, stats)) return false;
      }
      return true;
    case 4:
      for (const Expr& term : std::get<OrExpr>(expr.node).terms) {
        if (evaluate(term, view, stats)) return true;
      }
      return false;
    default: return !evaluate(*std::get<NotExpr>(expr.node).inner, view, stats);
  }
}

}  // namespace tamsu::filter
