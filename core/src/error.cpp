/*
 * Implements the error type's named constructors, its user-facing text and the UTF-8 handling that
 * text needs. Each named constructor wraps one payload alternative, and kind() casts the variant
 * index to ErrorKind, so the alternative order in Payload has to keep matching the kind numbers.
 * display() renders paths through display_path_lossy, which shares one sequence validator with
 * is_valid_utf8, so a path that passes that check is copied unchanged. panic and
 * panic_on_error_value are the throwing path Result takes when a value is read from an error.
 */
#include "core/error.hpp"

#include <cstring>

#include "core/overloaded.hpp"

namespace tamsu {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
std::size_t valid_utf8_sequence_length(std::string_view s, std::size_t i) {
  // Bytes are read as unsigned so the comparisons with 0x80 and above hold whatever the signedness
  // of char.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 fall to the else branch: they could only begin overlong two-byte encodings.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After 0xE0 the second byte must be at least 0xA0, which refuses overlong three-byte forms.
    if (b0 == 0xE0) lo = 0xA0;
    // After 0xED the second byte is capped at 0x9F, which refuses the UTF-16 surrogate range
    // U+D800 to U+DFFF.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // After 0xF0 the second byte must be at least 0x90, refusing overlong four-byte forms.
    if (b0 == 0xF0) lo = 0x90;
    // After 0xF4 the second byte is capped at 0x8F, keeping code points at or below U+10FFFF.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, e.g. a lone 0xC3 as the last byte.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII bytes skip the sequence check.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = valid_utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string display_path_lossy(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t len = valid_utf8_sequence_length(path, i);
    // Each invalid position costs one byte and one U+FFFD, so a cut-off two-byte lead at the end
    // becomes a single replacement.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(path.substr(i, len));
      i += len;
    }
  }
  return out;
}

TamsuError::TamsuError(const TamsuError& other) = default;
TamsuError::TamsuError(TamsuError&& other) noexcept = default;
TamsuError& TamsuError::operator=(const TamsuError& other) = default;
TamsuError& TamsuError::operator=(TamsuError&& other) noexcept = default;
TamsuError::~TamsuError() = default;

TamsuError TamsuError::read(std::string_view path, std::error_code error) {
  return TamsuError(ReadErrorPayload{std::string(path), error});
}

TamsuError TamsuError::read_errno(std::string_view path, int errnum) {
  // generic_category makes message() give the errno's standard description.
  return read(path, std::error_code(errnum, std::generic_category()));
}

TamsuError TamsuError::invalid_source(std::string_view path_or_label, std::string_view message) {
  return TamsuError(InvalidSourcePayload{std::string(path_or_label), std::string(message)});
}

TamsuError TamsuError::unsupported_representation(std::string message) {
  return TamsuError(MessagePayload<ErrorKind::unsupported_representation>{std::move(message)});
}

TamsuError TamsuError::missing_samples(std::uint64_t requested, std::uint64_t retained,
                                       std::uint64_t missing) {
  return TamsuError(MissingSamplesPayload{requested, retained, missing});
}

TamsuError TamsuError::missing_data(std::string message) {
  return TamsuError(MessagePayload<ErrorKind::missing_data>{std::move(message)});
}

TamsuError TamsuError::invalid_option(std::string message) {
  return TamsuError(MessagePayload<ErrorKind::invalid_option>{std::move(message)});
}

TamsuError TamsuError::internal(std::string message) {
  return TamsuError(MessagePayload<ErrorKind::internal>{std::move(message)});
}

TamsuError TamsuError::interrupted() {
  return TamsuError(MessagePayload<ErrorKind::interrupted>{"read interrupted"});
}

std::string TamsuError::display() const {
  // The final generic lambda serves every MessagePayload kind, which display as their message
  // alone with no path or prefix.
  return std::visit(
      Overloaded{
          [](const ReadErrorPayload& e) {
            return "failed to read source " + display_path_lossy(e.path) + ": " +
                   e.error.message();
          },
          [](const InvalidSourcePayload& e) {
            return "invalid source " + display_path_lossy(e.path) + ": " + e.message;
          },
          [](const MissingSamplesPayload& e) {
            return "missing requested sample(s): requested=" + std::to_string(e.requested) +
                   " retained=" + std::to_string(e.retained) +
                   " missing=" + std::to_string(e.missing);
          },
          [](const auto& message_payload) { return message_payload.message; },
      },
      payload_);
}

std::string_view error_kind_label(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::read: return "read error";
    case ErrorKind::invalid_source: return "invalid-source error";
    case ErrorKind::unsupported_representation: return "unsupported-representation error";
    case ErrorKind::missing_samples: return "missing-samples error";
    case ErrorKind::missing_data: return "missing-data error";
    case ErrorKind::invalid_option: return "invalid-option error";
    case ErrorKind::internal: return "internal error";
    case ErrorKind::interrupted: return "interruption";
  }
  // Reached only by a value outside the enumerators, e.g. a byte cast from outside 0 to 7.
  return "internal error";
}

void panic(const std::string& message) { throw InternalPanic(message); }

void panic_on_error_value(const TamsuError& error) {
  // The prefix is added to the failed result's own display text, so the original cause reaches the
  // InternalPanic message.
  panic("value taken from a failed result: " + error.display());
}

}  // namespace tamsu
