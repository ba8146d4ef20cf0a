/*
 * Turns parsed filter JSON into predicate expressions, simplifies them and derives what the
 * genotype stage needs. from_json_value runs read_raw_expr, then expr_from_raw with
 * predicate_from_raw at each leaf, then simplify; the VariantFilter constructor then derives the
 * genotype plan and the two genotype-statistics flags from the simplified root. Simplification
 * flattens nested chains, drops identity constants, collapses to the absorbing constant, merges
 * compatible predicates and orders conjunction terms by and_term_cost. Plan derivation looks only
 * through conjunctions: any "or" or "not" it meets gives NoPlan.
 */
#include "core/filter/expression.hpp"

#include <cmath>
#include <iterator>

#include "core/filter/ir.hpp"
#include "core/overloaded.hpp"

namespace tamsu::filter {

namespace {

// ---- compilation ----

Status require_no_params(const Json& params) {
  // A snp, biallelic or polymorphic leaf accepts only an empty object: {} passes, {"x":1} fails.
  if (!params.is_object()) return filter_error("predicate params must be a JSON object");
  if (!params.empty()) return filter_error("predicate does not accept parameters");
  return ok_status();
}

// Each bound goes through `read_bound`, so one routine serves the float and the uint32 ranges; the
// pair is then checked together by validate_range.
template <class ReadBound, class T>
Result<Range<T>> read_range(const Json& params, std::string_view predicate_name,
                            ReadBound read_bound) {
  Range<T> range;
  TAMSU_ASSIGN_OR_RETURN(range.min, read_bound(params, "min"));
  TAMSU_ASSIGN_OR_RETURN(range.max, read_bound(params, "max"));
  TAMSU_TRY(validate_range(predicate_name, range));
  return range;
}

// ---- simplification ----

enum class MergeKind { not_combinable, contradiction, merged };

// `result` is set only for MergeKind::merged.
struct Merge {
  MergeKind kind = MergeKind::not_combinable;
  std::optional<Predicate> result;
};

Merge merged(Predicate predicate) { return {MergeKind::merged, std::move(predicate)}; }
Merge contradiction() { return {MergeKind::contradiction, std::nullopt}; }
Merge not_combinable() { return {}; }

template <class T>
T larger(T a, T b) {
  // fmax and fmin return the non-NaN operand, where std::max and std::min would depend on argument
  // order.
  if constexpr (std::is_floating_point_v<T>) return std::fmax(a, b);
  return std::max(a, b);
}

template <class T>
T smaller(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) return std::fmin(a, b);
  return std::min(a, b);
}

// Intersects two ranges; nullopt when both bounds end up present with min > max.
template <class T>
std::optional<Range<T>> intersect_ranges(const Range<T>& a, const Range<T>& b) {
  Range<T> out;
  // A bound on one side only is carried over: min 0.01 with no max, intersected with max 0.4 and
  // no min, gives [0.01, 0.4].
  out.min = a.min && b.min ? std::optional<T>(larger(*a.min, *b.min)) : (a.min ? a.min : b.min);
  out.max = a.max && b.max ? std::optional<T>(smaller(*a.max, *b.max)) : (a.max ? a.max : b.max);
  // Only a pair of present bounds can contradict: [0.3, 0.5] and [0.1, 0.2] give min 0.3 over max
  // 0.2, so nullopt.
  if (out.min && out.max && *out.min > *out.max) return std::nullopt;
  return out;
}

template <class P>
Merge merge_bounded(const P& a, const P& b) {
  auto range = intersect_ranges(a.bounds, b.bounds);
  if (!range) return contradiction();
  // P is rebuilt from the intersected bounds alone.
  return merged(P{*range});
}

Merge merge_chrom_region(const ChromPredicate& chrom, const RegionPredicate& region) {
  // Chromosome and region on different chromosomes can never both hold; on the same one the region
  // is kept alone.
  if (chrom.value != region.region.chrom) return contradiction();
  return merged(region);
}

Merge merge_regions(const Region& a, const Region& b) {
  if (a.chrom != b.chrom) return contradiction();
  // 100-200 and 150-300 give 150-200; 100-200 and 250-300 give start 250 past end 200, a
  // contradiction; start == end is kept.
  const std::uint32_t start = std::max(a.start, b.start);
  const std::uint32_t end = std::min(a.end, b.end);
  if (start > end) return contradiction();
  return merged(RegionPredicate{Region{a.chrom, start, end}});
}

Merge intersect_ids(const IdInPredicate& a, const IdInPredicate& b) {
  IdInPredicate out;
  // set_intersection and set_union require both id lists sorted ascending; the output is then
  // sorted too.
  std::set_intersection(a.ids.begin(), a.ids.end(), b.ids.begin(), b.ids.end(),
                        std::back_inserter(out.ids));
  // No id satisfies both lists.
  if (out.ids.empty()) return contradiction();
  return merged(std::move(out));
}

// The conjunction of a kept predicate k and a new, different predicate t.
Merge merge_for_and(const Predicate& k, const Predicate& t) {
  // Equal predicates never reach here (merge_predicate_into handles them), so two ChromPredicates
  // here name different chromosomes; pairs with no overload fall to not_combinable.
  return std::visit(
      Overloaded{
          [](const ChromPredicate&, const ChromPredicate&) { return contradiction(); },
          [](const ChromPredicate& c, const RegionPredicate& r) { return merge_chrom_region(c, r); },
          [](const RegionPredicate& r, const ChromPredicate& c) { return merge_chrom_region(c, r); },
          [](const RegionPredicate& a, const RegionPredicate& b) {
            return merge_regions(a.region, b.region);
          },
          [](const IdInPredicate& a, const IdInPredicate& b) { return intersect_ids(a, b); },
          [](const SnpPredicate&, const BiallelicPredicate&) { return merged(SnpPredicate{}); },
          [](const BiallelicPredicate&, const SnpPredicate&) { return merged(SnpPredicate{}); },
          [](const QualPredicate& a, const QualPredicate& b) { return merge_bounded(a, b); },
          [](const MafPredicate& a, const MafPredicate& b) { return merge_bounded(a, b); },
          [](const MacPredicate& a, const MacPredicate& b) { return merge_bounded(a, b); },
          [](const MissingRatePredicate& a, const MissingRatePredicate& b) {
            // The smaller maximum wins; two missing-rate limits never contradict.
            return merged(MissingRatePredicate{std::fmin(a.max, b.max)});
          },
          [](const auto&, const auto&) { return not_combinable(); },
      },
      k, t);
}

Merge merge_for_or(const Predicate& k, const Predicate& t) {
  // In an "or", only two id_in lists combine, by union, which never contradicts.
  const auto* a = std::get_if<IdInPredicate>(&k);
  const auto* b = std::get_if<IdInPredicate>(&t);
  if (a == nullptr || b == nullptr) return not_combinable();
  IdInPredicate out;
  std::set_union(a->ids.begin(), a->ids.end(), b->ids.begin(), b->ids.end(),
                 std::back_inserter(out.ids));
  return merged(std::move(out));
}

// Merges predicate `t` into the kept terms: an equal or combinable kept predicate is
// taken out and merged into `t`, and the scan restarts; false on a contradiction.
bool merge_predicate_into(std::vector<Expr>& kept, Predicate t, Merge (*merge)(const Predicate&, const Predicate&)) {
  for (std::size_t i = 0; i < kept.size();) {
    const Predicate* k = std::get_if<Predicate>(&kept[i].node);
    if (k == nullptr) {
      ++i;
      continue;
    }
    // Equal predicates merge to one copy before the pairwise rules are tried.
    Merge result = *k == t ? merged(*k) : merge(*k, t);
    if (result.kind == MergeKind::not_combinable) {
      ++i;
      continue;
    }
    if (result.kind == MergeKind::contradiction) return false;
    t = std::move(*result.result);
    // The kept term is removed and the scan restarts from 0, because the merged `t` may now
    // combine with a term already passed; each restart removes one term, so the loop ends.
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
    i = 0;
  }
  // The merged predicate goes to the end of `kept`, so term order can change before the cost sort.
  kept.push_back(Expr{std::move(t)});
  return true;
}

template <class Chain>
void flatten_into(Expr simplified, std::vector<Expr>& terms) {
  // Only one level is flattened: simplify has already flattened the chains inside `simplified`.
  if (auto* chain = std::get_if<Chain>(&simplified.node)) {
    for (Expr& term : chain->terms) terms.push_back(std::move(term));
  } else {
    terms.push_back(std::move(simplified));
  }
}

Expr build_chain_or_constant(std::vector<Expr> kept, bool is_and) {
  // An empty "and" is true and an empty "or" is false.
  if (kept.empty()) return is_and ? Expr{ConstTrue{}} : Expr{ConstFalse{}};
  if (kept.size() == 1) return std::move(kept.front());
  if (is_and) return Expr{AndExpr{std::move(kept)}};
  return Expr{OrExpr{std::move(kept)}};
}

// Simplifies an "and" (IsAnd) or "or" chain: flatten, drop the identity constant, stop
// at the absorbing one, merge predicates; conjunctions are then ordered by cost.
template <bool IsAnd, class Chain>
Expr simplify_chain(const Chain& expr) {
  using Identity = std::conditional_t<IsAnd, ConstTrue, ConstFalse>;
  using Absorbing = std::conditional_t<IsAnd, ConstFalse, ConstTrue>;
  std::vector<Expr> terms;
  // Terms are simplified before flattening, so and(and(a, b), c) yields a, b, c.
  for (const Expr& term : expr.terms) flatten_into<Chain>(simplify(term), terms);
  std::vector<Expr> kept;
  for (Expr& term : terms) {
    if (std::holds_alternative<Identity>(term.node)) continue;
    // One absorbing constant decides the whole chain; remaining terms are not examined.
    if (std::holds_alternative<Absorbing>(term.node)) return Expr{Absorbing{}};
    if (auto* predicate = std::get_if<Predicate>(&term.node)) {
      // Only a conjunction can meet a contradiction.
      if (!merge_predicate_into(kept, std::move(*predicate), IsAnd ? merge_for_and : merge_for_or)) {
        return Expr{Absorbing{}};
      }
      continue;
    }
    kept.push_back(std::move(term));
  }
  if constexpr (IsAnd) {
    // stable_sort puts cheaper terms first and keeps equal-cost terms in their existing order.
    std::stable_sort(kept.begin(), kept.end(), [](const Expr& a, const Expr& b) {
      return and_term_cost(a) < and_term_cost(b);
    });
  }
  return build_chain_or_constant(std::move(kept), IsAnd);
}

Expr simplify_not(const NotExpr& expr) {
  Expr inner = simplify(*expr.inner);
  if (std::holds_alternative<ConstTrue>(inner.node)) return Expr{ConstFalse{}};
  if (std::holds_alternative<ConstFalse>(inner.node)) return Expr{ConstTrue{}};
  // not(not(x)) becomes x.
  if (auto* nested = std::get_if<NotExpr>(&inner.node)) return std::move(*nested->inner);
  return Expr{NotExpr{Box<Expr>(std::move(inner))}};
}

// ---- plan derivation ----

struct CollectedConjunction {
  // Intersection of every mac and maf range in the conjunction, built by tighten.
  std::optional<Range<std::uint32_t>> mac;
  std::optional<Range<float>> maf;
  std::optional<float> missing_rate_max;
  bool polymorphic = false;
  bool usable = true;  // false once an "or" or "not" is met
};

template <class T>
void tighten(std::optional<Range<T>>& collected, const Range<T>& next) {
  if (!collected) {
    collected = next;
    return;
  }
  // Only bounds present in `next` change `collected`: the larger minimum and the smaller maximum
  // are kept.
  if (next.min) collected->min = collected->min ? larger(*collected->min, *next.min) : *next.min;
  if (next.max) collected->max = collected->max ? smaller(*collected->max, *next.max) : *next.max;
}

void collect_genotype_conjunction(const Expr& expr, CollectedConjunction& out) {
  // Once an "or" or "not" is met, later terms are skipped.
  if (!out.usable) return;
  std::visit(Overloaded{
                 [](const ConstTrue&) {},
                 [](const ConstFalse&) {},
                 [&](const Predicate& p) {
                   if (const auto* maf = std::get_if<MafPredicate>(&p)) tighten(out.maf, maf->bounds);
                   if (const auto* mac = std::get_if<MacPredicate>(&p)) tighten(out.mac, mac->bounds);
                   if (const auto* rate = std::get_if<MissingRatePredicate>(&p)) {
                     out.missing_rate_max = out.missing_rate_max
                                                ? std::fmin(*out.missing_rate_max, rate->max)
                                                : rate->max;
                   }
                   // polymorphic has no bounds; it only sets a flag.
                   if (std::holds_alternative<PolymorphicPredicate>(p)) out.polymorphic = true;
                 },
                 [&](const AndExpr& e) {
                   for (const Expr& term : e.terms) collect_genotype_conjunction(term, out);
                 },
                 [&](const OrExpr&) { out.usable = false; },
                 [&](const NotExpr&) { out.usable = false; },
             },
             expr.node);
}

// Stands in for a view where the filter reads no metadata.
struct NoMetadataView {
  // Every accessor returns an empty or null value; evaluate_genotype_stats uses this view only
  // when no leaf reads metadata.
  std::string_view chrom() const { return {}; }
  std::uint32_t pos() const { return 0; }
  std::string_view id() const { return {}; }
  std::string_view a0() const { return {}; }
  std::string_view a1() const { return {}; }
  std::optional<std::string_view> alt_alleles() const { return std::nullopt; }
  std::optional<float> qual() const { return std::nullopt; }
};

template <class LeafTest>
bool any_leaf(const Expr& expr, LeafTest test) {
  // Constants reach `test` as nullptr, so tests must handle a null leaf.
  return std::visit(Overloaded{
                        [&](const ConstTrue&) { return test(nullptr); },
                        [&](const ConstFalse&) { return test(nullptr); },
                        [&](const Predicate& p) { return test(&p); },
                        [&](const AndExpr& e) {
                          return std::any_of(e.terms.begin(), e.terms.end(),
                                             [&](const Expr& t) { return any_leaf(t, test); });
                        },
                        [&](const OrExpr& e) {
                          return std::any_of(e.terms.begin(), e.terms.end(),
                                             [&](const Expr& t) { return any_leaf(t, test); });
                        },
                        [&](const NotExpr& e) { return any_leaf(*e.inner, test); },
                    },
                    expr.node);
}

}  // namespace

