#include "io/formats/vcf/text/gt.hpp"

#include <array>
#include <cstring>
#include <string>

#include "core/filter/stats.hpp"
#include "core/platform.hpp"
#include "io/formats/vcf/text/sample_columns.hpp"
#include "io/formats/vcf/text/plain_columns.hpp"

#if TAMSU_X86_SIMD
#include <emmintrin.h>
#endif

namespace tamsu::vcf {

namespace {

constexpr std::uint8_t kRefused = 0xFF;
constexpr const char* kMissingGtValue = "sample is missing GT value";
constexpr const char* kPhasedReason = "expected diploid phased biallelic hardcall";
constexpr const char* kUnphasedReason =
    "contains an unphased GT separator in a retained haplotype variant";

// Allele bytes: '0' -> 0, '1' -> 1, '.' -> 2, anything else -> 3.
constexpr std::array<std::uint8_t, 256> make_allele_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (auto& c : classes) c = 3;
  classes['0'] = 0;
  classes['1'] = 1;
  classes['.'] = 2;
  return classes;
}
constexpr std::array<std::uint8_t, 256> kAlleleClass = make_allele_classes();

constexpr std::array<float, 4> kCodeValue = {0.0f, 1.0f, 2.0f, 0.0f};

inline std::uint8_t allele_class(char c) { return kAlleleClass[static_cast<unsigned char>(c)]; }

// Allele bytes relative to '.': '.' -> 0, '0' -> 2, '1' -> 3 (1 is '/', never an allele).
// Pairs of those offsets index the hard-call codes directly.
constexpr std::array<std::uint8_t, 16> kOffsetPairCode = {
    3,        kRefused, kRefused, kRefused,  // ./. ./? ./0 ./1
    kRefused, kRefused, kRefused, kRefused,  // ?/.
    kRefused, kRefused, 0,        1,         // 0/. 0/? 0/0 0/1
    kRefused, kRefused, 1,        2};        // 1/. 1/? 1/0 1/1

// The code of one of the ten inline tokens, or kRefused.
inline std::uint8_t inline_gt_code(std::string_view token) {
  if (token.size() != 3 || (token[1] != '/' && token[1] != '|')) return kRefused;
  const unsigned first = static_cast<unsigned char>(token[0]) - unsigned{'.'};
  const unsigned second = static_cast<unsigned char>(token[2]) - unsigned{'.'};
  if ((first | second) > 3) return kRefused;
  return kOffsetPairCode[first * 4 + second];
}

TamsuError missing_gt_error(std::string_view path, const TextVcfRecord& record) {
  return TamsuError::invalid_source(
      path, "vcf record " + text_record_label(record) + " is missing FORMAT/GT");
}

TamsuError unsupported_gt_error(std::string_view path, const TextVcfRecord& record,
                                const char* reason) {
  return TamsuError::invalid_source(
      path, "vcf record " + text_record_label(record) + " has unsupported GT: " + reason);
}

// An allele written as an unsigned decimal ("+" allowed) of 2 or more.
bool is_allele_index_two_or_more(std::string_view allele) {
  if (!allele.empty() && allele.front() == '+') allele.remove_prefix(1);
  if (allele.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : allele) {
    if (c < '0' || c > '9') return false;
    if (value < 2) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value >= 2;
}

Result<filter::VariantStats> stats_from_codes(const std::array<std::uint64_t, 4>& counts) {
  return filter::variant_stats_from_counts(counts[0], counts[1], counts[2], counts[3]);
}

struct PhasedToken {
  std::uint8_t first = 0;   // allele classes: 0, 1, or 2 for "."
  std::uint8_t second = 0;
};

// Refusal reasons of a phased token; null when it decodes.
inline const char* check_phased_token(std::string_view token, PhasedToken& alleles) {
  if (token.size() != 3) return kPhasedReason;
  alleles.first = allele_class(token[0]);
  alleles.second = allele_class(token[2]);
  if (alleles.first == 3 || alleles.second == 3 || (token[1] != '|' && token[1] != '/')) {
    return kPhasedReason;
  }
  return token[1] == '/' ? kUnphasedReason : nullptr;
}

// The code of a phased pair for statistics: missing if either allele is missing.
inline std::uint8_t phased_code(PhasedToken alleles) {
  if (alleles.first == 2 || alleles.second == 2) return 3;
  return static_cast<std::uint8_t>(alleles.first + alleles.second);
}

// Walks the selected GT tokens of a haplotype read; `visit(alleles, k)` takes each.
template <class Visit>
Status walk_phased_tokens(std::string_view path, const TextVcfRecord& record,
                          std::span<const std::uint64_t> selected, Visit&& visit) {
  const std::optional<std::size_t> key = find_format_key(record.sample_text, "GT");
  if (!key) return missing_gt_error(path, record);
  const char* reason = nullptr;
  const FormatScanStatus status = scan_selected_format_tokens(
      record.sample_text, *key, selected, [&](std::string_view token, std::size_t k) {
        PhasedToken alleles;
        reason = check_phased_token(token, alleles);
        if (reason != nullptr) return false;
        visit(alleles, k);
        return true;
      });
  if (status == FormatScanStatus::ok) return ok_status();
  if (status != FormatScanStatus::action_failed) {
    return unsupported_gt_error(path, record, format_scan_reason(status, kMissingGtValue));
  }
  if (reason == kUnphasedReason) {
    return TamsuError::unsupported_representation(
        "vcf record " + text_record_label(record) + " has unsupported GT: " + reason);
  }
  return unsupported_gt_error(path, record, reason);
}

#if TAMSU_X86_SIMD
// One bit per byte of the 64 bytes at p that equals c.
inline std::uint64_t byte_mask_64(const __m128i (&bytes)[4], char c) {
  const __m128i wanted = _mm_set1_epi8(c);
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const auto bits =
        static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes[i], wanted)));
    mask |= std::uint64_t{bits} << (16 * i);
  }
  return mask;
}

