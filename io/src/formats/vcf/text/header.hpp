// The text VCF header: meta lines are skipped, the #CHROM line gives the samples.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "io/formats/vcf/text/metadata.hpp"

namespace tamsu::stream {
class LineReader;
}  // namespace tamsu::stream

namespace tamsu::vcf {

// Reads header lines up to and including #CHROM and returns one record per sample
// column; the reader is left at the first record.
Result<std::vector<SampleRecord>> read_sample_records_from_header(
    std::string_view path, stream::LineReader& reader);

// The column-to-record step for one #CHROM line (its trailing CR/LF are ignored).
// Errors name "<vcf header>" rather than the file.
Result<std::vector<SampleRecord>> sample_records_from_chrom_header(std::string_view line);

}  // namespace tamsu::vcf
