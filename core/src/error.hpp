// The engine's one error type, the Result carrier and the internal-abort exception.
//
// Every fallible operation below the Python binding returns Result<T>; errors travel
// up unchanged. A broken internal invariant throws InternalPanic, which only the
// binding catches.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace tamsu {

// Kind numbers are stable: the binding maps them to exception classes.
enum class ErrorKind : std::uint8_t {
  read = 0,
  invalid_source = 1,
  unsupported_representation = 2,
  missing_samples = 3,
  missing_data = 4,
  invalid_option = 5,
  internal = 6,
  // the caller asked a running read to stop (see core/stop.hpp)
  interrupted = 7,
};

// A failed open/read/seek/stat on `path`; the system error is kept as an object and
// only turned into text when displayed.
struct ReadErrorPayload {
  std::string path;
  std::error_code error;
};

// A problem in an input file (or in a labelled non-file source such as "<filter>").
struct InvalidSourcePayload {
  std::string path;
  std::string message;
};

struct MissingSamplesPayload {
  std::uint64_t requested = 0;
  std::uint64_t retained = 0;
  std::uint64_t missing = 0;
};

// The kinds that carry only a message, told apart by their kind tag.
template <ErrorKind K>
struct MessagePayload {
  std::string message;
};

class TamsuError {
 public:
  using Payload = std::variant<ReadErrorPayload, InvalidSourcePayload,
                               MessagePayload<ErrorKind::unsupported_representation>,
                               MissingSamplesPayload, MessagePayload<ErrorKind::missing_data>,
                               MessagePayload<ErrorKind::invalid_option>,
                               MessagePayload<ErrorKind::internal>,
                               MessagePayload<ErrorKind::interrupted>>;

  // Copies, moves and destruction live in error.cpp: the payload variant's special
  // members are then compiled once, not in every file that passes an error on.
  TamsuError(const TamsuError& other);
  TamsuError(TamsuError&& other) noexcept;
  TamsuError& operator=(const TamsuError& other);
  TamsuError& operator=(TamsuError&& other) noexcept;
  ~TamsuError();

  static TamsuError read(std::string_view path, std::error_code error);
  // Builds a read error from the current errno.
  static TamsuError read_errno(std::string_view path, int errnum);
  static TamsuError invalid_source(std::string_view path_or_label, std::string_view message);
  static TamsuError unsupported_representation(std::string message);
  static TamsuError missing_samples(std::uint64_t requested, std::uint64_t retained,
                                    std::uint64_t missing);
  static TamsuError missing_data(std::string message);
  static TamsuError invalid_option(std::string message);
  static TamsuError internal(std::string message);
  // "read interrupted"
  static TamsuError interrupted();

  ErrorKind kind() const noexcept { return static_cast<ErrorKind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }

  // The text shown to users and used verbatim as the Python exception message.
  std::string display() const;

 private:
  explicit TamsuError(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

// "read error", "invalid-source error", ...
std::string_view error_kind_label(ErrorKind kind) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// Paths are displayed as UTF-8 with every invalid byte sequence replaced by U+FFFD.
std::string display_path_lossy(std::string_view path);

// Thrown for broken invariants that correct input never reaches. The binding turns it
// into KilnInternalError; nothing else catches it.
class InternalPanic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void panic(const std::string& message);

// Taking the value of a failed Result is a broken invariant: it stops with the error's
// own text, so the cause is not lost behind a bad variant access.
[[noreturn]] void panic_on_error_value(const TamsuError& error);

// Result<T>: a value or a TamsuError.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(TamsuError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    check_value();
    return std::get<0>(state_);
  }
  const T& value() const& {
    check_value();
    return std::get<0>(state_);
  }
  T&& value() && {
    check_value();
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const TamsuError& error() const& { return std::get<1>(state_); }
  TamsuError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  void check_value() const {
    if (state_.index() != 0) panic_on_error_value(std::get<1>(state_));
  }
  std::variant<T, TamsuError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(TamsuError error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  const TamsuError& error() const& { return *error_; }
  TamsuError&& error() && { return std::move(*error_); }

 private:
  std::optional<TamsuError> error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status{}; }

}  // namespace tamsu

#define TAMSU_CONCAT_INNER(a, b) a##b
#define TAMSU_CONCAT(a, b) TAMSU_CONCAT_INNER(a, b)

// Returns the error of a failed Status/Result from the enclosing function.
#define TAMSU_TRY(expr)                                   \
  do {                                                    \
    auto&& tamsu_try_result_ = (expr);                    \
    if (!tamsu_try_result_.ok())                          \
      return std::move(tamsu_try_result_).error();        \
  } while (false)

#define TAMSU_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return std::move(tmp).error();     \
  lhs = std::move(tmp).value()

// `TAMSU_ASSIGN_OR_RETURN(auto x, f());` binds the value or returns the error. The
// temporary is named by __COUNTER__, so two uses may share a line (inside a macro).
#define TAMSU_ASSIGN_OR_RETURN(lhs, expr) \
  TAMSU_ASSIGN_OR_RETURN_IMPL(TAMSU_CONCAT(tamsu_result_, __COUNTER__), lhs, expr)