// The codes of 16 diploid calls in the 64 bytes at p ("a/b<tab>" sixteen times, as
// GT-only files hold them), two bits at bits 4i and 4i + 1; nothing unless all sixteen
// are among the ten decodable tokens and every column is exactly four bytes long.
inline std::optional<std::uint64_t> regular_gt_codes(const char* p) {
  constexpr std::uint64_t kFirst = 0x1111111111111111ULL;  // byte 4i: the first allele
  __m128i bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
  const std::uint64_t separators = byte_mask_64(bytes, '/') | byte_mask_64(bytes, '|');
  const std::uint64_t tabs = byte_mask_64(bytes, '\t');
  if ((separators & (kFirst << 1)) != (kFirst << 1) || (tabs & (kFirst << 3)) != (kFirst << 3)) {
    return std::nullopt;
  }
  const std::uint64_t ones = byte_mask_64(bytes, '1');
  const std::uint64_t digits = byte_mask_64(bytes, '0') | ones;
  const std::uint64_t dots = byte_mask_64(bytes, '.');
  // Both alleles digits, or both missing.
  const std::uint64_t decodable = (digits & (digits >> 2) & kFirst) | (dots & (dots >> 2) & kFirst);
  if (decodable != kFirst) return std::nullopt;
  return ((ones & kFirst) + ((ones >> 2) & kFirst)) | ((dots & kFirst) * 3);
}
#endif

template <bool CountCodes>
inline void put_call(std::uint8_t code, std::size_t k, float* out, std::uint64_t* missing,
                     std::size_t& found, std::array<std::uint64_t, 4>& counts) {
  out[k] = kCodeValue[code];
  missing[found] = k;
  found += code == 3;
  if constexpr (CountCodes) ++counts[code];
}

