// Opening a BCF file: htslib's reader on a descriptor of our own, the header, its
// samples and the keep list; and reading records one at a time into a reused record.
//
// htslib decides what the file is from its bytes, so a text VCF named x.bcf is refused
// here instead of being read under BCF rules. Nothing else is opened: no index, even
// when a .csi lies beside the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <htslib/vcf.h>

#include "core/dense.hpp"
#include "core/error.hpp"

namespace tamsu::vcf {

// The FORMAT keys the decoders look for, as the header numbers them (-1: not defined,
// so no record can carry them).
struct BcfFormatKeys {
  int gt = -1;
  int ds = -1;
};

class BcfReader {
  struct RecordDestroyer {
    void operator()(bcf1_t* record) const;
  };

 public:
  using RecordPtr = std::unique_ptr<bcf1_t, RecordDestroyer>;

  // "bcf open error: {}" when the file cannot be opened, "bcf header error: {}" when
  // it is not BCF or its header cannot be read. A BGZF file is inflated ahead on
  // `workers` threads of the reader's own (none by default), which end when it closes.
  static Result<BcfReader> open(std::string_view path, std::size_t workers = 0);

  const bcf_hdr_t* header() const { return header_.get(); }
  bcf1_t* record() const { return record_.get(); }
  const BcfFormatKeys& keys() const { return keys_; }
  const std::string& path() const { return path_; }

  // The next record into record(): false at the clean end of the file. A truncated or
  // malformed record is "bcf record error: {}".
  Result<bool> read_next();

  // An empty record, for swap_record.
  static RecordPtr new_record();
  // Exchanges record() with `other`: the record just read goes to the caller, whose
  // record the next read fills.
  void swap_record(RecordPtr& other) { record_.swap(other); }

 private:
  struct FileCloser {
    void operator()(htsFile* file) const;
  };
  struct HeaderDestroyer {
    void operator()(bcf_hdr_t* header) const;
  };
  BcfReader() = default;

  // Refuses a record whose declared lengths are more than the rest of the file can
  // hold, before htslib sizes its buffers by them.
  Status validate_record_length_fits();

  std::unique_ptr<htsFile, FileCloser> file_;
  std::unique_ptr<bcf_hdr_t, HeaderDestroyer> header_;
  RecordPtr record_;
  BcfFormatKeys keys_;
  std::string path_;
  std::uint64_t file_length_ = 0;
};

// An opened BCF positioned before its first record.
struct BcfInput {
  BcfReader reader;
  std::vector<SampleRecord> samples;  // one per header sample, in header order
  DenseSampleSelection selection;
};

// Opens the file, reads the header and resolves the keep list. With a keep list every
// selected record carries its header position in `source_sample_index`.
Result<BcfInput> open_bcf_input(std::string_view path,
                                const std::optional<std::vector<std::string>>& keep,
                                std::size_t workers = 0);

}  // namespace tamsu::vcf
