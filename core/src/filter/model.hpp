// The compiled filter's data model: predicates, expressions, genotype statistics and
// the metadata view over VariantRecord.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/metadata.hpp"

namespace tamsu::filter {

// A three-valued decision: true, false, or unknown (std::nullopt).
using Tristate = std::optional<bool>;

struct Region {
  std::string chrom;
  std::uint32_t start = 0;  // 1-based, inclusive
  std::uint32_t end = 0;    // inclusive
  bool operator==(const Region&) const = default;
};

template <class T>
struct Range {
  std::optional<T> min;
  std::optional<T> max;
  bool operator==(const Range&) const = default;
};

// Predicate kinds, in kind order. The first six read metadata only.
struct ChromPredicate {
  std::string value;
  bool operator==(const ChromPredicate&) const = default;
};
struct RegionPredicate {
  Region region;
  bool operator==(const RegionPredicate&) const = default;
};
struct IdInPredicate {
  std::vector<std::string> ids;  // sorted, distinct
  bool operator==(const IdInPredicate&) const = default;
};
struct SnpPredicate {
  bool operator==(const SnpPredicate&) const = default;
};
struct BiallelicPredicate {
  bool operator==(const BiallelicPredicate&) const = default;
};
struct QualPredicate {
  Range<float> bounds;
  bool operator==(const QualPredicate&) const = default;
};
struct MafPredicate {
  Range<float> bounds;
  bool operator==(const MafPredicate&) const = default;
};
struct MacPredicate {
  Range<std::uint32_t> bounds;
  bool operator==(const MacPredicate&) const = default;
};
struct MissingRatePredicate {
  float max = 0.0f;
  bool operator==(const MissingRatePredicate&) const = default;
};
struct PolymorphicPredicate {
  bool operator==(const PolymorphicPredicate&) const = default;
};

using Predicate =
    std::variant<ChromPredicate, RegionPredicate, IdInPredicate, SnpPredicate, BiallelicPredicate,
                 QualPredicate, MafPredicate, MacPredicate, MissingRatePredicate,
                 PolymorphicPredicate>;

// True for maf, mac, missing_rate and polymorphic: they need genotype statistics.
inline bool is_genotype_stats_predicate(const Predicate& predicate) {
  return predicate.index() >= 6;
}

// A heap-held value with deep copies, for recursive variants.
template <class T>
class Box {
 public:
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

struct Expr;

struct ConstTrue {};
struct ConstFalse {};
// Conjunctions and disjunctions hold their chain of terms in reading order: and(a, b, c)
// is the left-nested and(and(a, b), c) and is decided the same way, term by term, but
// long chains cost no recursion depth.
struct AndExpr {
  std::vector<Expr> terms;
};
struct OrExpr {
  std::vector<Expr> terms;
};
struct NotExpr {
  Box<Expr> inner;
};

struct Expr {
  std::variant<ConstTrue, ConstFalse, Predicate, AndExpr, OrExpr, NotExpr> node;
};

// Genotype statistics of one variant.
struct VariantStats {
  std::optional<double> af;
  std::optional<double> maf;
  std::optional<double> mac;
  double missing_rate = 0.0;
  std::uint32_t called = 0;
  bool polymorphic = false;
};

// The filter's view of a VariantRecord (PLINK 1, PLINK 2, BGEN records).
class VariantRecordView {
 public:
  explicit VariantRecordView(const VariantRecord& record) : record_(&record) {}
  std::string_view chrom() const { return record_->chrom; }
  std::uint32_t pos() const { return record_->pos; }
  std::string_view id() const { return record_->id; }
  std::string_view a0() const { return record_->a0; }
  std::string_view a1() const { return record_->a1; }
  std::optional<std::string_view> alt_alleles() const {
    if (!record_->alt_alleles) return std::nullopt;
    return std::string_view(*record_->alt_alleles);
  }
  std::optional<float> qual() const {
    if (!record_->qual || !std::isfinite(*record_->qual)) return std::nullopt;
    return record_->qual;
  }

 private:
  const VariantRecord* record_;
};

// Shortest text that reads back as the same value.
std::string format_number(float value);
std::string format_number(std::uint32_t value);

// "maf(min=0.05,max=0.4)": a range in the readable forms below.
template <class T>
std::string describe_range(std::string_view name, const Range<T>& range) {
  std::string text(name);
  text += "(";
  if (range.min) text += "min=" + format_number(*range.min);
  if (range.min && range.max) text += ",";
  if (range.max) text += "max=" + format_number(*range.max);
  return text + ")";
}

// A readable one-line form of an expression, e.g. "and(region(1:150-200), snp)".
std::string describe(const Expr& expr);
std::string describe(const Predicate& predicate);

}  // namespace tamsu::filter
