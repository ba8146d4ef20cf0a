/*
 * Reads the JSON form of a filter into a RawExpr tree and supplies the checks that turn predicate
 * parameters into typed values. Each node may be an object tagged by "op" or an array whose first
 * element is the tag. read_header reduces either form to a RawHeader of borrowed field pointers,
 * and read_from_header builds the node from that header. Runs of the same and/or operator are
 * flattened into one term list without recursion, and nesting through negations, alternations and
 * predicate params is capped at kMaxFilterNesting. The parameter readers and parse_region report
 * failures through filter_error, so these errors share one invalid-source label.
 */
#include "core/filter/ir.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "core/decimal.hpp"

namespace tamsu::filter {

namespace {

enum class Op { predicate, and_chain, or_chain, negation };

// One node's form and its (borrowed) fields, before its children are read.
struct RawHeader {
  Op op;
  const Json* first = nullptr;   // name, left or expr
  const Json* second = nullptr;  // params (may be null) or right
};

// Prefixes every shape error, so a message reads, e.g., "invalid filter IR: missing field `op`".
TamsuError structure_error(std::string_view detail) {
  return filter_error("invalid filter IR: " + std::string(detail));
}

// How the JSON reader names an unexpected value, e.g. "integer `5`".
std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

TamsuError invalid_type(const Json& value, std::string_view expected) {
  return structure_error("invalid type: " + describe_json_value(value) + ", expected " +
                         std::string(expected));
}

TamsuError missing_field(std::string_view field) {
  return structure_error("missing field `" + std::string(field) + "`");
}

// Tags match exactly and case-sensitively; a tag of 5 gives "invalid type: integer `5`, expected
// variant identifier".
Result<Op> read_op(const Json& tag) {
  if (!tag.is_string()) return invalid_type(tag, "variant identifier");
  const auto& text = tag.get_ref<const std::string&>();
  if (text == "predicate") return Op::predicate;
  if (text == "and") return Op::and_chain;
  if (text == "or") return Op::or_chain;
  if (text == "not") return Op::negation;
  return structure_error("unknown variant `" + text +
                         "`, expected one of `predicate`, `and`, `or`, `not`");
}

// The returned pointer borrows from `object`, so a RawHeader is valid only while the JSON it was
// read from lives.
const Json* find_field(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

Result<RawHeader> read_object_header(const Json& object) {
  const Json* tag = find_field(object, "op");
  if (tag == nullptr) return missing_field("op");
  TAMSU_ASSIGN_OR_RETURN(const Op op, read_op(*tag));
  RawHeader header{op};
  // Fills the slot and fails with missing_field when the key is absent, which leaves params as the
  // only optional field.
  const auto require = [&](const char* key, const Json*& slot) -> Status {
    slot = find_field(object, key);
    if (slot == nullptr) return missing_field(key);
    return ok_status();
  };
  switch (op) {
    case Op::predicate:
      TAMSU_TRY(require("name", header.first));
      // Absent params leave this null; read_from_header then substitutes a null JSON value.
      header.second = find_field(object, "params");
      break;
    case Op::and_chain:
    case Op::or_chain:
      TAMSU_TRY(require("left", header.first));
      TAMSU_TRY(require("right", header.second));
      break;
    case Op::negation: TAMSU_TRY(require("expr", header.first)); break;
  }
  return header;
}

const char* struct_variant_expectation(Op op) {
  switch (op) {
    case Op::predicate: return "struct variant RawExpr::Predicate with 2 elements";
    case Op::and_chain: return "struct variant RawExpr::And with 2 elements";
    case Op::or_chain: return "struct variant RawExpr::Or with 2 elements";
    case Op::negation: return "struct variant RawExpr::Not with 1 element";
  }
  return "";
}

Result<RawHeader> read_array_header(const Json& array) {
  // An empty array has no tag to read.
  if (array.empty()) return structure_error("invalid length 0, expected internally tagged enum RawExpr");
  TAMSU_ASSIGN_OR_RETURN(const Op op, read_op(array[0]));
  // Counts the elements after the tag: ["not", x] has 1 field and ["and", l, r] has 2.
  const std::size_t fields = array.size() - 1;
  // "params" may be left out; every other field is required.
  const bool fits = op == Op::predicate ? (fields == 1 || fields == 2)
                                        : fields == (op == Op::negation ? 1u : 2u);
  if (!fits) {
    return structure_error("invalid length " + std::to_string(fields) + ", expected " +
                           struct_variant_expectation(op));
  }
  RawHeader header{op};
  header.first = &array[1];
  // A one-field predicate keeps `second` null; for and/or, `fields` is always 2 here.
  if (fields == 2) header.second = &array[2];
  return header;
}

Result<RawHeader> read_header(const Json& value) {
  if (value.is_object()) return read_object_header(value);
  if (value.is_array()) return read_array_header(value);
  return invalid_type(value, "internally tagged enum RawExpr");
}

Result<RawExpr> read_node(const Json& value, std::size_t depth);

TamsuError nesting_error() {
  return structure_error("filter nesting exceeds " + std::to_string(kMaxFilterNesting) + " levels");
}

// Whether JSON nests deeper than `limit` levels, found without recursion: copying or
// comparing a JSON value recurses once per level, so over-deep parameters are refused
// before anything touches them.
bool nests_deeper_than(const Json& value, std::size_t limit) {
  // An explicit stack of (node, depth) pairs, with the root at depth 0.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    // With limit 2, {"a":{"b":1}} has objects at depths 0 and 1 and a skipped scalar, so the
    // result is false; {"a":{"b":{}}} reaches an empty object at depth 2 and returns true, since
    // empty arrays and objects count too.
    if (depth >= limit) return true;
    for (const Json& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

// Reads a node whose header is known; `depth` counts enclosing alternations.
Result<RawExpr> read_from_header(const RawHeader& header, std::size_t depth) {
  // The check runs on entry with the root at depth 0, so not(not(p)) reads p at depth 2, and any
  // node deeper than kMaxFilterNesting is refused.
  if (depth > kMaxFilterNesting) return nesting_error();
  switch (header.op) {
    case Op::predicate: {
      // Params are depth-checked before they are copied into RawPredicate, because that copy
      // recurses once per level.
      if (!header.first->is_string()) return invalid_type(*header.first, "a string");
      if (header.second && nests_deeper_than(*header.second, kMaxFilterNesting)) {
        return nesting_error();
      }
      RawPredicate predicate{header.first->get<std::string>(),
                             header.second ? *header.second : Json()};
      return RawExpr{std::move(predicate)};
    }
    case Op::negation: {
      TAMSU_ASSIGN_OR_RETURN(RawExpr inner, read_node(*header.first, depth + 1));
      return RawExpr{RawNot{Box<RawExpr>(std::move(inner))}};
    }
    case Op::and_chain:
    case Op::or_chain: break;
  }
  // Flatten the chain of this operator without recursion: pending holds the nodes still
  // to visit, the next one last, so terms come out in reading order.
  std::vector<RawExpr> terms;
  // For and(and(a, b), c), pending starts as [c, inner]; the inner node has the same operator and
  // pushes b then a, giving [c, b, a], so the terms come out as a, b, c.
  std::vector<const Json*> pending{header.second, header.first};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    TAMSU_ASSIGN_OR_RETURN(const RawHeader child, read_header(*node));
    // Only children with the same operator are spliced in, and they add no depth; an "or" inside
    // an "and" becomes a single term read at depth + 1.
    if (child.op == header.op) {
      pending.push_back(child.second);
      pending.push_back(child.first);
      continue;
    }
    TAMSU_ASSIGN_OR_RETURN(RawExpr term, read_from_header(child, depth + 1));
    terms.push_back(std::move(term));
  }
  if (header.op == Op::and_chain) return RawExpr{RawAnd{std::move(terms)}};
  return RawExpr{RawOr{std::move(terms)}};
}

Result<RawExpr> read_node(const Json& value, std::size_t depth) {
  TAMSU_ASSIGN_OR_RETURN(const RawHeader header, read_header(value));
  return read_from_header(header, depth);
}

std::string quoted(std::string_view name) {
  std::string text;
  text.reserve(name.size() + 2);
  text.append(1, '"').append(name).append(1, '"');
  return text;
}

// Produces messages like: predicate parameter "ids" must be a string array.
TamsuError parameter_error(std::string_view name, std::string_view rule) {
  return filter_error("predicate parameter " + quoted(name) + " " + std::string(rule));
}

TamsuError params_not_object() { return filter_error("predicate params must be a JSON object"); }

// The value under `name`, or nullptr when absent. `params` must be an object.
const Json* find_param(const Json& params, std::string_view name) {
  const auto found = params.find(name);
  return found == params.end() ? nullptr : &*found;
}

}  // namespace

// Every error raised in this file passes through here and becomes an invalid-source error under
// kFilterLabel.
TamsuError filter_error(std::string_view message) {
  return TamsuError::invalid_source(kFilterLabel, message);
}

// The top-level entry point; the root starts at depth 0 for the nesting cap.
Result<RawExpr> read_raw_expr(const Json& value) { return read_node(value, 0); }

Result<std::string> required_string(const Json& params, std::string_view name) {
  if (!params.is_object()) return params_not_object();
  const Json* value = find_param(params, name);
  // A missing value, a non-string and an empty string all produce the same error.
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return parameter_error(name, "must be a non-empty string");
  }
  return value->get<std::string>();
}

Result<std::vector<std::string>> required_string_set(const Json& params, std::string_view name) {
  if (!params.is_object()) return params_not_object();
  const Json* value = find_param(params, name);
  if (value == nullptr || !value->is_array()) return parameter_error(name, "must be a string array");
  std::vector<std::string> ids;
  ids.reserve(value->size());
  // Holds views into the JSON element strings, which outlive the loop, so the duplicate check
  // copies nothing.
  std::unordered_set<std::string_view> seen;
  seen.reserve(value->size());
  for (const Json& element : *value) {
    if (!element.is_string()) return parameter_error(name, "must contain only strings");
    const auto& text = element.get_ref<const std::string&>();
    if (!seen.insert(text).second) return parameter_error(name, "must not contain duplicates");
    ids.push_back(text);
  }
  // Sorted because metadata_predicate_holds looks up ids with lower_bound. An empty array is
  // accepted and matches no id.
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<std::optional<float>> optional_rate(const Json& params, std::string_view name) {
  if (!params.is_object()) return params_not_object();
  const Json* value = find_param(params, name);
  // An absent rate is an empty result, not an error; required_rate turns that case into "is
  // required".
  if (value == nullptr) return std::optional<float>();
  if (!value->is_number()) return parameter_error(name, "must be numeric");
  const double rate = value->get<double>();
  // The negated form also rejects NaN. The bounds are inclusive, so 0 and 1 pass and 1.5 fails.
  if (!(rate >= 0.0 && rate <= 1.0)) return parameter_error(name, "must be between 0 and 1");
  return std::optional<float>(static_cast<float>(rate));
}

Result<float> required_rate(const Json& params, std::string_view name) {
  TAMSU_ASSIGN_OR_RETURN(const std::optional<float> rate, optional_rate(params, name));
  if (!rate) return parameter_error(name, "is required");
  return *rate;
}

Result<std::optional<std::uint32_t>> optional_u32(const Json& params, std::string_view name) {
  if (!params.is_object()) return params_not_object();
  const Json* value = find_param(params, name);
  if (value == nullptr) return std::optional<std::uint32_t>();
  std::uint64_t number = 0;
  // Accepts unsigned or non-negative signed JSON integers. Floats such as 3.0 are rejected, and
  // 4294967296 passes this step but then exceeds UINT32_MAX and is reported as out of range.
  if (value->is_number_unsigned()) {
    number = value->get<std::uint64_t>();
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    number = static_cast<std::uint64_t>(value->get<std::int64_t>());
  } else {
    return parameter_error(name, "must be a non-negative integer");
  }
  if (number > UINT32_MAX) return parameter_error(name, "is out of range");
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(number));
}

Result<std::optional<float>> optional_nonnegative_f32(const Json& params, std::string_view name) {
  // Unlike the other readers, non-object params yield no value rather than an error.
  if (!params.is_object()) return std::optional<float>();
  const Json* value = find_param(params, name);
  if (value == nullptr) return std::optional<float>();
  // A non-number fails the same test as a negative or non-finite number, and all three get one
  // message.
  const double number = value->is_number() ? value->get<double>() : -1.0;
  if (!value->is_number() || number < 0.0 || !std::isfinite(number)) {
    return filter_error(std::string(name) + " must be a non-negative finite number");
  }
  return std::optional<float>(static_cast<float>(number));
}

Result<Region> parse_region(std::string_view text) {
  static constexpr const char* kSyntax = "invalid region syntax; expected chrom:start-end";
  // "chr1:100-200" splits at the first colon into chrom "chr1", then at the first dash after it
  // into start 100 and end 200; a chrom therefore never contains a colon.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return filter_error(kSyntax);
  const std::string_view chrom = text.substr(0, colon);
  const std::string_view coordinates = text.substr(colon + 1);
  const std::size_t dash = coordinates.find('-');
  if (dash == std::string_view::npos) return filter_error(kSyntax);

  const char* reason = nullptr;
  // On failure, parse_u32_decimal sets `reason`, which is appended to the message.
  const std::optional<std::uint32_t> start = parse_u32_decimal(coordinates.substr(0, dash), reason);
  if (!start) return filter_error(std::string("invalid region start coordinate: ") + reason);
  const std::optional<std::uint32_t> end = parse_u32_decimal(coordinates.substr(dash + 1), reason);
  if (!end) return filter_error(std::string("invalid region end coordinate: ") + reason);
  const std::uint32_t first = *start;
  const std::uint32_t last = *end;
  // This check runs only after both numbers parse, so ":x-1" reports the start coordinate rather
  // than the empty chrom. Coordinates are 1-based and inclusive: "chr1:5-5" is one base, and a
  // start of 0 is refused.
  if (chrom.empty() || first == 0 || first > last) {
    return filter_error("invalid region coordinates; expected 1-based start <= end");
  }
  return Region{std::string(chrom), first, last};
}

}  // namespace tamsu::filter