Result<Predicate> predicate_from_raw(const RawPredicate& raw) {
  const std::string& name = raw.name;
  const Json& params = raw.params;
  // These three leaves take no parameters.
  if (name == "snp" || name == "biallelic" || name == "polymorphic") {
    TAMSU_TRY(require_no_params(params));
    if (name == "snp") return Predicate(SnpPredicate{});
    if (name == "biallelic") return Predicate(BiallelicPredicate{});
    return Predicate(PolymorphicPredicate{});
  }
  if (name == "chrom") {
    TAMSU_ASSIGN_OR_RETURN(std::string value, required_string(params, "value"));
    return Predicate(ChromPredicate{std::move(value)});
  }
  if (name == "region") {
    // The region text is parsed by parse_region; its error is returned unchanged.
    TAMSU_ASSIGN_OR_RETURN(const std::string value, required_string(params, "value"));
    TAMSU_ASSIGN_OR_RETURN(Region region, parse_region(value));
    return Predicate(RegionPredicate{std::move(region)});
  }
  if (name == "id_in") {
    TAMSU_ASSIGN_OR_RETURN(std::vector<std::string> ids, required_string_set(params, "values"));
    return Predicate(IdInPredicate{std::move(ids)});
  }
  if (name == "qual") {
    // qual bounds are nonnegative floats, maf bounds rates and mac bounds uint32 counts, each read
    // by its own bound reader.
    TAMSU_ASSIGN_OR_RETURN(const auto range,
                           (read_range<decltype(&optional_nonnegative_f32), float>(
                               params, "qual", &optional_nonnegative_f32)));
    return Predicate(QualPredicate{range});
  }
  if (name == "maf") {
    TAMSU_ASSIGN_OR_RETURN(const auto range, (read_range<decltype(&optional_rate), float>(
                                                 params, "maf", &optional_rate)));
    return Predicate(MafPredicate{range});
  }
  if (name == "mac") {
    TAMSU_ASSIGN_OR_RETURN(const auto range, (read_range<decltype(&optional_u32), std::uint32_t>(
                                                 params, "mac", &optional_u32)));
    return Predicate(MacPredicate{range});
  }
  if (name == "missing_rate") {
    // missing_rate takes a required maximum and no minimum.
    TAMSU_ASSIGN_OR_RETURN(const float max, required_rate(params, "max"));
    return Predicate(MissingRatePredicate{max});
  }
  // Names match exactly; any other name is a filter error.
  return filter_error("unknown predicate name: " + name);
}

