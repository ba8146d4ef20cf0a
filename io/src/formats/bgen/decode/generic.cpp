/*
 * Decodes the selected samples of a parsed BGEN probability block into float a1 dosages or phased
 * haplotype values, for any bit depth and for blocks with missing samples.
 * decode_buffered_dosage_values and decode_buffered_haplotype_values parse the decompressed
 * payload held in their buffers, send complete phased 16-bit and unphased 8-bit blocks to the fast
 * decoders, and otherwise use walk_selected_samples. That walker reads each wanted sample's two
 * stored values through a bit reader and reports it, by output position, to a missing or a called
 * callback. Missing outputs are zeroed and their positions listed, while out-of-range unphased
 * probabilities and selections past the block end become errors.
 */
#include "io/formats/bgen/decode/generic.hpp"

#include <algorithm>
#include <bit>

#include "io/formats/bgen/decode/fast.hpp"

namespace tamsu::bgen {

namespace {

// The largest accepted unphased dosage: the float just above 2.000000.
const float kUpperDosage = std::bit_cast<float>(std::uint32_t{0x40000004u});

// Largest value a bits-wide field can hold, used as the divisor that turns stored integers into
// probabilities; for example, bits = 8 gives 255.
std::uint64_t scale_of(unsigned bits) { return (std::uint64_t{1} << bits) - 1; }

// Walks the stored samples of a validated block, calling missing(output position) for
// each selected missing sample and called(x0, x1) for each selected called sample.
// Stops once every selected sample has been visited.
template <class Missing, class Called>
Status walk_selected_samples(std::string_view path, const DecodedDosageVariant& block,
                             std::span<const std::uint64_t> selected, Missing&& on_missing,
                             Called&& on_called) {
  const unsigned bits = block.bits;
  LittleEndianBitReader reader(block.packed);
  std::size_t next = 0;
  // When no sample is missing, or missing samples still store their values, sample s's pair starts
  // at bit 2 * bits * s, so selections can be visited in any order by seeking. Otherwise missing
  // samples take no bits, and positions depend on how many earlier samples are missing.
  if (!block.any_missing || block.missing_stored) {
    // Every sample has its two values: each selected one is found directly.
    for (; next < selected.size(); ++next) {
      const std::uint64_t s = selected[next];
      // Checked before seeking, so a selection past the block's sample count is reported as
      // truncated data instead of being read.
      if (s >= block.sample_count) return packed_bytes_truncated(path);
      if (block.any_missing && block.is_missing(s)) {
        on_missing(next);
        continue;
      }
      // For example, bits = 8 and s = 3 seek to bit 48, which is byte 6.
      reader.seek(2 * bits * s);
      const std::uint32_t x0 = reader.read_u32(bits);
      const std::uint32_t x1 = reader.read_u32(bits);
      TAMSU_TRY(on_called(next, x0, x1));
    }
    return ok_status();
  }
  // Matches selected[next] against ascending s, so every selection is found only when selected is
  // strictly ascending. An out-of-order or duplicate entry is never matched, leaves next short,
  // and is reported as truncation below.
  for (std::uint64_t s = 0; s < block.sample_count && next < selected.size(); ++s) {
    const bool wanted = selected[next] == s;
    if (block.is_missing(s)) {
      if (wanted) on_missing(next++);
      continue;
    }
    if (!wanted) {
      reader.skip(2 * bits);
      continue;
    }
    const std::uint32_t x0 = reader.read_u32(bits);
    const std::uint32_t x1 = reader.read_u32(bits);
    TAMSU_TRY(on_called(next++, x0, x1));
  }
  // The block ran out of samples before every selection was seen.
  if (next < selected.size()) return packed_bytes_truncated(path);
  return ok_status();
}

// p0 and p1 are the first two stored probabilities and p2 is the implied third; the a1 dosage is
// p1 + 2 * p2. For example, with scale 255, (0, 255) gives 1 and (0, 0) gives 2.
float unphased_dosage_or_nan(std::uint32_t x0, std::uint32_t x1, float scale) {
  const float p0 = static_cast<float>(x0) / scale;
  const float p1 = static_cast<float>(x1) / scale;
  const float p2 = (1.0f - p0) - p1;
  const float dosage = p1 + 2.0f * p2;
  // Small excursions from rounding, down to -1e-6 and up to kUpperDosage, are accepted and clamped
  // into [0, 2]. The negated comparisons also reject NaN intermediates.
  if (!(p2 >= -1e-6f) || !(dosage >= -1e-6f) || !(dosage <= kUpperDosage)) {
    return std::bit_cast<float>(std::uint32_t{0x7FC00000u});
  }
  return std::clamp(dosage, 0.0f, 2.0f);
}

// Computed in double and clamped to [0, 2]; for example, at 16 bits, x0 = 65535 and x1 = 0 give 1.
float phased_dosage(std::uint32_t x0, std::uint32_t x1, double scale) {
  const double dosage = 2.0 - static_cast<double>(x0) / scale - static_cast<double>(x1) / scale;
  return static_cast<float>(std::clamp(dosage, 0.0, 2.0));
}

// For example, x = 0 gives 1, and x = scale gives 0.
float haplotype_value(std::uint32_t x, double scale) {
  return static_cast<float>(std::clamp(1.0 - static_cast<double>(x) / scale, 0.0, 1.0));
}

}  // namespace

TamsuError malformed_probability_values(std::string_view path) {
  return TamsuError::invalid_source(path,
                                    "bgen malformed probability values produce invalid a1 dosage");
}

TamsuError packed_bytes_truncated(std::string_view path) {
  return TamsuError::invalid_source(path, "bgen packed probability bytes are truncated");
}

Status decode_generic_dosage_values(std::string_view path, const DecodedDosageVariant& block,
                                    std::span<const std::uint64_t> selected,
                                    std::vector<float>& values,
                                    std::vector<std::uint64_t>& missing) {
  values.resize(selected.size());
  missing.clear();
  // Missing outputs read as 0 and are listed by output position.
  const auto on_missing = [&](std::size_t k) {
    missing.push_back(k);
    values[k] = 0.0f;
  };
  if (block.phased) {
    const double scale = static_cast<double>(scale_of(block.bits));
    return walk_selected_samples(path, block, selected, on_missing,
                                 [&](std::size_t k, std::uint32_t x0, std::uint32_t x1) {
                                   values[k] = phased_dosage(x0, x1, scale);
                                   return ok_status();
                                 });
  }
  const float scale = static_cast<float>(scale_of(block.bits));
  return walk_selected_samples(path, block, selected, on_missing,
                               [&](std::size_t k, std::uint32_t x0, std::uint32_t x1) -> Status {
                                 const float dosage = unphased_dosage_or_nan(x0, x1, scale);
                                 // Self-inequality detects the rejection value returned by
                                 // unphased_dosage_or_nan.
                                 if (dosage != dosage) return malformed_probability_values(path);
                                 values[k] = dosage;
                                 return ok_status();
                               });
}

Status decode_buffered_dosage_values(std::string_view path, std::uint32_t header_sample_count,
                                     std::span<const std::uint64_t> selected,
                                     DosageDecodeBuffers& buffers) {
  TAMSU_ASSIGN_OR_RETURN(
      const DecodedDosageVariant block,
      DecodedDosageVariant::decode(path, buffers.payload.decompressed, header_sample_count));
  // The phased fast path needs a complete block. Phased blocks with missing samples, or at other
  // bit depths, fall through to the generic decoder.
  if (block.phased && block.bits == 16 && !block.any_missing) {
    // Cleared because the complete-block decoders never write missing, so stale positions from an
    // earlier variant would otherwise remain.
    buffers.missing.clear();
    return decode_selected_called_phased_16bit_a1_dosages(path, block, selected, buffers.values);
  }
  if (!block.phased && block.bits == 8) {
    if (!block.any_missing) {
      buffers.missing.clear();
      return decode_selected_called_unphased_8bit_a1_dosages(path, block, selected,
                                                             buffers.values);
    }
    return decode_selected_unphased_8bit_a1_dosages(path, block, selected, buffers.values,
                                                    buffers.missing);
  }
  return decode_generic_dosage_values(path, block, selected, buffers.values, buffers.missing);
}

Status decode_buffered_haplotype_values(std::string_view path, std::uint32_t header_sample_count,
                                        std::span<const std::uint64_t> selected,
                                        HaplotypeDecodeBuffers& buffers) {
  TAMSU_ASSIGN_OR_RETURN(
      const DecodedDosageVariant block,
      DecodedDosageVariant::decode(path, buffers.payload.decompressed, header_sample_count));
  // Haplotype values exist only for phased blocks.
  if (!block.phased) {
    return TamsuError::unsupported_representation(
        "unsupported bgen unphased probability block in retained haplotype dosage variant");
  }
  // Cleared up front because the missing callback below only appends.
  buffers.missing.clear();
  buffers.sample_missing.clear();
  if (block.bits == 16 && !block.any_missing) {
    return decode_selected_called_phased_16bit_haplotypes(path, block, selected, buffers.values,
                                                          buffers.sample_dosages);
  }
  buffers.values.resize(2 * selected.size());
  buffers.sample_dosages.resize(selected.size());
  const double scale = static_cast<double>(scale_of(block.bits));
  return walk_selected_samples(
      path, block, selected,
      [&](std::size_t k) {
        buffers.values[2 * k] = 0.0f;
        buffers.values[2 * k + 1] = 0.0f;
        // Both haplotype positions, 2k and 2k + 1, are listed, while sample_missing records the
        // sample index k.
        buffers.missing.push_back(2 * k);
        buffers.missing.push_back(2 * k + 1);
        buffers.sample_dosages[k] = 0.0f;
        buffers.sample_missing.push_back(k);
      },
      [&](std::size_t k, std::uint32_t x0, std::uint32_t x1) {
        const float h0 = haplotype_value(x0, scale);
        const float h1 = haplotype_value(x1, scale);
        buffers.values[2 * k] = h0;
        buffers.values[2 * k + 1] = h1;
        // The sample dosage is the sum of its two haplotypes; for example, 0.25 + 1 gives 1.25.
        buffers.sample_dosages[k] = std::min(h0 + h1, 2.0f);
        return ok_status();
      });
}

}  // namespace tamsu::bgen