// Missing calls are frequent in real files (hard calls of uncertain dosages), so every
// token writes its position and only a missing one advances the count: no branch
// depends on the call. Positions are `first` + the selected sample's place.
template <bool CountCodes>
FormatScanStatus scan_hardcalls_from(std::string_view sample_text, std::size_t key,
                                     std::span<const std::uint64_t> selected, std::size_t first,
                                     float* out, std::uint64_t* missing, std::size_t& found,
                                     std::array<std::uint64_t, 4>& counts, const char*& reason) {
  std::size_t missed = found;  // a local: the stores to `missing` could alias `found`
  const FormatScanStatus status = scan_selected_format_tokens(
      sample_text, key, selected, [&](std::string_view token, std::size_t k) {
        const std::uint8_t code = inline_gt_code(token);
        if (code == kRefused) [[unlikely]] {
          reason = decode_gt_token(token).reason;
          return false;
        }
        put_call<CountCodes>(code, first + k, out, missing, missed, counts);
        return true;
      });
  found = missed;
  return status;
}

// Where a shortcut stopped: the calls of columns [0, done) are decoded and column
// `done` starts at `start`, or the record ended with `status`.
struct ShortcutProgress {
  std::size_t done = 0;
  std::size_t start = 0;
  std::optional<FormatScanStatus> status;
};

// A GT-only record read for every sample, its columns four bytes each: sixteen calls at
// a time from byte masks, while the columns are that regular and 64 bytes remain.
template <bool CountCodes>
ShortcutProgress decode_regular_gt_blocks(std::string_view sample_text, std::size_t n, float* out,
                                          std::uint64_t* missing, std::size_t& found,
                                          std::array<std::uint64_t, 4>& counts) {
  ShortcutProgress progress{0, sample_text.find('\t') + 1, std::nullopt};
#if TAMSU_X86_SIMD
  // Locals, not the references: the stores to `missing` could otherwise alias them.
  std::size_t done = 0;
  std::size_t start = progress.start;
  std::size_t missed = found;
  const std::size_t size = sample_text.size();
  while (done + 16 <= n && start <= size && size - start >= 64) {
    const std::optional<std::uint64_t> codes = regular_gt_codes(sample_text.data() + start);
    if (!codes) break;
    for (std::size_t i = 0; i < 16; ++i) {
      put_call<CountCodes>(static_cast<std::uint8_t>((*codes >> (4 * i)) & 3), done + i, out,
                           missing, missed, counts);
    }
    done += 16;
    start += 64;
  }
  found = missed;
  progress.done = done;
  progress.start = start;
#else
  static_cast<void>(n);
  static_cast<void>(out);
  static_cast<void>(missing);
  static_cast<void>(found);
  static_cast<void>(counts);
#endif
  return progress;
}

// GT first of several keys (GT:DS, GT:AD:DP:GQ:PL), every sample: each column begins
// with its three-byte call and a ":", found from the column start alone. The plain
// columns are decoded a batch at a time (where the machine can) and the rest of the
// record from the first column that walk stops at, a column at a time.
template <bool CountCodes>
ShortcutProgress decode_leading_gts(std::string_view sample_text, std::size_t n, float* out,
                                    std::uint64_t* missing, std::size_t& found,
                                    std::array<std::uint64_t, 4>& counts) {
  const char* const text = sample_text.data();
  const std::size_t size = sample_text.size();
  const std::size_t first = sample_text.find('\t') + 1;  // a GT key implies a FORMAT tab
  const PlainColumnsScan batch = decode_plain_leading_gts(
      sample_text, 0, first, n, out, missing + found, CountCodes ? counts.data() : nullptr);
  // Offsets from the first column the batches left; the scan answers the size of the
  // text after it when no tab is left.
  format_detail::TabScanner tabs(sample_text.substr(batch.offset));
  std::size_t start = batch.offset;
  std::size_t done = batch.column;
  std::size_t missed = found + batch.missing;  // a local: the stores to `missing` could alias `found`
  std::optional<FormatScanStatus> status;
  while (done < n) {
    const std::size_t end = batch.offset + tabs.next_tab();
    if (end - start < 4 || text[start + 3] != ':') break;
    const std::uint8_t code = inline_gt_code(std::string_view(text + start, 3));
    if (code == kRefused) break;
    put_call<CountCodes>(code, done++, out, missing, missed, counts);
    if (end == size) {
      // The last column: any later selected sample lies outside the record.
      status = done < n ? FormatScanStatus::outside_record : FormatScanStatus::ok;
      break;
    }
    start = end + 1;
  }
  found = missed;
  return ShortcutProgress{done, start, status};
}

