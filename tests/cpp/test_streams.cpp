// The byte streams (plain, multi-member gzip, BGZF with and without threads, zstd) and
// the line reader over each: lines across buffer ends, line ends, empty input, the
// UTF-8 check, and the errors of cut and damaged gzip, zstd and BGZF data.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io/stream/lines.hpp"
#include "vcf/vcf_fixtures.hpp"

namespace tamsu::stream {
namespace {

using vcf_testing::quote;
using vcf_testing::read_file;
using vcf_testing::run;
using vcf_testing::ScratchDir;
using vcf_testing::write_file;

// Small enough that most lines, and many multi-byte characters, straddle two buffers.
constexpr std::size_t kTinyBuffer = 7;

template <class Stream>
Result<ByteStream> byte_stream(Result<Stream> opened) {
  if (!opened.ok()) return std::move(opened).error();
  return ByteStream(std::move(opened).value());
}

Result<ByteStream> open_bgzf(const std::string& path, std::size_t threads) {
  TAMSU_ASSIGN_OR_RETURN(const File file, File::open_read(path));
  TAMSU_ASSIGN_OR_RETURN(BgzfStream stream, BgzfStream::open(file));
  if (threads > 0) TAMSU_TRY(stream.start_threads(threads));
  return ByteStream(std::move(stream));
}

// How a kind of stream is written by the real tool and opened by the engine.
struct StreamKind {
  const char* name;
  // The shell command that writes the temporary files `a` and `b`, one after the other,
  // to `path` as one stream.
  std::string (*command)(const std::string& a, const std::string& b, const std::string& path);
  Result<ByteStream> (*open)(const std::string& path);
};

std::string concatenated(const std::string& a, const std::string& b, const std::string& path) {
  return "cat " + quote(a) + " " + quote(b) + " > " + quote(path);
}

std::string bgzipped(const std::string& a, const std::string& b, const std::string& path) {
  return "cat " + quote(a) + " " + quote(b) + " | bgzip -c > " + quote(path);
}

const StreamKind kKinds[] = {
    {"plain", concatenated,
     [](const std::string& path) { return byte_stream(PlainStream::open(path, kTinyBuffer)); }},
    // Two members, the second starting inside a line.
    {"gzip",
     [](const std::string& a, const std::string& b, const std::string& path) {
       return "gzip -c " + quote(a) + " > " + quote(path) + " && gzip -c " + quote(b) + " >> " +
              quote(path);
     },
     [](const std::string& path) -> Result<ByteStream> {
       TAMSU_ASSIGN_OR_RETURN(File file, File::open_read(path));
       return byte_stream(GzipStream::open(std::move(file), kTinyBuffer));
     }},
    {"bgzf", bgzipped, [](const std::string& path) { return open_bgzf(path, 0); }},
    {"bgzf_threads", bgzipped, [](const std::string& path) { return open_bgzf(path, 2); }},
    // Two frames with an empty skippable frame between them, the second frame starting
    // inside a line.
    {"zstd",
     [](const std::string& a, const std::string& b, const std::string& path) {
       return "zstd -q -c " + quote(a) + " > " + quote(path) + " && printf '\\120\\052\\115\\030" +
              "\\000\\000\\000\\000' >> " + quote(path) + " && zstd -q -c " + quote(b) + " >> " +
              quote(path);
     },
     [](const std::string& path) { return byte_stream(ZstdStream::open(path, kTinyBuffer)); }},
};

// Every line to the end, or the first error.
Result<std::vector<std::string>> read_lines(LineReader& reader) {
  std::vector<std::string> lines;
  std::string_view line;
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(const bool more, reader.next_line(line));
    if (!more) return lines;
    lines.emplace_back(line);
  }
}

class LinesOverEachStream : public ::testing::TestWithParam<StreamKind> {
 protected:
  // Writes `text` as this kind of stream from its two halves, and opens it.
  Result<LineReader> write_and_open(const std::string& text, Utf8 utf8,
                                    std::size_t max_line_bytes = kMaxLineBytes) {
    const std::size_t split = text.size() / 2;
    write_file(dir_.file("a"), text.substr(0, split));
    write_file(dir_.file("b"), text.substr(split));
    path_ = dir_.file(std::string("input.") + GetParam().name);
    if (!run(GetParam().command(dir_.file("a"), dir_.file("b"), path_))) {
      return TamsuError::internal("the tool failed");
    }
    TAMSU_ASSIGN_OR_RETURN(ByteStream stream, GetParam().open(path_));
    return LineReader(std::move(stream), utf8, max_line_bytes);
  }