Result<Expr> expr_from_raw(const RawExpr& raw) {
  // The first term that fails ends the conversion with its error; later terms are not converted.
  const auto convert_terms = [](const std::vector<RawExpr>& raw_terms) -> Result<std::vector<Expr>> {
    std::vector<Expr> terms;
    terms.reserve(raw_terms.size());
    for (const RawExpr& term : raw_terms) {
      TAMSU_ASSIGN_OR_RETURN(Expr converted, expr_from_raw(term));
      terms.push_back(std::move(converted));
    }
    return terms;
  };
  return std::visit(
      Overloaded{
          [](const RawPredicate& p) -> Result<Expr> {
            TAMSU_ASSIGN_OR_RETURN(Predicate predicate, predicate_from_raw(p));
            return Expr{std::move(predicate)};
          },
          [&](const RawAnd& e) -> Result<Expr> {
            TAMSU_ASSIGN_OR_RETURN(std::vector<Expr> terms, convert_terms(e.terms));
            return Expr{AndExpr{std::move(terms)}};
          },
          [&](const RawOr& e) -> Result<Expr> {
            TAMSU_ASSIGN_OR_RETURN(std::vector<Expr> terms, convert_terms(e.terms));
            return Expr{OrExpr{std::move(terms)}};
          },
          [](const RawNot& e) -> Result<Expr> {
            TAMSU_ASSIGN_OR_RETURN(Expr inner, expr_from_raw(*e.inner));
            return Expr{NotExpr{Box<Expr>(std::move(inner))}};
          },
      },
      raw.node);
}