// Records read for every sample first take a shortcut when GT is their first key; the
// general walk takes over at the first column the shortcut does not take (and reports
// any error), or does everything.
template <bool CountCodes>
FormatScanStatus scan_hardcalls(std::string_view sample_text, FormatKey key,
                                std::span<const std::uint64_t> selected, float* out,
                                std::uint64_t* missing, std::size_t& missing_count,
                                std::array<std::uint64_t, 4>& counts, const char*& reason) {
  std::size_t found = 0;
  const std::size_t n = selected.size();
  ShortcutProgress progress;
  if (key.position == 0 && is_every_sample(selected)) {
    progress = key.last ? decode_regular_gt_blocks<CountCodes>(sample_text, n, out, missing, found, counts)
                        : decode_leading_gts<CountCodes>(sample_text, n, out, missing, found, counts);
  }
  FormatScanStatus status = progress.status.value_or(FormatScanStatus::ok);
  if (!progress.status && progress.done < n) {
    // From the tab before column `done`; an identity selection shifted by `done` is its
    // own prefix.
    status = progress.done == 0
                 ? scan_hardcalls_from<CountCodes>(sample_text, key.position, selected, 0, out,
                                                   missing, found, counts, reason)
                 : scan_hardcalls_from<CountCodes>(sample_text.substr(progress.start - 1),
                                                   key.position, selected.first(n - progress.done),
                                                   progress.done, out, missing, found, counts,
                                                   reason);
  }
  missing_count = found;
  return status;
}

}  // namespace

GtTokenDecode decode_gt_token(std::string_view token) {
  const std::uint8_t code = inline_gt_code(token);
  if (code != kRefused) {
    return GtTokenDecode{GtTokenResult{kCodeValue[code], code, code == 3}, nullptr};
  }
  std::size_t present = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t separator = token.find_first_of("/|", start);
    const std::size_t length = separator == std::string_view::npos ? token.size() - start
                                                                   : separator - start;
    if (length > 0) ++present;
    if (separator == std::string_view::npos) break;
    start = separator + 1;
  }
  if (present != 2) return GtTokenDecode{std::nullopt, "non-diploid GT"};
  start = 0;
  while (true) {
    const std::size_t separator = token.find_first_of("/|", start);
    const std::string_view allele = token.substr(
        start, separator == std::string_view::npos ? std::string_view::npos : separator - start);
    if (is_allele_index_two_or_more(allele)) return GtTokenDecode{std::nullopt, "multiallelic GT"};
    if (separator == std::string_view::npos) break;
    start = separator + 1;
  }
  return GtTokenDecode{std::nullopt, "expected diploid biallelic hardcall"};
}

