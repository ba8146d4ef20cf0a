// The two sides of a PLINK 2 read: the .pgen records, read in increasing variant order
// with the LD reference decoded when a record needs it, and the .pvar records that
// accompany them one to one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dense.hpp"
#include "core/error.hpp"
#include "io/stream/file.hpp"
#include "core/metadata.hpp"
#include "io/formats/plink2/metadata.hpp"
#include "io/formats/plink2/pgen/header.hpp"
#include "io/formats/plink2/pgen/io.hpp"

namespace tamsu::plink2 {

// The .psam rows checked against the header's sample count, and the keep list resolved
// over them in source order (the .pgen path labels a missing-samples error).
Result<DenseSampleSelection> select_samples_for_header(std::string_view pgen_path,
                                                       std::string_view psam_path,
                                                       const std::optional<std::vector<std::string>>& keep,
                                                       const PgenHeader& header);

// What a windowed whole read needs before decoding: the header with the record table
// up to the window end, and the selection.
struct Plink2ReadContext {
  PgenHeader header;
  DenseSampleSelection selection;
  bool all_samples = true;

  static Result<Plink2ReadContext> new_prefix(std::string_view pgen_path, std::string_view psam_path,
                                              const std::optional<std::vector<std::string>>& keep,
                                              std::uint64_t limit);
};

// Reads main tracks of a .pgen in non-decreasing variant order into the decoder
// state's `calls` (the record's bytes stay in its `record`).
//
// An LD-compressed record is a difflist against the closest preceding non-LD record.
// That record is decoded when an LD record asks for it, not as the walk passes it, so
// variants a read skips (dropped by metadata, before a window) cost nothing unless a
// later LD record refers to them.
class PgenRecordWalker {
 public:
  // `hardcalls_only`: fixed-width records are read up to their hard-call track only.
  static Result<PgenRecordWalker> open(std::string path, File file, PgenHeader header,
                                       std::uint64_t selected_count, bool hardcalls_only);

  // Decodes the main track of `index` (below the record table's count for
  // variable-width files) and returns the position after it within the record.
  Result<std::size_t> read_main_track(std::uint64_t index);

  // Re-reads the variable-width record table for the first min(limit, M) variants (a
  // prefix read that covers more than the current one).
  Status extend_table(std::uint64_t limit);

  const PgenHeader& header() const { return header_; }
  const File& file() const { return file_; }
  const std::string& path() const { return path_; }
  PgenDecoderState& state() { return state_; }
  const PgenDecoderState& state() const { return state_; }

 private:
  PgenRecordWalker(std::string path, File file, PgenHeader header)
      : path_(std::move(path)), file_(std::move(file)), header_(std::move(header)) {}

  Result<std::size_t> read_variable_width(std::uint64_t index);
  Status decode_into_calls(std::uint64_t index, std::size_t& end);
  // Copies the bytes [start, start + length) into the state's `record`, from the
  // read-ahead buffer: records follow each other in the file, so one read serves many.
  Status read_record_bytes(std::uint64_t start, std::uint64_t length);
  // Where the records end (reads ahead stop there).
  std::uint64_t records_end() const;
  // The latest non-LD record below `index`.
  std::optional<std::uint64_t> latest_non_ld_before(std::uint64_t index);

  std::string path_;
  File file_;
  PgenHeader header_;
  PgenDecoderState state_;
  bool hardcalls_only_ = false;
  std::vector<std::uint8_t> ahead_;  // file bytes from ahead_offset_ on
  std::uint64_t ahead_offset_ = 0;
  std::uint64_t scanned_to_ = 0;                   // types below this index are scanned
  std::optional<std::uint64_t> latest_non_ld_;     // latest non-LD index below scanned_to_
  std::optional<std::uint64_t> calls_index_;       // non-LD record whose track is in calls
  std::optional<std::uint64_t> reference_index_;   // record whose track is in ld_reference
};

// One variant of the lockstep walk: its source index and .pvar record.
struct Plink2SourceVariant {
  std::uint64_t index = 0;
  VariantRecord record;
};

// The .pvar rows walked in step with the .pgen variants, with the end checks.
class PvarLockstep {
 public:
  // Without `records_wanted` every row is still checked, but the variants carry an
  // empty record: a read with no filter that returns no variant metadata builds none.
  static Result<PvarLockstep> open(std::string_view pvar_path, std::uint64_t variant_count,
                                   bool records_wanted = true);

  // The next variant, or nullopt after the last one (once the .pvar is checked to end
  // there too).
  Result<std::optional<Plink2SourceVariant>> next_source_variant();
  // After the .pgen's last variant: the .pvar must end there.
  Status finish_source_if_at_pgen_end();

  bool finished() const { return finished_; }
  std::uint64_t next_index() const { return next_index_; }
  std::uint64_t variant_count() const { return variant_count_; }

 private:
  PvarLockstep(PvarRecordReader reader, std::uint64_t variant_count)
      : reader_(std::move(reader)), variant_count_(variant_count) {}

  PvarRecordReader reader_;
  std::uint64_t variant_count_ = 0;
  std::uint64_t next_index_ = 0;
  bool records_wanted_ = true;
  bool finished_ = false;
};

}  // namespace tamsu::plink2