Expr simplify(const Expr& expr) {
  // Leaves and constants are returned as copies; only chains and "not" are rewritten.
  return std::visit(Overloaded{
                        [&](const AndExpr& e) { return simplify_chain<true>(e); },
                        [&](const OrExpr& e) { return simplify_chain<false>(e); },
                        [&](const NotExpr& e) { return simplify_not(e); },
                        [&](const auto&) { return expr; },
                    },
                    expr.node);
}

std::uint8_t and_term_cost(const Expr& term) {
  return std::visit(
      Overloaded{
          [](const ConstTrue&) -> std::uint8_t { return 0; },
          [](const ConstFalse&) -> std::uint8_t { return 0; },
          [](const Predicate& p) -> std::uint8_t {
            // Cost follows the position of the alternative in the Predicate variant: indices 0 and
            // 1 cost 1, 2 costs 2, 3 to 5 cost 3, any later one 10, so reordering Predicate's
            // alternatives changes the evaluation order.
            switch (p.index()) {
              case 0:
              case 1: return 1;
              case 2: return 2;
              case 3:
              case 4:
              case 5: return 3;
              default: return 10;
            }
          },
          [](const AndExpr&) -> std::uint8_t { return 8; },
          [](const OrExpr&) -> std::uint8_t { return 8; },
          [](const NotExpr& e) -> std::uint8_t {
            // A "not" over genotype statistics costs 8, like a nested chain; otherwise 6.
            return requires_genotype_stats(*e.inner) ? 8 : 6;
          },
      },
      term.node);
}