Status decode_gt_record_into(std::string_view path, const TextVcfRecord& record,
                             std::span<const std::uint64_t> selected, GtDecodeMode mode,
                             float* out, GtDecodeBuffers& buffers) {
  buffers.missing.clear();
  buffers.counts.reset();
  buffers.stats.reset();
  const std::optional<FormatKey> key = locate_format_key(record.sample_text, "GT");
  if (!key) return missing_gt_error(path, record);
  // Room for the batch walk's writes past the list's end too.
  const std::size_t scratch = selected.size() + kPlainColumnsMissingSlack;
  if (buffers.missing_scratch.size() < scratch) buffers.missing_scratch.resize(scratch);
  std::array<std::uint64_t, 4> counts{};
  const char* reason = nullptr;
  std::size_t missing_count = 0;
  std::uint64_t* const missing = buffers.missing_scratch.data();
  const FormatScanStatus status =
      mode == GtDecodeMode::values
          ? scan_hardcalls<false>(record.sample_text, *key, selected, out, missing, missing_count,
                                  counts, reason)
          : scan_hardcalls<true>(record.sample_text, *key, selected, out, missing, missing_count,
                                 counts, reason);
  buffers.missing.assign(missing, missing + missing_count);
  if (status != FormatScanStatus::ok) {
    return unsupported_gt_error(
        path, record,
        status == FormatScanStatus::action_failed ? reason
                                                  : format_scan_reason(status, kMissingGtValue));
  }
  if (mode == GtDecodeMode::counts) {
    buffers.counts = HardcallCounts{counts[0], counts[1], counts[2], counts[3]};
  } else if (mode == GtDecodeMode::stats) {
    TAMSU_ASSIGN_OR_RETURN(filter::VariantStats stats, stats_from_codes(counts));
    buffers.stats = std::move(stats);
  }
  return ok_status();
}

Status decode_phased_gt_dense_record_into(std::string_view path, const TextVcfRecord& record,
                                          std::span<const std::uint64_t> selected,
                                          GtDecodeMode mode, float* out,
                                          HaplotypeDenseDecodeBuffers& buffers) {
  buffers.missing.clear();
  buffers.stats.reset();
  std::array<std::uint64_t, 4> counts{};
  TAMSU_TRY(walk_phased_tokens(path, record, selected, [&](PhasedToken alleles, std::size_t k) {
    const std::uint8_t pair[2] = {alleles.first, alleles.second};
    for (std::size_t h = 0; h < 2; ++h) {
      out[2 * k + h] = pair[h] == 1 ? 1.0f : 0.0f;
      if (pair[h] == 2) buffers.missing.push_back(2 * k + h);
    }
    ++counts[phased_code(alleles)];
  }));
  if (mode == GtDecodeMode::stats) {
    TAMSU_ASSIGN_OR_RETURN(filter::VariantStats stats, stats_from_codes(counts));
    buffers.stats = std::move(stats);
  }
  return ok_status();
}

Status decode_phased_gt_sparse_record(std::string_view path, const TextVcfRecord& record,
                                      std::span<const std::uint64_t> selected, GtDecodeMode mode,
                                      SparseHaplotypeDecode& decoded) {
  decoded.alt_haplotypes.clear();
  decoded.has_missing = false;
  decoded.stats.reset();
  std::array<std::uint64_t, 4> counts{};
  TAMSU_TRY(walk_phased_tokens(path, record, selected, [&](PhasedToken alleles, std::size_t k) {
    const std::uint8_t pair[2] = {alleles.first, alleles.second};
    for (std::size_t h = 0; h < 2; ++h) {
      if (pair[h] == 1) decoded.alt_haplotypes.push_back(2 * k + h);
      if (pair[h] == 2) decoded.has_missing = true;
    }
    ++counts[phased_code(alleles)];
  }));
  if (mode == GtDecodeMode::stats) {
    TAMSU_ASSIGN_OR_RETURN(filter::VariantStats stats, stats_from_codes(counts));
    decoded.stats = std::move(stats);
  }
  return ok_status();
}

bool text_record_has_phased_genotype(const TextVcfRecord& record) {
  const std::optional<std::size_t> key = find_format_key(record.sample_text, "GT");
  if (!key) return false;
  const std::string_view text = record.sample_text;
  const std::size_t columns_start = text.find('\t') + 1;
  // Jump from one "|" to the next and look at which piece of its column it sits in, so
  // an unphased file costs one byte search.
  std::size_t bar = text.find('|', columns_start);
  while (bar != std::string_view::npos) {
    const std::size_t column_start = text.rfind('\t', bar) + 1;
    std::size_t piece = 0;
    for (std::size_t i = column_start; i < bar; ++i) piece += text[i] == ':';
    if (piece == *key) return true;
    bar = text.find('|', bar + 1);
  }
  return false;
}

}  // namespace tamsu::vcf
