// The filter language: JSON text through parsing, the raw IR, compilation and
// simplification, and the decisions on a few variants.
#include <nlohmann/json.hpp>

#include "core/filter/expression.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamsu;
  // With exceptions off, malformed JSON yields a discarded value instead of throwing.
  const auto json = filter::Json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  Result<filter::VariantFilter> compiled = filter::VariantFilter::from_json_value(json);
  if (!compiled.ok()) {
    // Only internal errors abort; any other compile error is an expected rejection of the input.
    if (compiled.error().kind() == ErrorKind::internal) std::abort();
    return 0;
  }
  VariantRecord records[3];
  records[0] = VariantRecord{"1", "rs1", "A", "G", "A", "G", "A", "G", 30.0f, 100};
  records[1] = VariantRecord{"2", "rs2", "AT", "A", "AT", "A,C", "AT", "A", std::nullopt, 5};
  records[2] = VariantRecord{"X", ".", "C", "T", std::nullopt, std::nullopt, "C", "T", 0.0f, 1};
  // Each fixed record goes through both decision paths. The results are discarded because only
  // crashes and aborts count as findings.
  for (const VariantRecord& record : records) {
    (void)compiled->partial_decision(record);
    filter::VariantRecordView view(record);
    (void)compiled->evaluate(view, nullptr);
  }
  (void)compiled->genotype_filter_plan();
  return 0;
}