  ScratchDir dir_;
  std::string path_;
};

TEST_P(LinesOverEachStream, EveryLineAcrossBufferEnds) {
  // Long and short lines, multi-byte characters, "\n" and "\r\n" ends, empty lines, a
  // "\r" inside a line and one before "\r\n" (only the last "\r" goes), and a last line
  // without "\n"; several BGZF blocks.
  std::vector<std::string> expected;
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    std::string line = i % 17 == 0 ? "" : "L" + std::to_string(i) + " ";
    if (!line.empty()) {
      for (int k = 0; k < i % 23; ++k) line += "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e ";
    }
    if (i % 29 == 1) line += "in\rside";
    if (i % 31 == 2) line += "\r";
    expected.push_back(line);
    text += line + (i % 2 == 0 || line.ends_with('\r') ? "\r\n" : "\n");
  }
  expected.push_back("last \xc3\xa9");
  text += expected.back();
  ASSERT_GT(text.size(), 3u * 65536);

  Result<LineReader> reader = write_and_open(text, Utf8::checked);
  ASSERT_TRUE(reader.ok()) << reader.error().display();
  EXPECT_EQ(reader->path(), path_);
  Result<std::vector<std::string>> lines = read_lines(*reader);
  ASSERT_TRUE(lines.ok()) << lines.error().display();
  EXPECT_EQ(*lines, expected);
  EXPECT_EQ(reader->line_number(), expected.size());
  // The end stays the end.
  std::string_view line;
  EXPECT_FALSE(reader->next_line(line).value());
}

TEST_P(LinesOverEachStream, EmptyInputAndLineEnds) {
  const struct {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\r\n\r\n", {"", ""}},
      {"a", {"a"}},
      {"a\r", {"a"}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    Result<LineReader> reader = write_and_open(c.text, Utf8::checked);
    ASSERT_TRUE(reader.ok()) << reader.error().display();
    Result<std::vector<std::string>> lines = read_lines(*reader);
    ASSERT_TRUE(lines.ok()) << lines.error().display();
    EXPECT_EQ(*lines, c.lines) << testing::PrintToString(c.text);
  }
}

TEST_P(LinesOverEachStream, ALineLongerThanTheLimitFailsBeforeItIsHeld) {
  // Lines of exactly the limit pass, in one buffer or across buffers; one byte more fails
  // naming the line, also when the line never ends (the stream's last line).
  const std::string limit(40, 'x');
  for (const std::string& tail : {std::string("\n"), std::string()}) {
    Result<LineReader> reader = write_and_open(
        "short\n" + limit + "\n" + limit + "y" + tail + "never read\n", Utf8::checked, 40);
    ASSERT_TRUE(reader.ok());
    std::string_view line;
    ASSERT_TRUE(reader->next_line(line).value());
    ASSERT_TRUE(reader->next_line(line).value());
    EXPECT_EQ(line, limit);
    Result<bool> long_line = reader->next_line(line);
    ASSERT_FALSE(long_line.ok());
    EXPECT_EQ(long_line.error().kind(), ErrorKind::invalid_source);
    EXPECT_EQ(long_line.error().display(),
              "invalid source " + path_ + ": line 3 is longer than 40 bytes, the longest line read");
  }
}

TEST_P(LinesOverEachStream, Utf8IsCheckedOnlyWhenAsked) {
  const std::string text = "ok \xc3\xa9\n\xff bad\nafter\n";
  Result<LineReader> unchecked = write_and_open(text, Utf8::unchecked);
  ASSERT_TRUE(unchecked.ok());
  EXPECT_EQ(read_lines(*unchecked).value(),
            (std::vector<std::string>{"ok \xc3\xa9", "\xff bad", "after"}));

  Result<LineReader> checked = write_and_open(text, Utf8::checked);
  ASSERT_TRUE(checked.ok());
  std::string_view line;
  ASSERT_TRUE(checked->next_line(line).value());
  EXPECT_EQ(line, "ok \xc3\xa9");
  const Result<bool> bad = checked->next_line(line);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::read);
  EXPECT_EQ(bad.error().display(),
            "failed to read source " + path_ + ": stream did not contain valid UTF-8");
}

