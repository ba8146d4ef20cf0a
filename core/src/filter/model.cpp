/*
 * Builds the readable one-line text of compiled filter expressions and predicates. describe(Expr)
 * visits the expression variant and hands predicates to describe(Predicate) and and/or chains to
 * describe_terms. describe_terms calls back into describe(Expr) for each term, so the text nests
 * exactly as the tree does. Numbers go through format_number.
 */
#include "core/filter/model.hpp"

#include <charconv>

#include "core/overloaded.hpp"

namespace tamsu::filter {

namespace {

// Joins the terms with ", " inside name(...), so an empty chain prints as "and()". Recursion depth
// follows the tree's nesting, not the length of a chain.
std::string describe_terms(const char* name, const std::vector<Expr>& terms) {
  std::string text = name;
  text += "(";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) text += ", ";
    text += describe(terms[i]);
  }
  return text + ")";
}

}  // namespace

std::string format_number(float value) {
  char buffer[64];
  // to_chars with no format gives the shortest text that reads back as the same float. Its ptr
  // marks where that text ends, because the buffer is not null-terminated.
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

std::string format_number(std::uint32_t value) { return std::to_string(value); }

std::string describe(const Predicate& predicate) {
  return std::visit(
      Overloaded{
          [](const ChromPredicate& p) { return "chrom(" + p.value + ")"; },
          [](const RegionPredicate& p) {
            return "region(" + p.region.chrom + ":" + std::to_string(p.region.start) + "-" +
                   std::to_string(p.region.end) + ")";
          },
          [](const IdInPredicate& p) {
            std::string text = "id_in(";
            // Ids are joined by bare commas, unlike the ", " between expression terms, and an
            // empty set prints as "id_in()".
            for (std::size_t i = 0; i < p.ids.size(); ++i) text += (i ? "," : "") + p.ids[i];
            return text + ")";
          },
          [](const SnpPredicate&) { return std::string("snp"); },
          [](const BiallelicPredicate&) { return std::string("biallelic"); },
          [](const QualPredicate& p) { return describe_range("qual", p.bounds); },
          [](const MafPredicate& p) { return describe_range("maf", p.bounds); },
          [](const MacPredicate& p) { return describe_range("mac", p.bounds); },
          [](const MissingRatePredicate& p) {
            return "missing_rate(max=" + format_number(p.max) + ")";
          },
          [](const PolymorphicPredicate&) { return std::string("polymorphic"); },
      },
      predicate);
}

std::string describe(const Expr& expr) {
  return std::visit(Overloaded{
                        [](const ConstTrue&) { return std::string("true"); },
                        [](const ConstFalse&) { return std::string("false"); },
                        [](const Predicate& p) { return describe(p); },
                        [](const AndExpr& e) { return describe_terms("and", e.terms); },
                        [](const OrExpr& e) { return describe_terms("or", e.terms); },
                        [](const NotExpr& e) { return "not(" + describe(*e.inner) + ")"; },
                    },
                    expr.node);
}

}  // namespace tamsu::filter
