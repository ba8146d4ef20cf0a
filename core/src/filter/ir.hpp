// The filter language's JSON form: reading it into a raw tree, and the readers and
// validators of predicate parameters.
//
// Node forms, by "op": {"op":"predicate","name":..,"params":..}, {"op":"and"|"or",
// "left":..,"right":..}, {"op":"not","expr":..}; or the same fields as an array whose
// first element is the op: ["and", left, right].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/filter/model.hpp"

namespace tamsu::filter {

using Json = nlohmann::json;

inline constexpr std::string_view kFilterLabel = "<filter>";

// Deepest nesting of alternating and/or/not nodes a filter may have. Chains of one
// operator (and(and(and(..)))) are flattened while reading and do not count, so an
// "or" over many thousands of regions works; deeper alternations fail cleanly.
inline constexpr std::size_t kMaxFilterNesting = 1000;

// An invalid-source error labelled "<filter>".
TamsuError filter_error(std::string_view message);

struct RawExpr;

struct RawPredicate {
  std::string name;
  Json params;  // null when absent
};
// A chain of one operator in reading order (and(and(a, b), c) reads as [a, b, c]).
struct RawAnd {
  std::vector<RawExpr> terms;
};
struct RawOr {
  std::vector<RawExpr> terms;
};
struct RawNot {
  Box<RawExpr> inner;
};

struct RawExpr {
  std::variant<RawPredicate, RawAnd, RawOr, RawNot> node;
};

// Reads a JSON value as a raw filter tree; structural problems fail with
// "invalid filter IR: {detail}".
Result<RawExpr> read_raw_expr(const Json& value);

// Parameter readers; `name` is the parameter key.
Result<std::string> required_string(const Json& params, std::string_view name);
Result<std::vector<std::string>> required_string_set(const Json& params, std::string_view name);
Result<std::optional<float>> optional_rate(const Json& params, std::string_view name);
Result<float> required_rate(const Json& params, std::string_view name);
Result<std::optional<std::uint32_t>> optional_u32(const Json& params, std::string_view name);
Result<std::optional<float>> optional_nonnegative_f32(const Json& params, std::string_view name);

template <class T>
Status validate_range(std::string_view predicate_name, const Range<T>& range) {
  if (!range.min && !range.max) {
    return filter_error(std::string(predicate_name) + " predicate requires at least one threshold");
  }
  if (range.min && range.max && *range.min > *range.max) {
    return filter_error(std::string(predicate_name) + " predicate min must be <= max");
  }
  return ok_status();
}

// "chrom:start-end", 1-based inclusive; start and end accept one leading "+".
Result<Region> parse_region(std::string_view text);

}  // namespace tamsu::filter