INSTANTIATE_TEST_SUITE_P(Kinds, LinesOverEachStream, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- damaged streams ----

// The lines read before the first error, and that error's display text ("" when none).
struct Outcome {
  std::vector<std::string> lines;
  std::string error;
  ErrorKind kind = ErrorKind::internal;
};

Outcome read_until_error(Result<ByteStream> stream) {
  Outcome outcome;
  if (!stream.ok()) {
    outcome.error = stream.error().display();
    outcome.kind = stream.error().kind();
    return outcome;
  }
  LineReader reader(std::move(stream).value());
  std::string_view line;
  while (true) {
    Result<bool> more = reader.next_line(line);
    if (!more.ok()) {
      outcome.error = more.error().display();
      outcome.kind = more.error().kind();
      return outcome;
    }
    if (!*more) return outcome;
    outcome.lines.emplace_back(line);
  }
}

std::string compress(ScratchDir& dir, const std::string& tool, const std::string& text) {
  write_file(dir.file("text"), text);
  run(tool + " -c " + quote(dir.file("text")) + " > " + quote(dir.file("packed")));
  return read_file(dir.file("packed"));
}

// A member or frame of "first\n", then the damaged bytes. Those hold one line without
// "\n", which only a complete stream could hand out.
struct DamageCase {
  const char* name;
  std::string (*damaged)(ScratchDir& dir);
  std::string message;  // after "<kind> <path>: "
};

class GzipDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(GzipDamage, IsAnErrorAfterTheGoodMember) {
  ScratchDir dir;
  const std::string path = dir.file("x.gz");
  write_file(path, compress(dir, "gzip", "first\n") + GetParam().damaged(dir));
  Result<File> file = File::open_read(path);
  ASSERT_TRUE(file.ok());
  const Outcome outcome =
      read_until_error(byte_stream(GzipStream::open(std::move(file).value(), kTinyBuffer)));
  EXPECT_EQ(outcome.lines, std::vector<std::string>{"first"});
  EXPECT_EQ(outcome.kind, ErrorKind::invalid_source);
  EXPECT_EQ(outcome.error, "invalid source " + path + ": " + GetParam().message);
}

std::string gzip_member_of_second(ScratchDir& dir) {
  return compress(dir, "gzip", "second line that is long enough to be cut");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GzipDamage,
    ::testing::Values(
        DamageCase{"cut_member",
                   [](ScratchDir& dir) {
                     const std::string member = gzip_member_of_second(dir);
                     return member.substr(0, member.size() - 12);
                   },
                   "gzip stream ends inside a member (truncated file)"},
        DamageCase{"bad_check",
                   [](ScratchDir& dir) {
                     std::string member = gzip_member_of_second(dir);
                     member[member.size() - 8] ^= 0x55;  // the CRC-32 of the member
                     return member;
                   },
                   "gzip decode error: incorrect data check"},
        DamageCase{"trailing_bytes", [](ScratchDir&) { return std::string("not a member"); },
                   "trailing data after gzip stream"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GzipStream, EmptyFileIsEmptyAndOtherDataIsNotGzip) {
  ScratchDir dir;
  const std::string path = dir.file("x.gz");
  const auto read = [&](const std::string& bytes) {
    write_file(path, bytes);
    Result<File> file = File::open_read(path);
    return read_until_error(byte_stream(GzipStream::open(std::move(file).value(), kTinyBuffer)));
  };
  const Outcome empty = read("");
  EXPECT_TRUE(empty.lines.empty());
  EXPECT_EQ(empty.error, "");
  EXPECT_EQ(read("plain text\n").error,
            "invalid source " + path + ": stream is not in gzip format");
}

class ZstdDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(ZstdDamage, IsAReadErrorAfterTheGoodFrame) {
  ScratchDir dir;
  const std::string path = dir.file("x.zst");
  write_file(path, compress(dir, "zstd -q", "first\n") + GetParam().damaged(dir));
  const Outcome outcome = read_until_error(byte_stream(ZstdStream::open(path, kTinyBuffer)));
  EXPECT_EQ(outcome.lines, std::vector<std::string>{"first"});
  EXPECT_EQ(outcome.kind, ErrorKind::read);
  EXPECT_EQ(outcome.error, "failed to read source " + path + ": " + GetParam().message);
}

// A frame with a checksum, as the zstd tool writes it.
std::string zstd_frame_of_second(ScratchDir& dir) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += " second frame " + std::to_string(i);
  return compress(dir, "zstd -q", text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZstdDamage,
    ::testing::Values(
        DamageCase{"cut_frame",
                   [](ScratchDir& dir) {
                     const std::string frame = zstd_frame_of_second(dir);
                     return frame.substr(0, frame.size() - 9);
                   },
                   "zstd stream ended inside a frame"},
        DamageCase{"bad_checksum",
                   [](ScratchDir& dir) {
                     std::string frame = zstd_frame_of_second(dir);
                     frame.back() ^= 0x55;
                     return frame;
                   },
                   "Restored data doesn't match checksum"},
        DamageCase{"not_a_frame", [](ScratchDir&) { return std::string("this is no frame\n"); },
                   "Unknown frame descriptor"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZstdStream, EmptyFileAndMissingFile) {
  ScratchDir dir;
  write_file(dir.file("empty.zst"), "");
  const Outcome empty = read_until_error(byte_stream(ZstdStream::open(dir.file("empty.zst"), 64)));
  EXPECT_TRUE(empty.lines.empty());
  EXPECT_EQ(empty.error, "");
  const Outcome missing = read_until_error(byte_stream(ZstdStream::open(dir.file("none.zst"), 64)));
  EXPECT_EQ(missing.kind, ErrorKind::read);
  EXPECT_EQ(missing.error,
            "failed to read source " + dir.file("none.zst") + ": No such file or directory");
}

TEST(BgzfStream, SeeksOutsideTheFileOrBlockAreErrors) {
  ScratchDir dir;
  const std::string path = dir.file("x.gz");
  write_file(path, compress(dir, "bgzip", "one\ntwo\n"));
  const struct {
    std::uint64_t position;
    std::string message;
  } cases[] = {
      {UINT64_MAX, "BGZF seek to an index chunk failed"},
      {0xFFFF, "index chunk starts outside its BGZF block"},  // block 0, offset 65535
  };
  for (const auto& c : cases) {
    Result<File> file = File::open_read(path);
    Result<BgzfStream> stream = BgzfStream::open(*file);
    ASSERT_TRUE(stream.ok());
    const Status sought = stream->seek_virtual(c.position);
    ASSERT_FALSE(sought.ok());
    EXPECT_EQ(sought.error().display(), "invalid source " + path + ": " + c.message);
  }
  // A seek inside the first block reads on from there.
  Result<File> file = File::open_read(path);
  Result<BgzfStream> stream = BgzfStream::open(*file);
  ASSERT_TRUE(stream->seek_virtual(4).ok());
  LineReader reader(std::move(stream).value());
  EXPECT_EQ(read_lines(reader).value(), std::vector<std::string>{"two"});
}

TEST(ByteStream, OnlyBgzfCanBeRestrictedToChunks) {
  ScratchDir dir;
  write_file(dir.file("x.txt"), "one\n");
  LineReader reader(PlainStream::open(dir.file("x.txt"), 64).value());
  const Status restricted = reader.restrict_to_chunks({{0, 1}});
  ASSERT_FALSE(restricted.ok());
  EXPECT_EQ(restricted.error().kind(), ErrorKind::internal);
}

}  // namespace
}  // namespace tamsu::stream