bool requires_genotype_stats(const Expr& expr) {
  // Constants pass nullptr and never count, so ConstTrue alone does not require genotype
  // statistics.
  return any_leaf(expr, [](const Predicate* p) { return p && is_genotype_stats_predicate(*p); });
}

bool is_genotype_stats_only(const Expr& expr) {
  // True when no leaf is a non-statistics predicate; a constant root therefore counts as
  // statistics-only.
  return !any_leaf(expr, [](const Predicate* p) { return p && !is_genotype_stats_predicate(*p); });
}

std::optional<Region> concrete_region_pushdown(const Expr& expr) {
  // A region is found only as the root predicate or inside conjunctions, nested through "and"
  // alone; the first one in term order is returned.
  if (const auto* predicate = std::get_if<Predicate>(&expr.node)) {
    if (const auto* region = std::get_if<RegionPredicate>(predicate)) return region->region;
    return std::nullopt;
  }
  if (const auto* conjunction = std::get_if<AndExpr>(&expr.node)) {
    for (const Expr& term : conjunction->terms) {
      if (auto region = concrete_region_pushdown(term)) return region;
    }
  }
  return std::nullopt;
}

GenotypeFilterPlan derive_genotype_filter_plan(const Expr& expr) {
  CollectedConjunction collected;
  collect_genotype_conjunction(expr, collected);
  // An "or" or "not" anywhere in the conjunction rules out any plan.
  if (!collected.usable) return NoPlan{};
  // Counts distinct kinds, not leaves: two maf leaves count once, since tighten has merged them.
  const int kinds = (collected.mac ? 1 : 0) + (collected.maf ? 1 : 0) +
                    (collected.missing_rate_max ? 1 : 0) + (collected.polymorphic ? 1 : 0);
  if (kinds == 0) return NoPlan{};
  if (kinds > 1) {
    // Two or more kinds give CombinedPlan, where an absent range becomes a default Range{}; maf
    // with mac, for example, carries both ranges.
    return CombinedPlan{collected.mac.value_or(Range<std::uint32_t>{}),
                        collected.maf.value_or(Range<float>{}), collected.missing_rate_max,
                        collected.polymorphic};
  }
  if (collected.polymorphic) return PolymorphicPlan{};
  if (collected.mac) return MacPlan{*collected.mac};
  if (collected.maf) return MafPlan{*collected.maf};
  return MissingRatePlan{*collected.missing_rate_max};
}

Tristate evaluate_from_stats(const Predicate& predicate, const VariantStats& stats) {
  if (const auto* maf = std::get_if<MafPredicate>(&predicate)) {
    // A missing maf in the statistics fails the predicate rather than leaving it undecided.
    return stats.maf.has_value() && bounds_hold(*stats.maf, maf->bounds);
  }
  if (const auto* mac = std::get_if<MacPredicate>(&predicate)) {
    return stats.mac.has_value() && bounds_hold(*stats.mac, mac->bounds);
  }
  if (const auto* rate = std::get_if<MissingRatePredicate>(&predicate)) {
    // The limit is widened to double before comparing.
    return stats.missing_rate <= static_cast<double>(rate->max);
  }
  if (std::holds_alternative<PolymorphicPredicate>(predicate)) return stats.polymorphic;
  // Metadata predicates cannot be decided from statistics.
  return std::nullopt;
}

// The later initializers read root_, so root_ must stay declared before plan_ and the two flags.
VariantFilter::VariantFilter(Expr root)
    : root_(std::move(root)),
      plan_(derive_genotype_filter_plan(root_)),
      requires_genotype_stats_(filter::requires_genotype_stats(root_)),
      is_genotype_stats_only_(filter::is_genotype_stats_only(root_)) {}

Result<VariantFilter> VariantFilter::from_json_value(const Json& value) {
  TAMSU_ASSIGN_OR_RETURN(const RawExpr raw, read_raw_expr(value));
  TAMSU_ASSIGN_OR_RETURN(const Expr compiled, expr_from_raw(raw));
  // The plan is derived from the simplified tree, so merged ranges, not the raw leaves, reach it.
  return VariantFilter(simplify(compiled));
}

PartialDecision VariantFilter::partial_decision(const VariantRecord& record) const {
  const Tristate decision = metadata_decision(VariantRecordView(record));
  // No metadata decision means the genotype stage has to decide.
  if (!decision) return PartialDecision::needs_genotype;
  return *decision ? PartialDecision::keep : PartialDecision::drop;
}

Tristate VariantFilter::evaluate_genotype_stats(const VariantStats& stats) const {
  // A filter with any metadata leaf is left undecided, so NoMetadataView's empty values are never
  // consulted.
  if (!is_genotype_stats_only()) return std::nullopt;
  return filter::evaluate(root_, NoMetadataView{}, &stats);
}

}  // namespace tamsu::filter
